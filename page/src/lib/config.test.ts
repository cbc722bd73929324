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

  it('writes extra app info only when the top level has one', () => {
    expect(extraInfoText(appInfo)).toBeUndefined();
    expect(extraInfoText({ ...appInfo, mac: { extraInfo: { a: 1 } } })).toBeUndefined();
    expect(extraInfoText({ ...appInfo, extraInfo: { channel: 'web', n: 1 } })).toBe('{"channel":"web","n":1}');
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
