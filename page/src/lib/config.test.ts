import { describe, expect, it } from 'vitest';
import { appInfo, appResource, extraInfoText, productText, productValue, type AppInfo } from './config';
import { statusImages, themeName } from './theme';

describe('productValue', () => {
  const info: AppInfo = {
    name: 'Top name',
    feedURL: '',
    brand: undefined,
    mac: { feedURL: 'https://mac.example.com/feed.yml', brand: 'mac-brand', name: 'Mac name', trace: { success: 's' } },
  };

  it.each([
    { key: 'name', value: 'Top name' },
    { key: 'feedURL', value: 'https://mac.example.com/feed.yml' },
    { key: 'brand', value: 'mac-brand' },
    { key: 'trace', value: { success: 's' } },
    { key: 'business', value: undefined },
  ])('$key reads $value', ({ key, value }) => {
    expect(productValue(info, key)).toEqual(value);
  });

  it('takes a top-level feedURL over the mac one', () => {
    expect(productText({ ...info, feedURL: 'https://top.example.com/latest-mac.yml' }, 'feedURL')).toBe(
      'https://top.example.com/latest-mac.yml',
    );
  });

  it('gives the install arguments of this product', () => {
    expect(['name', 'appId', 'feedURL', 'business', 'app', 'brand'].map((key) => productText(appInfo, key))).toEqual([
      'Vellora Tonemill Converter',
      'com.vellora.tonemill.converter',
      appInfo.mac?.feedURL,
      'music',
      'tonemill',
      'vellora',
    ]);
    expect(new URL(productText(appInfo, 'feedURL')).pathname).toBe('/tone-mill-converter-mac/latest-mac.yml');
  });

  it.each([
    { top: 'absent', info: appInfo, text: undefined },
    { top: 'none but mac has', info: { ...appInfo, mac: { extraInfo: { a: 1 } } }, text: undefined },
    { top: 'an object', info: { ...appInfo, extraInfo: { channel: 'web', n: 1 } }, text: '{"channel":"web","n":1}' },
    { top: 'null', info: { ...appInfo, extraInfo: null }, text: 'null' },
    { top: '""', info: { ...appInfo, extraInfo: '' }, text: '""' },
    { top: '0', info: { ...appInfo, extraInfo: 0 }, text: '0' },
    { top: 'false', info: { ...appInfo, extraInfo: false }, text: 'false' },
    { top: 'null and mac has', info: { ...appInfo, extraInfo: null, mac: { extraInfo: { a: 1 } } }, text: '{"a":1}' },
    { top: '"" and mac has', info: { ...appInfo, extraInfo: '', mac: { extraInfo: 'x' } }, text: '"x"' },
  ])('writes extra app info $text when the top level has $top', ({ info, text }) => {
    expect(extraInfoText(info)).toBe(text);
  });
});

describe('the product configuration', () => {
  it('points the tracking pages of each system at its own paths', () => {
    const paths = (section: 'mac' | 'win') =>
      Object.fromEntries(Object.entries(appInfo[section]?.trace ?? {}).map(([key, url]) => [key, new URL(url).pathname]));
    expect(paths('mac')).toEqual({
      download: '/install-tracking/mac-tm-loading100.html',
      install: '/install-tracking/mac-tm-installing100.html',
      success: '/install-tracking/mac-tm-success.html',
      error: '/install-tracking/mac-tm-running-error.html',
    });
    expect(paths('win')).toEqual({
      download: '/install-tracking/win-tm-loading100.html',
      install: '/install-tracking/win-tm-installing100.html',
      success: '/install-tracking/win-tm-success.html',
      error: '/install-tracking/win-tm-running-error.html',
    });
    expect(new URL(appInfo.win?.feedURL ?? '').pathname).toBe('/tone-mill-converter/latest.yml');
  });

  it('sizes the window and the slides', () => {
    expect(appResource.window).toEqual({ width: 588, height: 438 });
    expect(appResource.swiper.map((slide) => slide.image)).toEqual(['slide00.png', 'slide01.png', 'slide02.png', 'slide03.png']);
    for (const slide of appResource.swiper) {
      expect(slide).toMatchObject({ fontSize: 16, textColor: '#2F97FD', width: 586, height: 250 });
      expect(slide.pos).toEqual({ left: 40, top: 80, right: 270, bottom: 200 });
    }
  });
});

describe('themeName', () => {
  it.each([
    { value: 'blue', theme: 'blue' },
    { value: 'green', theme: 'green' },
    { value: 'orange', theme: 'orange' },
    { value: 'cyan', theme: 'cyan' },
    { value: 'purple', theme: 'blue' },
    { value: 'Green', theme: 'blue' },
    { value: '', theme: 'blue' },
    { value: undefined, theme: 'blue' },
  ])('$value selects $theme', ({ value, theme }) => {
    expect(themeName(value)).toBe(theme);
    expect(statusImages(themeName(value))).toEqual({ error: `/${theme}/error.png`, success: `/${theme}/succeed.png` });
  });
});
