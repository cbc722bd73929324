// Debian's Chromium driven by playwright-core. Each launch gets a fresh profile folder of its own
// (playwright passes a new --user-data-dir); each test gets its own context in it.
import { chromium, type Browser, type BrowserContext } from 'playwright-core';

export const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const flags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: flags });
}

export function newContext(
  browser: Browser,
  options: { locale?: string; width?: number; height?: number; reducedMotion?: 'reduce' | 'no-preference' } = {},
): Promise<BrowserContext> {
  return browser.newContext({
    locale: options.locale ?? 'en-US',
    reducedMotion: options.reducedMotion ?? 'no-preference',
    viewport: { width: options.width ?? 588, height: options.height ?? 388 },
    deviceScaleFactor: 1,
  });
}
