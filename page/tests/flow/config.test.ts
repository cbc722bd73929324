import { readdirSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import appInfo from '../../src/config/appInfo.json';
import appResource from '../../src/config/appResource.json';
import norwegian from '../../src/lang/no.json';
import ukrainian from '../../src/lang/ua.json';
import { builds, extraInfo, mirrorFeedURL, pageRoot } from './builds';
import { pagesForEachTest, type Opened } from './harness';

const open = pagesForEachTest();
let opened: Opened;

const text = (selector: string) => opened.page.locator(selector).innerText();
const languageCodes = readdirSync(`${pageRoot}/src/lang`).map((name) => name.replace(/\.json$/, ''));

describe('a configuration with an unknown theme, a top-level feed URL and extra app info', () => {
  it('falls back to the blue theme and its images', async () => {
    opened = await open(builds.purple);
    const { page } = opened;
    const colour = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary-btn-default'));
    expect(colour.trim()).toBe('#0072E5');
    await opened.finish({ error: true, message: 'failed' });
    const image = page.locator('header img');
    await image.waitFor();
    expect(await image.getAttribute('src')).toBe('/blue/error.png');
    await expect.poll(() => image.evaluate((img: HTMLImageElement) => [img.naturalWidth, img.naturalHeight])).toEqual([180, 120]);
  });

  it('installs from the top-level feed URL and writes the extra app info before quitting', async () => {
    opened = await open(builds.purple);
    expect((await opened.calls('install'))[0].args.feedUrl).toBe(mirrorFeedURL);
    const finishedAt = await opened.now();
    await opened.finish({ error: false, message: null });
    await opened.page.locator('header img[src="/blue/succeed.png"]').waitFor();
    expect((await opened.calls('write_extra_app_info')).map((call) => call.args)).toEqual([
      { name: appInfo.name, info: JSON.stringify(extraInfo) },
    ]);
    await opened.advance(299);
    expect(await opened.calls('quit_app')).toEqual([]);
    await opened.advance(1);
    const [quit] = await opened.calls('quit_app');
    expect(quit.at - finishedAt).toBe(300);
  });
});

describe('the language', () => {
  it('is French for fr-CA, slides included', async () => {
    opened = await open(builds.shipped, { locale: 'fr-CA' });
    expect(await text('.content')).toBe("Récupération des informations d'installation, veuillez patienter...");
    expect(await text('.swiper-slide-active p')).toBe(appResource.locale.fr.slideItem00);
    expect(await opened.page.evaluate(() => document.documentElement.lang)).toBe('fr');
    await opened.fake((fake) => fake.requestClose());
    const dialog = opened.page.getByRole('dialog');
    expect(await dialog.getByRole('button').allInnerTexts()).toEqual(['', 'Quitter', 'Continuer']);
    expect(await dialog.innerText()).toContain("Voulez-vous vraiment quitter l'installation ?");
  });

  it.each([
    { preferred: ['fr-FR'], lang: 'fr', dir: 'ltr', content: "Récupération des informations d'installation, veuillez patienter..." },
    { preferred: ['xx-YY', 'ar'], lang: 'ar', dir: 'rtl', content: null },
    { preferred: ['he-IL'], lang: 'he', dir: 'rtl', content: null },
  ])('follows the languages the native side reads, $preferred, over an English browser', async ({ preferred, lang, dir, content }) => {
    opened = await open(builds.shipped, { locale: 'en-US', preferredLanguages: preferred });
    expect(await opened.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual([lang, dir]);
    if (content) expect(await text('.content')).toBe(content);
    else expect(await text('.content')).not.toContain('Getting installation information');
  });

  it.each([
    { locale: 'nb-NO', table: norwegian, slides: appResource.locale.no, lang: 'no' },
    { locale: 'uk-UA', table: ukrainian, slides: appResource.locale.en, lang: 'uk' },
  ])('reads its own table for $locale', async ({ locale, table, slides, lang }) => {
    opened = await open(builds.shipped, { locale });
    expect(await text('.content')).toBe(`${table['Getting installation information']}, ${table['please be patient...']}`);
    expect(await text('.swiper-slide-active p')).toBe(slides.slideItem00);
    expect(await opened.page.evaluate(() => document.documentElement.lang)).toBe(lang);
  });

  it('is Korean for ko, with English slide texts', async () => {
    opened = await open(builds.shipped, { locale: 'ko' });
    expect(await text('.content')).toBe('설치 정보를 가져오는 중, 잠시만 기다려 주세요...');
    const slides = await opened.page.locator('.swiper-slide p').allInnerTexts();
    expect(new Set(slides)).toEqual(new Set(Object.values(appResource.locale.en)));
    await opened.finish({ error: true, message: 'Retry' });
    expect(await opened.page.locator('header p').innerText()).toBe('다시 시도');
    expect(await opened.page.locator('.content button').innerText()).toBe('다시 시도');
  });

  it.each([
    { locale: 'fr-CA', tables: ['fr'], retry: 'Réessayer' },
    { locale: 'ja-JP', tables: ['ja'], retry: '再試行' },
    { locale: 'zh-CN', tables: ['zh_CN'], retry: '重试' },
    { locale: 'en-US', tables: [], retry: 'Retry' },
    { locale: 'zh-HK', tables: [], retry: 'Retry' },
  ])('fetches the table of $locale and no other', async ({ locale, tables, retry }) => {
    opened = await open(builds.shipped, { locale });
    // The carousel's own chunk has come too, so that every fetch of the start is in.
    await opened.page.locator('.swiper-slide-active').waitFor();
    await opened.finish({ error: true, message: 'failed' });
    expect(await opened.page.locator('.content button').innerText()).toBe(retry);
    const fetched = opened
      .requests()
      .flatMap((path) => languageCodes.filter((code) => path.startsWith(`/assets/${code}-`) && path.endsWith('.js')));
    expect(fetched).toEqual(tables);
  });
});

