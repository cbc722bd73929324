import { describe, expect, it } from 'vitest';
import { appResource } from './config';
import { createMessages, languageTables, mergeSlideTexts, t, translateOrSelf, useMessages } from './messages';

const codes =
  'ar az bg br bs ca cs da de el en es eu fa fi fil fr gl he hi hr hu hy id it ja jv ka ko mk ms mt nl no pl pt ro ru sk sv ta th tr ua vi zh_CN zh_TW zu'.split(
    ' ',
  );
const slideCodes = 'ar cs da de el en es fi fil fr he hi hu it ja ka ms nl no pt tr zh_CN zh_TW zu'.split(' ');
const english = languageTables.en;
const keys = Object.keys(english);

function messagesFor(language: string) {
  const messages = createMessages(language);
  mergeSlideTexts(messages, appResource.locale);
  return messages;
}

describe('the language tables', () => {
  it('are the 48 languages', () => {
    expect(Object.keys(languageTables).sort()).toEqual([...codes].sort());
  });

  it('hold the English texts', () => {
    expect(english).toEqual({
      'Getting installation information': 'Retrieving installation info',
      Downloading: 'Downloading',
      Installing: 'Installing',
      'please be patient...': 'please be patient...',
      OK: 'OK',
      Continue: 'Continue',
      Quit: 'Exit',
      Retry: 'Retry',
      'Are you sure you want to exit the installation ?': 'Are you sure you want to exit the installation?',
      '%{app} Installer': '%{app} Installer',
    });
  });

  it.each(codes.filter((code) => code !== 'en'))('%s translates every key and copies no English', (code) => {
    const table = languageTables[code];
    const expected = code === 'ar' ? keys.filter((key) => key !== '%{app} Installer') : keys;
    expect(Object.keys(table).sort()).toEqual([...expected].sort());
    for (const key of expected) {
      expect(table[key].trim(), `${code}: ${key}`).not.toBe('');
      expect(table[key], `${code}: ${key}`).not.toBe(english[key]);
    }
    if (code !== 'ar') expect(table['%{app} Installer']).toContain('%{app}');
  });

  it('give slide texts for the 24 languages, none of them copied from English', () => {
    expect(Object.keys(appResource.locale).sort()).toEqual([...slideCodes].sort());
    const slideKeys = appResource.swiper.map((slide) => slide.name);
    for (const [code, texts] of Object.entries(appResource.locale)) {
      expect(Object.keys(texts), code).toEqual(slideKeys);
      if (code === 'en') continue;
      for (const key of slideKeys) expect(texts[key], `${code}: ${key}`).not.toBe(appResource.locale.en[key]);
    }
  });
});

describe('createMessages', () => {
  it.each([
    { language: 'en', key: 'Quit', text: 'Exit' },
    { language: 'fr', key: 'Retry', text: 'Réessayer' },
    { language: 'zh_CN', key: 'Continue', text: '继续' },
    { language: 'zh_TW', key: 'Continue', text: '繼續' },
    { language: 'ko', key: 'Retry', text: '다시 시도' },
    { language: 'zh-HK', key: 'Retry', text: 'Retry' },
    { language: 'xx', key: 'Quit', text: 'Exit' },
    { language: 'fr', key: 'No such key', text: 'No such key' },
  ])('$language shows $key as $text', ({ language, key, text }) => {
    expect(messagesFor(language).t(key)).toBe(text);
  });

  it('shows the slide texts of the language, and English ones where it has none', () => {
    expect(messagesFor('fr').t('slideItem00')).toBe(appResource.locale.fr.slideItem00);
    expect(messagesFor('ko').t('Downloading')).toBe('다운로드 중');
    expect(messagesFor('ko').t('slideItem02')).toBe(appResource.locale.en.slideItem02);
  });

  it('puts the app name into its placeholder', () => {
    expect(messagesFor('en').t('%{app} Installer', { app: 'Tonemill' })).toBe('Tonemill Installer');
    expect(messagesFor('de').t('%{app} Installer', { app: 'Tonemill' })).toBe('Tonemill Installationsprogramm');
  });

  it('falls back to English for the installer title in Arabic', () => {
    expect(messagesFor('ar').t('%{app} Installer', { app: 'Tonemill' })).toBe('Tonemill Installer');
  });
});

describe('translateOrSelf', () => {
  it('translates a key and leaves any other text exactly as it is', () => {
    useMessages(messagesFor('fr'));
    expect(translateOrSelf('Retry')).toBe('Réessayer');
    for (const text of ['download failed: 404 Not Found', 'bad %{app} value', 'see $t(Quit)', 'a.b: c', '']) {
      expect(translateOrSelf(text)).toBe(text);
    }
    expect(t('%{app} Installer', { app: 'X' })).toBe("Programme d'installation de X");
  });
});
