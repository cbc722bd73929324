// Pictures of the page at its window size in each view, for a person to look at, and the sizes and
// colours of the view's parts checked from the page itself.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { builds, resultsDir, type Build } from './builds';
import { pagesForEachTest, state, type Opened } from './harness';

const shotsDir = join(resultsDir, 'screenshots');
const MiB = 1024 * 1024;

const open = pagesForEachTest();
let opened: Opened;

beforeAll(() => {
  mkdirSync(shotsDir, { recursive: true });
});

async function shoot(page: Page, name: string): Promise<void> {
  const path = join(shotsDir, `${name}.png`);
  // Away from the buttons, so that they show their resting colours, and past the colour and
  // width transitions, which run on the browser's own time rather than the test's clock.
  await page.mouse.move(0, 387);
  await page.waitForTimeout(400);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path });
  const png = readFileSync(path);
  expect([png.readUInt32BE(16), png.readUInt32BE(20)], name).toEqual([588, 388]);
}

function box(page: Page, selector: string) {
  return page.locator(selector).first().evaluate((element) => {
    const { x, y, width, height } = element.getBoundingClientRect();
    return { x, y, width, height };
  });
}

function style(page: Page, selector: string, properties: string[]) {
  return page
    .locator(selector)
    .first()
    .evaluate((element, names) => {
      const computed = getComputedStyle(element);
      return Object.fromEntries(names.map((name) => [name, computed.getPropertyValue(name)]));
    }, properties);
}

const themes: { name: string; build: Build; colours: Record<string, string> }[] = [
  {
    name: 'blue',
    build: builds.shipped,
    colours: {
      bar: 'rgb(7, 129, 252)',
      track: 'rgb(225, 241, 255)',
      header: 'rgb(245, 250, 255)',
      primary: 'rgb(5, 45, 98)',
      // Darker than the bar, so that its white text reads at 4.5:1.
      button: 'rgb(0, 114, 229)',
      buttonText: 'rgb(255, 255, 255)',
    },
  },
  {
    name: 'green',
    build: builds.green,
    colours: {
      bar: 'rgb(11, 200, 108)',
      track: 'rgb(207, 231, 219)',
      header: 'rgb(230, 254, 242)',
      primary: 'rgb(31, 56, 43)',
      // The bar's colour with the theme's dark text, which reads at 4.5:1 where white does not.
      button: 'rgb(11, 200, 108)',
      buttonText: 'rgb(31, 56, 43)',
    },
  },
];

describe.each(themes)('the $name theme', ({ name, build, colours }) => {
  it('draws each view at 588 × 388 with the sizes and colours of its parts', async () => {
    opened = await open(build);
    const { page } = opened;

    expect(await page.evaluate(() => [innerWidth, innerHeight])).toEqual([588, 388]);
    const faces = await page.evaluate(async () =>
      (await Promise.all(['16px "Nunito Sans-Regular"', '16px "Nunito Sans-Bold"'].map((font) => document.fonts.load(font)))).map(
        (loaded) => loaded.map((face) => face.status),
      ),
    );
    expect(faces).toEqual([['loaded'], ['loaded']]);
    expect(await style(page, 'main', ['border-top-color', 'border-top-width', 'font-family', 'font-size', 'line-height', 'color'])).toEqual({
      'border-top-color': 'rgb(236, 236, 236)',
      'border-top-width': '1px',
      'font-family': '"Nunito Sans-Regular", sans-serif',
      'font-size': '16px',
      'line-height': '24px',
      color: 'rgb(15, 15, 15)',
    });
    expect(await box(page, '.swiper')).toEqual({ x: 1, y: 1, width: 586, height: 250 });
    expect(await style(page, '.swiper-slide-active p', ['left', 'top', 'width', 'color', 'font-size', 'text-align'])).toEqual({
      left: '40px',
      top: '80px',
      width: '230px',
      color: 'rgb(47, 151, 253)',
      'font-size': '16px',
      'text-align': 'start',
    });
    expect(await style(page, '.content .info', ['font-size', 'color'])).toEqual({ 'font-size': '14px', color: 'rgba(0, 0, 0, 0.9)' });
    await shoot(page, `${name}-getinfo`);

    await opened.emit('install_state_changed', state({ state: 'Downloading', progress: 42, total_bytes: 96 * MiB }));
    // Two speed updates, and still before the carousel's first cross-fade.
    await opened.advance(2000);
    const track = await box(page, '[role="progressbar"]');
    expect(track.height).toBe(8);
    expect([track.x, track.width]).toEqual([17, 554]);
    const row = await box(page, '.row');
    expect(row.y - (track.y + track.height)).toBe(8);
    expect(await style(page, '[role="progressbar"]', ['background-color'])).toEqual({ 'background-color': colours.track });
    expect(await style(page, '.bar', ['background-color'])).toEqual({ 'background-color': colours.bar });
    expect(await style(page, '.row', ['font-size', 'color'])).toEqual({ 'font-size': '14px', color: 'rgba(0, 0, 0, 0.6)' });
    expect(await page.locator('.speed').innerText()).toMatch(/^\d+\.\d\d MB\/s$/);
    await shoot(page, `${name}-download`);

    await opened.emit('install_state_changed', state({ state: 'Installing', role: 'installer', progress: 100 }));
    await page.locator('.status', { hasText: 'Installing installer' }).waitFor();
    expect(await page.locator('.speed').count()).toBe(0);
    await shoot(page, `${name}-install`);

    await opened.finish({ error: true, message: 'Download failed: the server answered 503 Service Unavailable' });
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    expect(await box(page, 'header .panel')).toEqual({ x: 1, y: 1, width: 586, height: 250 });
    expect(await style(page, 'header .panel', ['background-color'])).toEqual({ 'background-color': colours.header });
    expect(await style(page, 'header p', ['font-size', 'color'])).toEqual({ 'font-size': '14px', color: 'rgba(0, 0, 0, 0.65)' });
    const image = await box(page, 'header img');
    expect([image.width, image.height]).toEqual([180, 120]);
    const retry = page.getByRole('button', { name: 'Retry' });
    expect((await retry.boundingBox())!.width).toBeGreaterThanOrEqual(100);
    expect(await style(page, '.content button', ['background-color', 'color'])).toEqual({
      'background-color': colours.button,
      color: colours.buttonText,
    });
    await shoot(page, `${name}-error`);

    await retry.click();
    await opened.finish({ error: false, message: null });
    await page.getByRole('button', { name: 'OK' }).waitFor();
    expect((await page.getByRole('button', { name: 'OK' }).boundingBox())!.width).toBeGreaterThanOrEqual(163);
    expect(await style(page, 'header p', ['font-family', 'color'])).toEqual({ 'font-family': '"Nunito Sans-Bold", sans-serif', color: colours.primary });
    await shoot(page, `${name}-success`);
  });

  it('draws the quit dialog', async () => {
    opened = await open(build);
    const { page } = opened;
    await opened.fake((fake) => fake.requestClose());
    await page.getByRole('dialog').waitFor();
    const dialog = await box(page, '[role="dialog"]');
    expect(dialog.width).toBe(436);
    expect([dialog.x, dialog.y]).toEqual([(588 - 436) / 2, (388 - dialog.height) / 2]);
    expect((await box(page, '.dialog .header')).height).toBe(40);
    expect((await box(page, '.dialog .body')).height).toBe(48);
    expect((await box(page, '.dialog .footer')).height).toBe(68);
    expect((await box(page, '.dialog .info')).width).toBe(32);
    expect(await style(page, '.backdrop', ['background-color'])).toEqual({ 'background-color': 'rgba(20, 20, 20, 0.15)' });
    expect(await style(page, '.dialog', ['border-top-left-radius'])).toEqual({ 'border-top-left-radius': '4px' });
    expect(await style(page, '.dialog .header', ['background-color'])).toEqual({ 'background-color': 'rgb(245, 245, 245)' });
    expect(await style(page, '.dialog .footer', ['border-top-color'])).toEqual({ 'border-top-color': 'rgb(240, 240, 240)' });
    expect(await style(page, '.dialog .body', ['font-size', 'color'])).toEqual({ 'font-size': '14px', color: 'rgba(0, 0, 0, 0.6)' });
    expect(await style(page, '.footer .plain', ['color'])).toEqual({ color: 'rgba(0, 0, 0, 0.9)' });
    await shoot(page, `${name}-dialog`);
  });
});
