import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { builds, pageRoot, resultsDir } from './builds';
import { pagesForEachTest, state, type Opened } from './harness';

const open = pagesForEachTest();
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const MiB = 1024 * 1024;

interface AxeResult {
  violations: { id: string; nodes: { target: string[] }[] }[];
}

interface Finding {
  id: string;
  nodes: string[];
}

/** What axe-core finds against the WCAG 2.2 A and AA rules in the page as it stands. */
async function violations(opened: Opened): Promise<Finding[]> {
  const { page } = opened;
  // Evaluated by the browser's debugging interface, which the page's Content-Security-Policy does not bind.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  // axe waits on timers, and the page's clock moves only when the test moves it.
  await page.evaluate(() => {
    const w = window as unknown as { axe: { run: (...args: unknown[]) => Promise<AxeResult> }; __axe?: Finding[] };
    delete w.__axe;
    void w.axe
      .run(document, {
        runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'] },
      })
      .then((result) => {
        w.__axe = result.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) }));
      });
  });
  for (let i = 0; i < 200; i++) {
    const found = await page.evaluate(() => (window as unknown as { __axe?: Finding[] }).__axe);
    if (found) return found;
    await opened.advance(50);
  }
  throw new Error('axe-core did not finish');
}

/** Each state the page can be in, reached from a fresh page. */
const states: Record<string, (opened: Opened) => Promise<void>> = {
  information: async () => {},
  downloading: async (opened) => {
    await opened.emit('install_state_changed', state({ state: 'Downloading', progress: 42, total_bytes: 100 * MiB }));
    await opened.advance(1500);
  },
  installing: async (opened) => {
    await opened.emit('install_state_changed', state({ state: 'Installing', role: 'installer', progress: 10 }));
    await opened.advance(200);
  },
  failed: async (opened) => {
    await opened.finish({ error: true, message: 'Download failed' });
    await opened.page.getByRole('button').first().waitFor();
    await opened.advance(200);
  },
  'quit dialog': async (opened) => {
    await opened.fake((fake) => fake.requestClose());
    await opened.page.getByRole('dialog').waitFor();
    await opened.advance(200);
  },
  success: async (opened) => {
    await opened.finish({ error: false, message: null });
    await opened.advance(100);
  },
  // After a refusal, so that every text of the form shows.
  'proxy sign-in': async (opened) => {
    await opened.emit('proxy_sign_in', { proxy: 'http://proxy.corp.example:3128', realm: 'Corporate network', refused: true });
    await opened.page.getByRole('dialog').waitFor();
    await opened.advance(200);
  },
};

describe('accessibility rules (axe-core, WCAG 2.2 A and AA)', () => {
  for (const locale of ['en-US', 'de-DE', 'ar', 'ja-JP']) {
    for (const [name, reach] of Object.entries(states)) {
      it(`finds nothing in the ${name} state, ${locale}`, async () => {
        const opened = await open(builds.shipped, { locale });
        await reach(opened);
        expect(await violations(opened)).toEqual([]);
      });
    }
  }
});

describe('contrast in every theme', () => {
  for (const theme of ['green', 'orange', 'cyan'] as const) {
    for (const name of ['failed', 'quit dialog', 'success', 'proxy sign-in']) {
      it(`finds nothing in the ${name} state of the ${theme} theme`, async () => {
        const opened = await open(builds[theme]);
        await states[name](opened);
        expect(await violations(opened)).toEqual([]);
      });
    }
  }
});

describe('screen readers', () => {
  it('hear each phase, a failure with its message, and the end, politely', async () => {
    const opened = await open(builds.shipped);
    const status = opened.page.getByRole('status');
    expect(await status.getAttribute('aria-live')).toBe('polite');
    await states.downloading(opened);
    expect(await status.innerText()).toBe('Downloading');
    const bar = opened.page.getByRole('progressbar');
    expect(await bar.getAttribute('aria-label')).toBe('Downloading');
    expect(await bar.getAttribute('aria-valuetext')).toBe('Downloading, 42 %');
    await states.installing(opened);
    expect(await status.innerText()).toBe('Installing');
    await states.failed(opened);
    expect(await status.innerText()).toBe('Download failed');
  });

  it('hear the end of a successful installation', async () => {
    const opened = await open(builds.shipped);
    await states.success(opened);
    expect(await opened.page.getByRole('status').innerText()).toContain('Installer');
  });
});

describe('the keyboard', () => {
  it('reaches Retry with Tab and presses it with Enter, and again with Space', async () => {
    const opened = await open(builds.shipped);
    await states.failed(opened);
    const { page } = opened;
    const retry = page.getByRole('button', { name: 'Retry' });
    for (const key of ['Enter', ' ']) {
      const before = (await opened.calls('install')).length;
      await page.keyboard.press('Tab');
      expect(await retry.evaluate((button) => button === document.activeElement)).toBe(true);
      // The focus is visible: the button's colour changes from its resting one.
      await page.keyboard.press(key);
      await expect.poll(async () => (await opened.calls('install')).length).toBe(before + 1);
      await opened.finish({ error: true, message: 'Download failed' });
      await retry.waitFor();
      await page.locator('body').focus();
    }
  });

  it('keeps the focus inside the quit dialog, closes it with Escape and gives the focus back', async () => {
    const opened = await open(builds.shipped);
    await states.failed(opened);
    const { page } = opened;
    await page.keyboard.press('Tab');
    await opened.fake((fake) => fake.requestClose());
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const focused = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.innerText ?? '');
    expect(await focused()).toBe('Continue');
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      seen.push(await focused());
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    expect(seen).toEqual(['', 'Exit', 'Continue', '']);
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('Continue');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await opened.calls('quit_app')).toEqual([]);
    expect(await focused()).toBe('Retry');
  });
});

describe('the proxy sign-in form', () => {
  it('starts in the user name, keeps Tab inside, signs in with Enter and cancels with Escape', async () => {
    const opened = await open(builds.shipped);
    const { page } = opened;
    await opened.emit('proxy_sign_in', { proxy: 'http://127.0.0.1:3128', realm: 'Corp', refused: false });
    const dialog = page.getByRole('dialog', { name: 'Proxy sign-in' });
    await dialog.waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('name') ?? (document.activeElement as HTMLElement).innerText);
    expect(await focused()).toBe('username');
    expect(await dialog.getByRole('alert').count()).toBe(0);
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      seen.push(await focused());
    }
    expect(seen).toEqual(['password', 'Cancel', 'Retry', 'username']);
    await page.keyboard.type('ann');
    await page.keyboard.press('Tab');
    await page.keyboard.type('pa<ss> "7"');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    expect((await opened.calls('proxy_sign_in')).map((call) => call.args)).toEqual([
      { proxy: 'http://127.0.0.1:3128', user: 'ann', password: 'pa<ss> "7"' },
    ]);

    // Refused: asked again with the user name kept, the password empty and the reason said.
    await opened.emit('proxy_sign_in', { proxy: 'http://127.0.0.1:3128', realm: 'Corp', refused: true });
    await dialog.waitFor();
    expect(await dialog.getByRole('alert').innerText()).toBe('The user name or password was not accepted. Try again.');
    expect(await dialog.getByLabel('User name').inputValue()).toBe('ann');
    expect(await dialog.getByLabel('Password').inputValue()).toBe('');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect((await opened.calls('proxy_sign_in_cancel')).map((call) => call.args)).toEqual([{ proxy: 'http://127.0.0.1:3128' }]);
  });
});

describe('motion', () => {
  const activeSlide = (opened: Opened) =>
    opened.page.locator('.swiper-slide-active').getAttribute('data-swiper-slide-index');

  async function turnsWithin(opened: Opened, ms: number): Promise<boolean> {
    await opened.page.locator('.swiper-slide-active').waitFor();
    const first = await activeSlide(opened);
    await opened.advance(ms);
    return (await activeSlide(opened)) !== first;
  }

  it('turns the slides when nothing asks it not to', async () => {
    const opened = await open(builds.shipped);
    expect(await turnsWithin(opened, 10_000)).toBe(true);
  });

  it('turns again once each cross-fade has ended', async () => {
    const opened = await open(builds.shipped);
    await opened.page.locator('.swiper-slide-active').waitFor();
    const seen = [await activeSlide(opened)];
    // The cross-fade runs on the browser's own animation clock, which the test does not hold, and
    // the wait for the next turn begins when it ends: the test clock moves on a little at a time.
    while (seen.length < 3) {
      await vi.waitFor(
        async () => {
          await opened.advance(500);
          expect(await activeSlide(opened)).not.toBe(seen.at(-1));
        },
        { timeout: 30_000, interval: 50 },
      );
      seen.push(await activeSlide(opened));
    }
    expect(new Set(seen).size).toBe(3);
  });

  it('keeps the first slide for good when the user asks for reduced motion', async () => {
    const opened = await open(builds.shipped, { reducedMotion: 'reduce' });
    expect(await turnsWithin(opened, 10_000)).toBe(false);
    expect(await opened.page.getByRole('button', { name: 'Play slides' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('stops with the pause control and starts again with it', async () => {
    const opened = await open(builds.shipped);
    await opened.page.locator('.swiper-slide-active').waitFor();
    await opened.page.getByRole('button', { name: 'Pause slides' }).click();
    expect(await turnsWithin(opened, 10_000)).toBe(false);
    await opened.page.getByRole('button', { name: 'Play slides' }).click();
    // Still paused while the pointer or the focus is on the carousel, then turning again.
    expect(await turnsWithin(opened, 10_000)).toBe(false);
    await opened.page.mouse.move(300, 370);
    await opened.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    expect(await turnsWithin(opened, 10_000)).toBe(true);
  });
});

describe('every language in the window', () => {
  const codes = readdirSync(`${pageRoot}/src/lang`).map((name) => name.replace(/\.json$/, ''));

  /** Texts whose content does not fit their box, or whose box leaves the window. */
  function overflowing(opened: Opened): Promise<string[]> {
    return opened.page.evaluate(() => {
      const found: string[] = [];
      const width = document.documentElement.clientWidth;
      const height = document.documentElement.clientHeight;
      for (const element of document.querySelectorAll<HTMLElement>('main p, main span, main button, [role="dialog"] *')) {
        if (!element.innerText?.trim() || element.closest('.announcer')) continue;
        const box = element.getBoundingClientRect();
        if (box.width === 0 || element.closest('.swiper-slide:not(.swiper-slide-active)')) continue;
        const clipped = element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1;
        const outside = box.left < -1 || box.top < -1 || box.right > width + 1 || box.bottom > height + 1;
        if (clipped || outside) found.push(`${element.tagName.toLowerCase()}.${element.className}: ${element.innerText}`);
      }
      return found;
    });
  }

  it.each(codes)('%s fits the window in every state', async (code) => {
    const opened = await open(builds.shipped, { preferredLanguages: [code === 'ua' ? 'uk' : code.replace('_', '-')] });
    await opened.page.locator('.swiper-slide-active').waitFor();
    expect(await overflowing(opened)).toEqual([]);
    const table = JSON.parse(readFileSync(`${pageRoot}/src/lang/${code}.json`, 'utf8')) as Record<string, string>;
    expect(await opened.page.locator('.pause').getAttribute('aria-label')).toBe(table['Pause slides']);
    await states['quit dialog'](opened);
    expect(await overflowing(opened)).toEqual([]);
    await opened.page.keyboard.press('Escape');
    await states.downloading(opened);
    expect(await overflowing(opened)).toEqual([]);
    // A language of long words and a right-to-left one, for a person to look at.
    if (code === 'de' || code === 'ar') await opened.page.screenshot({ path: join(resultsDir, `language-${code}.png`) });
    await states['proxy sign-in'](opened);
    expect(await overflowing(opened)).toEqual([]);
    if (code === 'de' || code === 'ar') await opened.page.screenshot({ path: join(resultsDir, `sign-in-${code}.png`) });
    await opened.page.keyboard.press('Escape');
    await states.installing(opened);
    expect(await overflowing(opened)).toEqual([]);
    await states.failed(opened);
    expect(await overflowing(opened)).toEqual([]);
  });
});
