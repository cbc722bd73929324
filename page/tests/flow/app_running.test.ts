// The window when the run stopped because the app is running: the page asks the person to quit it
// in their language, offers Retry, and nothing in that view fails the WCAG 2.2 AA rules.
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { builds, resultsDir } from './builds';
import { pagesForEachTest, type Opened } from './harness';

const open = pagesForEachTest();
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

async function axeViolations(opened: Opened): Promise<string[]> {
  const { page } = opened;
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  await page.evaluate(() => {
    const w = window as unknown as { axe: { run: (...args: unknown[]) => Promise<{ violations: { id: string }[] }> }; __axe?: string[] };
    delete w.__axe;
    void w.axe
      .run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'] } })
      .then((result) => {
        w.__axe = result.violations.map((v) => v.id);
      });
  });
  for (let i = 0; i < 200; i++) {
    const found = await page.evaluate(() => (window as unknown as { __axe?: string[] }).__axe);
    if (found) return found;
    await opened.advance(50);
  }
  throw new Error('axe-core did not finish');
}

async function stopForRunningApp(opened: Opened): Promise<void> {
  await opened.page.evaluate(() => (window as unknown as { __fake: { emit(e: string, p: unknown): void } }).__fake.emit('app_running', { name: 'Tonemill' }));
  await opened.finish({ error: true, message: 'Tonemill is running: quit it to continue' });
  await opened.page.getByRole('button').first().waitFor();
  await opened.advance(200);
}

describe('the app running', () => {
  for (const [locale, text] of [
    ['en-US', 'Quit Tonemill to continue'],
    ['de-DE', 'Beenden Sie Tonemill, um fortzufahren'],
  ] as const) {
    it(`asks to quit it with Retry, ${locale}`, async () => {
      const opened = await open(builds.shipped, { locale, preferredLanguages: [locale] });
      await stopForRunningApp(opened);
      await opened.page.getByText(text).first().waitFor();
      expect(await axeViolations(opened)).toEqual([]);
      mkdirSync(join(resultsDir, 'screenshots'), { recursive: true });
      await opened.page.screenshot({ path: join(resultsDir, 'screenshots', `app-running-${locale}.png`) });

      // Once the app is quit, Retry starts the next run, which no longer shows the request.
      const installs = (await opened.calls('install')).length;
      await opened.page.locator('.content button').click();
      await expect.poll(async () => (await opened.calls('install')).length).toBe(installs + 1);
      await opened.finish({ error: false, message: null });
      await opened.advance(200);
      expect(await opened.page.getByText(text).count()).toBe(0);
    });
  }
});
