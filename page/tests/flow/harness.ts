// Opens a page build in Chromium with the fake native side and a clock the test moves by hand.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { launchChromium, newContext } from '../support/chromium';
import { serve } from '../support/server';
import type { Build } from './builds';
import { installFakeBridge, type Fake, type FakeCall, type FakeOptions } from './fakeBridge';

export const startTime = Date.UTC(2025, 4, 1, 8, 0, 0);

export interface Opened {
  page: Page;
  /** The page's clock, milliseconds since the epoch. */
  now(): Promise<number>;
  /** Moves the page's clock on, running the timers that fall due. */
  advance(ms: number): Promise<void>;
  emit(event: 'install_state_changed' | 'proxy_sign_in', payload: object): Promise<void>;
  emitBurst(payloads: object[]): Promise<void>;
  finish(result: { error: boolean; message: string | null }): Promise<void>;
  calls(command?: string): Promise<FakeCall[]>;
  fake<T>(read: (fake: Fake) => T): Promise<T>;
  /** Every path the page asked the server for, in order. */
  requests(): string[];
  close(): Promise<void>;
}

export async function openPage(
  browser: Browser,
  build: Build,
  options: FakeOptions & { locale?: string; reducedMotion?: 'reduce' } = {},
): Promise<Opened> {
  const server = await serve(build.dir);
  const context = await newContext(browser, { locale: options.locale, reducedMotion: options.reducedMotion });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));

  await page.clock.install({ time: startTime - 60_000 });
  await page.clock.pauseAt(startTime);
  await page.addInitScript(installFakeBridge, {
    traceURL: options.traceURL,
    refuseInit: options.refuseInit,
    preferredLanguages: options.preferredLanguages,
  });
  await page.goto(server.url);
  await page.waitForFunction(() => document.fonts.status === 'loaded' && !!document.querySelector('main'));

  const fake = <T>(read: (fake: Fake) => T) => page.evaluate(`(${read.toString()})(window.__fake)`) as Promise<T>;
  return {
    page,
    now: () => page.evaluate(() => Date.now()),
    advance: (ms) => page.clock.runFor(ms),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload] as const),
    emitBurst: (payloads) =>
      page.evaluate((list) => {
        for (const payload of list) window.__fake.emit('install_state_changed', payload);
      }, payloads),
    finish: (result) => page.evaluate((r) => window.__fake.finish(r), result),
    calls: (command) =>
      page.evaluate((name) => window.__fake.calls.filter((call) => !name || call.command === name), command),
    fake,
    requests: () => [...server.requests],
    async close() {
      await context.close();
      await server.close();
      if (errors.length) throw new Error(`the page threw: ${errors.join('; ')}`);
    },
  };
}

/** A state-change payload as the native side sends it, absent fields as null. */
export function state(fields: { state: string; role?: string; progress?: number; total_bytes?: number }) {
  return { role: null, progress: null, total_bytes: null, ...fields };
}

/** One Chromium for the test file and one page per test, closed after it. */
export function pagesForEachTest(): (
  build: Build,
  options?: FakeOptions & { locale?: string; reducedMotion?: 'reduce' },
) => Promise<Opened> {
  let browser: Browser | undefined;
  let opened: Opened | undefined;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterEach(async () => {
    const closing = opened;
    opened = undefined;
    await closing?.close();
  });
  afterAll(async () => {
    await browser?.close();
  });
  return async (build, options) => {
    if (!browser) throw new Error('Chromium is not running');
    opened = await openPage(browser, build, options);
    return opened;
  };
}
