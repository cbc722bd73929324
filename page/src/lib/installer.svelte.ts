// The installation flow behind the page: runs `install`, follows its events, tracks its phases and
// quits after success. The view reads the reactive fields; nothing else changes them.
import { tick } from 'svelte';
import type { Bridge } from './bridge';
import { extraInfoText, productValue, type AppInfo } from './config';
import { rateLimit } from './rateLimit';
import { speedText } from './speed';
import { Tracker } from './tracker';

export type ViewMode = 'getInfo' | 'download' | 'install' | 'error' | 'success';

/** `install_state_changed`, as the native side sends it: absent fields are null. */
export interface InstallStatePayload {
  state: 'Parsing' | 'Downloading' | 'Installing';
  role: string | null;
  progress: number | null;
  total_bytes: number | null;
}

/** `install_finished`, as the native side sends it. */
export interface InstallResult {
  error: boolean;
  message: string | null;
}

/** `app_running`: the run stopped because the app it would replace is running. */
export interface AppRunning {
  name: string;
}

/** `proxy_sign_in`: a proxy wants a user name and password before the installation can go on. */
export interface ProxySignInRequest {
  /** The proxy's address, "scheme://host:port". */
  proxy: string;
  /** The realm it announced; empty when none was seen. */
  realm: string;
  /** Whether the user name and password just tried were refused. */
  refused: boolean;
}

export interface InstallerOptions {
  bridge: Bridge;
  appInfo: AppInfo;
  t: (key: string, values?: Record<string, string>) => string;
}

const stateChangeWindowMs = 150;
const speedIntervalMs = 1000;
const quitDelayMs = 300;

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** The `traceURL` inside the `env` object of the `init` answer, or empty. */
export function traceOverride(answer: unknown): string {
  try {
    const parsed: unknown = typeof answer === 'string' ? JSON.parse(answer) : answer;
    const env = (parsed as { env?: { traceURL?: unknown } } | null)?.env;
    return typeof env?.traceURL === 'string' ? env.traceURL : '';
  } catch (error) {
    console.error('init answered with text that is not JSON', error);
    return '';
  }
}

export class Installer {
  mode = $state<ViewMode>('getInfo');
  progress = $state(0);
  statusText = $state('');
  speedText = $state('');
  errorMessage = $state('');
  dialogOpen = $state(false);
  /** The open sign-in question, if a proxy asked one. */
  signIn = $state<ProxySignInRequest | null>(null);
  /** The name of the app that has to be quit before Retry can go on, if the run stopped for it. */
  appRunning: string | null = null;

  readonly tracker: Tracker;

  readonly #bridge: Bridge;
  readonly #appInfo: AppInfo;
  readonly #t: InstallerOptions['t'];
  #startTime = 0;
  #bytesReceived = 0;
  #speedTimer: ReturnType<typeof setInterval> | undefined;
  #releaseStateChanges: (() => void) | undefined;
  #releaseFinished: (() => void) | undefined;
  #releaseSignIn: (() => void) | undefined;
  #releaseAppRunning: (() => void) | undefined;

  constructor({ bridge, appInfo, t }: InstallerOptions) {
    this.#bridge = bridge;
    this.#appInfo = appInfo;
    this.#t = t;
    this.tracker = new Tracker(
      () => productValue(appInfo, 'trace'),
      (url) => bridge.invoke('post_state_to_tracer', { url }),
    );
  }

  /** One installation run; the Retry button starts the next one. */
  async run(): Promise<void> {
    this.mode = 'getInfo';
    this.errorMessage = '';
    this.appRunning = null;
    this.log('frontend init');
    this.#subscribe();

    let answer: unknown;
    try {
      answer = await this.#bridge.invoke<string>('init');
    } catch (error) {
      console.error('init failed', error);
      this.mode = 'error';
      return;
    }
    this.tracker.override = traceOverride(answer);

    const info = this.#appInfo;
    this.#bridge
      .invoke('install', {
        // Sent as configured: a missing or non-text value is the native side's to refuse.
        name: productValue(info, 'name'),
        appId: productValue(info, 'appId'),
        feedUrl: productValue(info, 'feedURL'),
        business: productValue(info, 'business'),
        product: productValue(info, 'app'),
        brand: productValue(info, 'brand'),
      })
      .catch((error: unknown) => {
        console.error('install failed', error);
        this.mode = 'error';
      });

    this.statusText = this.#t('Downloading');
    this.#startTime = Date.now();
    this.#startSpeedTimer();
  }

  /** The user's answer to the sign-in question: the credentials go to the native side only. */
  signInWith(user: string, password: string): void {
    this.#answerSignIn('proxy_sign_in', (proxy) => ({ proxy, user, password }));
  }

  cancelSignIn(): void {
    this.#answerSignIn('proxy_sign_in_cancel', (proxy) => ({ proxy }));
  }

  #answerSignIn(command: string, args: (proxy: string) => Record<string, unknown>): void {
    const request = this.signIn;
    if (!request) return;
    this.signIn = null;
    this.#bridge.invoke(command, args(request.proxy)).catch((error: unknown) => console.error(`${command} failed`, error));
  }

  openDialog(): void {
    this.dialogOpen = true;
  }

  closeDialog(): void {
    this.dialogOpen = false;
  }

  async quit(): Promise<void> {
    try {
      await this.#bridge.invoke('quit_app');
      console.log('quit_app success');
    } catch (error) {
      console.error('quit_app error:', error);
    }
  }

  /** The page log routine: the console and the installer's log file. */
  log(message: string): void {
    console.log(message);
    this.#bridge.invoke('log', { message }).catch((error: unknown) => console.error('log failed', error));
  }

  #subscribe(): void {
    this.#releaseStateChanges?.();
    this.#releaseFinished?.();
    const onStateChanged = rateLimit((payload: InstallStatePayload) => this.#onStateChanged(payload), stateChangeWindowMs);
    // The view may skip a phase a faster one replaced within its window; the tracker may not, or a
    // fast installation would show fewer downloads than installs in the maker's funnel.
    const unlisten = this.#bridge.listen<InstallStatePayload>('install_state_changed', (payload) => {
      this.#track(payload);
      onStateChanged(payload);
    });
    // A state change still waiting in its window must not redraw over the finished view.
    this.#releaseStateChanges = () => {
      onStateChanged.cancel();
      unlisten();
      this.#releaseStateChanges = undefined;
    };
    const unlistenFinished = this.#bridge.listen<InstallResult>('install_finished', (result) => void this.#onFinished(result));
    this.#releaseFinished = () => {
      unlistenFinished();
      this.#releaseFinished = undefined;
    };
    this.#releaseAppRunning?.();
    this.#releaseAppRunning = this.#bridge.listen<AppRunning>('app_running', (running) => {
      if (typeof running?.name !== 'string') return console.warn('unknown running app', running);
      this.appRunning = running.name;
    });
    this.#releaseSignIn?.();
    this.#releaseSignIn = this.#bridge.listen<ProxySignInRequest>('proxy_sign_in', (request) => {
      if (typeof request?.proxy !== 'string') return console.warn('unknown sign-in question', request);
      this.signIn = { proxy: request.proxy, realm: typeof request.realm === 'string' ? request.realm : '', refused: request.refused === true };
    });
  }

  #track(payload: InstallStatePayload): void {
    const state = payload?.state;
    if (state === 'Parsing' || state === 'Downloading' || state === 'Installing') this.tracker.report(state);
  }

  #onStateChanged(payload: InstallStatePayload): void {
    const t = this.#t;
    switch (payload?.state) {
      case 'Parsing':
        this.statusText = t('Installing');
        break;
      case 'Downloading':
        this.mode = 'download';
        if (isNumber(payload.progress)) this.progress = payload.progress;
        this.statusText = `${t('Downloading')}...`;
        if (isNumber(payload.total_bytes) && isNumber(payload.progress)) {
          this.#bytesReceived = (payload.total_bytes * payload.progress) / 100;
        }
        break;
      case 'Installing': {
        this.mode = 'install';
        if (isNumber(payload.progress)) this.progress = payload.progress;
        const role = payload.role ? ` ${payload.role}` : '';
        this.statusText = `${t('Installing')}${role}, ${t('please be patient...')}`;
        this.#stopSpeedTimer();
        break;
      }
      default:
        console.warn('unknown install state', payload);
    }
  }

  async #onFinished(result: InstallResult): Promise<void> {
    this.#releaseStateChanges?.();
    this.signIn = null;
    this.progress = 100;
    this.#stopSpeedTimer();
    await tick();

    if (result?.error) {
      this.mode = 'error';
      // The person can act on this one: the native text is for the log.
      this.errorMessage =
        this.appRunning !== null ? this.#t('Quit %{name} to continue', { name: this.appRunning }) : (result.message ?? '');
      this.tracker.report('error');
      return;
    }

    this.mode = 'success';
    this.tracker.report('success');
    const info = extraInfoText(this.#appInfo);
    if (info !== undefined) {
      try {
        await this.#bridge.invoke('write_extra_app_info', { name: productValue(this.#appInfo, 'name'), info });
      } catch (error) {
        console.error('write_extra_app_info failed', error);
        return;
      }
    }
    setTimeout(() => void this.quit(), quitDelayMs);
  }

  #startSpeedTimer(): void {
    this.#stopSpeedTimer();
    this.#bytesReceived = 0;
    this.speedText = '';
    this.#speedTimer = setInterval(() => {
      this.speedText = speedText(this.#bytesReceived, (Date.now() - this.#startTime) / 1000);
    }, speedIntervalMs);
  }

  #stopSpeedTimer(): void {
    clearInterval(this.#speedTimer);
    this.#speedTimer = undefined;
  }
}
