import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bridge } from './bridge';
import { appInfo, type AppInfo } from './config';
import { Installer, traceOverride, type InstallResult, type InstallStatePayload, type ProxySignInRequest } from './installer.svelte';

interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** Plays the native side: records commands, answers them as told, and sends events to listeners. */
class FakeBridge implements Bridge {
  calls: Call[] = [];
  listeners = new Map<string, Set<(payload: never) => void>>();
  answers: Record<string, () => Promise<unknown>> = {
    init: () => Promise.resolve('{"env":{"traceURL":""}}'),
    install: () => new Promise(() => {}),
  };

  invoke = (<T>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    this.calls.push({ command, args });
    return (this.answers[command]?.() ?? Promise.resolve(null)) as Promise<T>;
  }) as Bridge['invoke'];

  listen = (<T>(event: string, handler: (payload: T) => void): (() => void) => {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler as (payload: never) => void);
    this.listeners.set(event, set);
    return () => set.delete(handler as (payload: never) => void);
  }) as Bridge['listen'];

  emit(event: 'install_state_changed', payload: Partial<InstallStatePayload>): void;
  emit(event: 'install_finished', payload: InstallResult): void;
  emit(event: 'proxy_sign_in', payload: Partial<ProxySignInRequest>): void;
  emit(event: 'app_running', payload: unknown): void;
  emit(event: string, payload: unknown): void {
    const full = event === 'install_state_changed' ? { role: null, progress: null, total_bytes: null, ...(payload as object) } : payload;
    for (const handler of [...(this.listeners.get(event) ?? [])]) (handler as (payload: unknown) => void)(full);
  }

  subscriptions(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(name: string): Call[] {
    return this.calls.filter((call) => call.command === name);
  }
}

const t = (key: string) => `<${key}>`;

function setUp(info: AppInfo = appInfo) {
  const bridge = new FakeBridge();
  const installer = new Installer({ bridge, appInfo: info, t });
  return { bridge, installer };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000, toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('an installation run', () => {
  it('logs, subscribes, asks init and starts install with the product values', async () => {
    const { bridge, installer } = setUp();
    await installer.run();
    expect(bridge.calls.map((call) => call.command)).toEqual(['log', 'init', 'install']);
    expect(bridge.calls[0].args).toEqual({ message: 'frontend init' });
    expect(bridge.commands('install')[0].args).toEqual({
      name: 'Vellora Tonemill Converter',
      appId: 'com.vellora.tonemill.converter',
      feedUrl: appInfo.mac?.feedURL,
      business: 'music',
      product: 'tonemill',
      brand: 'vellora',
    });
    expect(bridge.subscriptions('install_state_changed')).toBe(1);
    expect(bridge.subscriptions('install_finished')).toBe(1);
    expect(installer.mode).toBe('getInfo');
    expect(installer.statusText).toBe('<Downloading>');
  });

  it('leaves a missing or non-text product value for the native side to refuse', async () => {
    const { bridge, installer } = setUp({ ...appInfo, appId: undefined, brand: 42 } as unknown as AppInfo);
    bridge.answers.install = () => Promise.reject(new Error('invalid argument `appId` for command `install`'));
    await installer.run();
    await settle();
    const args = bridge.commands('install')[0].args;
    expect(JSON.parse(JSON.stringify(args))).not.toHaveProperty('appId');
    expect(args.brand).toBe(42);
    expect(installer.mode).toBe('error');
  });

  it('shows the error view without calling install when init is refused', async () => {
    const { bridge, installer } = setUp();
    bridge.answers.init = () => Promise.reject(new Error('refused'));
    await installer.run();
    expect(installer.mode).toBe('error');
    expect(installer.errorMessage).toBe('');
    expect(bridge.commands('install')).toEqual([]);
  });

  it('shows the error view when install is refused', async () => {
    const { bridge, installer } = setUp();
    bridge.answers.install = () => Promise.reject(new Error('invalid args `feedUrl` for command `install`'));
    await installer.run();
    await settle();
    expect(installer.mode).toBe('error');
  });

  it('shows the first and the last state change of a burst', async () => {
    const { bridge, installer } = setUp();
    await installer.run();
    for (const progress of [10, 20, 30, 40]) bridge.emit('install_state_changed', { state: 'Downloading', progress, total_bytes: 1000 });
    expect(installer.mode).toBe('download');
    expect(installer.progress).toBe(10);
    expect(installer.statusText).toBe('<Downloading>...');
    vi.advanceTimersByTime(150);
    expect(installer.progress).toBe(40);
  });

  it('shows the installing role and the average speed since install was called', async () => {
    const { bridge, installer } = setUp();
    await installer.run();
    bridge.emit('install_state_changed', { state: 'Downloading', progress: 50, total_bytes: 2 * 1024 * 1024 });
    vi.advanceTimersByTime(2000);
    expect(installer.speedText).toBe('512.00 KB/s');
    bridge.emit('install_state_changed', { state: 'Installing', role: 'plugins', progress: 100 });
    expect(installer.mode).toBe('install');
    expect(installer.statusText).toBe('<Installing> plugins, <please be patient...>');
    vi.advanceTimersByTime(5000);
    expect(installer.speedText).toBe('512.00 KB/s');
  });

  it('asks the person to quit a running app, and Retry forgets it', async () => {
    const bridge = new FakeBridge();
    const fill = (key: string, values?: Record<string, string>) => key.replace('%{name}', values?.name ?? '?');
    const installer = new Installer({ bridge, appInfo, t: fill });
    await installer.run();
    bridge.emit('app_running', { name: 'Tonemill' });
    bridge.emit('install_finished', { error: true, message: 'Tonemill is running: quit it to continue' });
    await settle();
    expect(installer.mode).toBe('error');
    expect(installer.errorMessage).toBe('Quit Tonemill to continue');

    // Once quit, Retry runs again; a later failure of another kind shows its own text.
    await installer.run();
    expect(installer.mode).toBe('getInfo');
    bridge.emit('install_finished', { error: true, message: 'disk full' });
    await settle();
    expect(installer.errorMessage).toBe('disk full');

    await installer.run();
    bridge.emit('app_running', { name: 42 });
    bridge.emit('install_finished', { error: true, message: 'still running' });
    await settle();
    expect(installer.errorMessage).toBe('still running');
  });

  it('drops a state change still waiting when the run finishes', async () => {
    const { bridge, installer } = setUp();
    await installer.run();
    bridge.emit('install_state_changed', { state: 'Downloading', progress: 10 });
    bridge.emit('install_state_changed', { state: 'Downloading', progress: 99 });
    bridge.emit('install_finished', { error: true, message: 'disk full' });
    await settle();
    vi.advanceTimersByTime(1000);
    expect(installer.mode).toBe('error');
    expect(installer.progress).toBe(100);
    expect(installer.errorMessage).toBe('disk full');
    expect(bridge.subscriptions('install_state_changed')).toBe(0);
  });

  it('still tracks a phase whose view was dropped, before the end', async () => {
    const { bridge, installer } = setUp();
    installer.tracker.override = '';
    await installer.run();
    installer.tracker.override = 'http://t.test/track';
    bridge.emit('install_state_changed', { state: 'Downloading', progress: 99 });
    bridge.emit('install_state_changed', { state: 'Installing', role: 'installer', progress: 100 });
    bridge.emit('install_finished', { error: false, message: null });
    await settle();
    vi.advanceTimersByTime(1000);
    const states = bridge.commands('post_state_to_tracer').map((call) => /state=(\w+)/.exec(String(call.args.url))?.[1]);
    expect(states).toEqual(['Downloading', 'Installing', 'success']);
    expect(installer.statusText).not.toContain('<Installing>');
  });

  it('tracks every phase, also one a faster phase replaced within the view window', async () => {
    const { bridge, installer } = setUp();
    installer.tracker.override = '';
    await installer.run();
    installer.tracker.override = 'http://t.test/track';
    bridge.emit('install_state_changed', { state: 'Parsing' });
    bridge.emit('install_state_changed', { state: 'Downloading', progress: 100 });
    bridge.emit('install_state_changed', { state: 'Installing', role: 'installer', progress: 100 });
    vi.advanceTimersByTime(1000);
    bridge.emit('install_finished', { error: false, message: null });
    await settle();
    const states = bridge.commands('post_state_to_tracer').map((call) => /state=(\w+)/.exec(String(call.args.url))?.[1]);
    expect(states).toEqual(['Parsing', 'Downloading', 'Installing', 'success']);
  });

  it('holds one subscription to each event per run across Retry', async () => {
    const { bridge, installer } = setUp();
    await installer.run();
    bridge.emit('install_finished', { error: true, message: 'first' });
    await settle();
    await installer.run();
    expect(bridge.subscriptions('install_state_changed')).toBe(1);
    expect(bridge.subscriptions('install_finished')).toBe(1);
    expect(installer.mode).toBe('getInfo');
    expect(installer.errorMessage).toBe('');
  });

  it('quits 300 ms after success', async () => {
    const { bridge, installer } = setUp();
    await installer.run();
    bridge.emit('install_finished', { error: false, message: null });
    await settle();
    expect(installer.mode).toBe('success');
    expect(bridge.commands('write_extra_app_info')).toEqual([]);
    vi.advanceTimersByTime(299);
    expect(bridge.commands('quit_app')).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(bridge.commands('quit_app')).toHaveLength(1);
  });

  it('writes the extra app info before quitting, and stays when that fails', async () => {
    const extra = { ...appInfo, extraInfo: { campaign: 'spring', seats: 2 } };
    for (const refused of [false, true]) {
      const { bridge, installer } = setUp(extra);
      bridge.answers.write_extra_app_info = () => (refused ? Promise.reject(new Error('no')) : Promise.resolve(null));
      await installer.run();
      bridge.emit('install_finished', { error: false, message: null });
      await settle();
      expect(bridge.commands('write_extra_app_info').map((call) => call.args)).toEqual([
        { name: 'Vellora Tonemill Converter', info: '{"campaign":"spring","seats":2}' },
      ]);
      vi.advanceTimersByTime(1000);
      expect(bridge.commands('quit_app')).toHaveLength(refused ? 0 : 1);
      expect(installer.mode).toBe('success');
    }
  });

  it.each([
    { extraInfo: null, info: 'null' },
    { extraInfo: '', info: '""' },
  ])('writes an extra app info of $info rather than skipping it', async ({ extraInfo, info }) => {
    const { bridge, installer } = setUp({ ...appInfo, extraInfo });
    await installer.run();
    bridge.emit('install_finished', { error: false, message: null });
    await settle();
    expect(bridge.commands('write_extra_app_info').map((call) => call.args)).toEqual([
      { name: 'Vellora Tonemill Converter', info },
    ]);
    vi.advanceTimersByTime(300);
    expect(bridge.commands('quit_app')).toHaveLength(1);
  });
});

describe('traceOverride', () => {
  it.each([
    { answer: '{"env":{"traceURL":""}}', url: '' },
    { answer: '{"env":{"traceURL":"http://127.0.0.1:9/t?a=\\"b\\""}}', url: 'http://127.0.0.1:9/t?a="b"' },
    { answer: '{"env":{}}', url: '' },
    { answer: 'not json', url: '' },
    { answer: null, url: '' },
  ])('$answer gives "$url"', ({ answer, url }) => {
    expect(traceOverride(answer)).toBe(url);
  });
});

describe('a proxy sign-in', () => {
  const question = { proxy: 'http://127.0.0.1:3128', realm: 'Corp', refused: false };

  it('opens on the question and sends the answer, for that proxy, to the native side only', async () => {
    const { bridge, installer } = setUp();
    await installer.run();
    bridge.emit('proxy_sign_in', question);
    expect(installer.signIn).toEqual(question);
    installer.signInWith('ann', 'pa<ss');
    expect(installer.signIn).toBeNull();
    expect(bridge.commands('proxy_sign_in')).toEqual([
      { command: 'proxy_sign_in', args: { proxy: 'http://127.0.0.1:3128', user: 'ann', password: 'pa<ss' } },
    ]);
    expect(JSON.stringify(bridge.commands('log'))).not.toContain('pa<ss');

    bridge.emit('proxy_sign_in', { ...question, refused: true });
    expect(installer.signIn?.refused).toBe(true);
    installer.cancelSignIn();
    expect(bridge.commands('proxy_sign_in_cancel')).toEqual([{ command: 'proxy_sign_in_cancel', args: { proxy: 'http://127.0.0.1:3128' } }]);
    expect(installer.signIn).toBeNull();
    installer.cancelSignIn();
    expect(bridge.commands('proxy_sign_in_cancel')).toHaveLength(1);
  });

  it('closes when the installation ends and ignores a question it cannot read', async () => {
    const { bridge, installer } = setUp();
    await installer.run();
    bridge.emit('proxy_sign_in', { realm: 'no proxy named' });
    expect(installer.signIn).toBeNull();
    bridge.emit('proxy_sign_in', { proxy: 'http://p:1' });
    expect(installer.signIn).toEqual({ proxy: 'http://p:1', realm: '', refused: false });
    bridge.emit('install_finished', { error: true, message: 'the proxy http://p:1 asks for a sign-in (407): the sign-in was cancelled' });
    await settle();
    expect(installer.signIn).toBeNull();
    expect(installer.mode).toBe('error');
  });
});
