import { describe, expect, it } from 'vitest';
import appInfo from '../../src/config/appInfo.json';
import { builds } from './builds';
import { pagesForEachTest, startTime, state, type Opened } from './harness';

const MiB = 1024 * 1024;
const open = pagesForEachTest();
let opened: Opened;

const text = (selector: string) => opened.page.locator(selector).innerText();

describe('the page flow', () => {
  it('follows a successful installation to quit_app 300 ms after the success view', async () => {
    opened = await open(builds.shipped);
    const { page } = opened;

    expect(await opened.fake((fake) => fake.windowSizes)).toEqual([[588, 388]]);
    expect((await opened.calls()).map((call) => call.command)).toEqual(['preferred_languages', 'log', 'log', 'init', 'install']);
    expect((await opened.calls('log')).map((call) => call.args)).toEqual([
      { message: 'page language en ltr' },
      { message: 'frontend init' },
    ]);
    expect((await opened.calls('install'))[0].args).toEqual({
      name: 'Vellora Tonemill Converter',
      appId: 'com.vellora.tonemill.converter',
      feedUrl: appInfo.mac.feedURL,
      business: 'music',
      product: 'tonemill',
      brand: 'vellora',
    });
    expect(await text('.content')).toBe('Retrieving installation info, please be patient...');
    expect(await page.locator('.swiper-slide-active p').innerText()).toBe('Convert music to any audio format');

    await opened.emit('install_state_changed', state({ state: 'Parsing' }));
    await opened.advance(150);
    expect(await opened.calls('post_state_to_tracer')).toEqual([]);

    const burstAt = await opened.now();
    await opened.emitBurst([10, 20, 30, 40].map((progress) => state({ state: 'Downloading', progress, total_bytes: 4 * MiB })));
    expect(await opened.fake((fake) => fake.progressShown)).toEqual([10]);
    expect(await text('.status')).toBe('Downloading...');
    await opened.advance(150);
    expect(await opened.fake((fake) => fake.progressShown)).toEqual([10, 40]);
    expect((await opened.calls('post_state_to_tracer')).map((call) => call.args.url)).toEqual([
      `${appInfo.mac.trace.download}?state=Downloading&nocache=${burstAt}`,
    ]);

    // 40 % of 4 MiB two seconds after install was called: 1.6 MiB / 2 s.
    await opened.advance(2000 - 150 - (burstAt - startTime));
    expect(await text('.speed')).toBe('819.20 KB/s');

    await opened.emit('install_state_changed', state({ state: 'Installing', role: 'installer', progress: 100 }));
    expect(await text('.status')).toBe('Installing installer, please be patient...');
    expect(await page.locator('.speed').count()).toBe(0);

    await opened.advance(150);
    const finishedAt = await opened.now();
    await opened.finish({ error: false, message: null });
    await page.locator('header img[src="/blue/succeed.png"]').waitFor();
    expect(await page.getByRole('button', { name: 'OK' }).isVisible()).toBe(true);
    expect((await opened.calls('post_state_to_tracer')).map((call) => /state=(\w+)/.exec(String(call.args.url))?.[1])).toEqual([
      'Downloading',
      'Installing',
      'success',
    ]);
    expect(await opened.calls('write_extra_app_info')).toEqual([]);

    await opened.advance(299);
    expect(await opened.calls('quit_app')).toEqual([]);
    await opened.advance(1);
    const [quit] = await opened.calls('quit_app');
    expect(quit.at - finishedAt).toBe(300);
  });
});

describe('a failed installation', () => {
  it('shows the message and Retry, and each run holds one subscription to each event', async () => {
    opened = await open(builds.shipped);
    const { page } = opened;
    const subscriptions = () =>
      opened.fake((fake) => [fake.subscriptions('install_state_changed'), fake.subscriptions('install_finished')]);
    const trackedStates = async () =>
      (await opened.calls('post_state_to_tracer')).map((call) => /state=(\w+)/.exec(String(call.args.url))?.[1]);

    expect(await subscriptions()).toEqual([1, 1]);
    await opened.emit('install_state_changed', state({ state: 'Downloading', progress: 5, total_bytes: MiB }));
    const message = 'Download failed: HTTP 404 for https://dl.example.com/tonemill.7z';
    await opened.finish({ error: true, message });
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    expect(await text('header p')).toBe(message);
    expect(await page.locator('header img').getAttribute('src')).toBe('/blue/error.png');
    expect(await trackedStates()).toEqual(['Downloading', 'error']);
    expect(await subscriptions()).toEqual([0, 1]);

    await page.getByRole('button', { name: 'Retry' }).click();
    await page.locator('.content .info').waitFor();
    expect((await opened.calls()).filter((call) => call.command !== 'post_state_to_tracer').map((call) => call.command)).toEqual([
      'preferred_languages',
      'log',
      'log',
      'init',
      'install',
      'log',
      'init',
      'install',
    ]);
    expect(await subscriptions()).toEqual([1, 1]);

    // Failing again with no other state in between posts nothing new.
    await opened.finish({ error: true, message: 'again' });
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    expect(await text('header p')).toBe('again');
    expect(await trackedStates()).toEqual(['Downloading', 'error']);

    await page.getByRole('button', { name: 'Retry' }).click();
    await opened.emit('install_state_changed', state({ state: 'Downloading', progress: 1, total_bytes: MiB }));
    expect(await trackedStates()).toEqual(['Downloading', 'error', 'Downloading']);
    expect(await subscriptions()).toEqual([1, 1]);
  });

  it('shows the error view without install when init is refused', async () => {
    opened = await open(builds.shipped, { refuseInit: true });
    await opened.page.getByRole('button', { name: 'Retry' }).waitFor();
    expect(await opened.calls('install')).toEqual([]);
    expect(await text('header p')).toBe('');
  });

  it('posts every state, Parsing included, to the TRACE_URL override', async () => {
    const traceURL = 'http://127.0.0.1:9/collect?from=page';
    opened = await open(builds.shipped, { traceURL });
    await opened.emit('install_state_changed', state({ state: 'Parsing' }));
    await opened.advance(150);
    await opened.emit('install_state_changed', state({ state: 'Downloading', progress: 1, total_bytes: MiB }));
    await opened.advance(150);
    await opened.finish({ error: true, message: 'x' });
    await opened.page.getByRole('button', { name: 'Retry' }).waitFor();
    const urls = (await opened.calls('post_state_to_tracer')).map((call) => String(call.args.url));
    expect(urls.map((url) => url.replace(/nocache=\d+$/, 'nocache=N'))).toEqual([
      `${traceURL}?state=Parsing&nocache=N`,
      `${traceURL}?state=Downloading&nocache=N`,
      `${traceURL}?state=error&nocache=N`,
    ]);
  });
});

describe('the quit dialog', () => {
  it('opens on a title-bar close; Continue closes it and Exit calls quit_app', async () => {
    opened = await open(builds.shipped);
    const { page } = opened;
    const dialog = page.getByRole('dialog');

    expect(await opened.fake((fake) => fake.requestClose())).toBe(true);
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain('Are you sure you want to exit the installation?');
    await dialog.getByRole('button', { name: 'Continue', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });

    await opened.fake((fake) => fake.requestClose());
    await dialog.locator('.header button').click();
    await dialog.waitFor({ state: 'detached' });
    expect(await opened.calls('quit_app')).toEqual([]);

    await opened.fake((fake) => fake.requestClose());
    await dialog.getByRole('button', { name: 'Exit' }).click();
    await expect.poll(async () => (await opened.calls('quit_app')).length).toBe(1);
  });

  it('leaves no context menu and no F5', async () => {
    opened = await open(builds.shipped);
    const prevented = await opened.page.evaluate(() =>
      [new MouseEvent('contextmenu', { bubbles: true, cancelable: true }), new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true })].map(
        (event) => {
          document.querySelector('main')!.dispatchEvent(event);
          return event.defaultPrevented;
        },
      ),
    );
    expect(prevented).toEqual([true, true]);
    const otherKey = await opened.page.evaluate(() => {
      const event = new KeyboardEvent('keydown', { key: 'F6', bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(otherKey).toBe(false);
  });
});
