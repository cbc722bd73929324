import { describe, expect, it, vi } from 'vitest';
import { appResource } from './config';
import {
  createMessages,
  languageTables,
  loadMessages,
  mergeSlideTexts,
  t,
  translateOrSelf,
  useMessages,
  type MessageTable,
  type TableLoader,
} from './messages';

const codes =
  'ar az bg br bs ca cs da de el en es eu fa fi fil fr gl he hi hr hu hy id it ja jv ka ko mk ms mt nl no pl pt ro ru sk sv ta th tr ua vi zh_CN zh_TW zu'.split(
    ' ',
  );
const slideCodes = 'ar cs da de el en es fi fil fr he hi hu it ja ka ms nl no pt tr zh_CN zh_TW zu'.split(' ');
const tables: Record<string, MessageTable> = Object.fromEntries(
  await Promise.all(Object.entries(languageTables).map(async ([code, load]) => [code, await load()] as const)),
);
const english = tables.en;
const keys = Object.keys(english);

async function messagesFor(language: string) {
  const messages = await loadMessages(language);
  mergeSlideTexts(messages, appResource.locale);
  return messages;
}

describe('the language tables', () => {
  it('are the 48 languages', () => {
    expect(Object.keys(tables).sort()).toEqual([...codes].sort());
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
      'Proxy sign-in': 'Proxy sign-in',
      'The proxy %{proxy} asks for a user name and password.': 'The proxy %{proxy} asks for a user name and password.',
      'Realm: %{realm}': 'Realm: %{realm}',
      'User name': 'User name',
      Password: 'Password',
      'The user name or password was not accepted. Try again.': 'The user name or password was not accepted. Try again.',
      Cancel: 'Cancel',
      'Pause slides': 'Pause slides',
      'Play slides': 'Play slides',
      'Quit %{name} to continue': 'Quit %{name} to continue',
    });
  });

  // Words these languages write as English does.
  const sameAsEnglish: Record<string, string[]> = { fil: ['Password'], it: ['Password'] };

  it.each(codes.filter((code) => code !== 'en'))('%s translates every key and copies no English', (code) => {
    const table = tables[code];
    const expected = code === 'ar' ? keys.filter((key) => key !== '%{app} Installer') : keys;
    expect(Object.keys(table).sort()).toEqual([...expected].sort());
    for (const key of expected) {
      expect(table[key].trim(), `${code}: ${key}`).not.toBe('');
      if (!sameAsEnglish[code]?.includes(key)) expect(table[key], `${code}: ${key}`).not.toBe(english[key]);
    }
    if (code !== 'ar') expect(table['%{app} Installer']).toContain('%{app}');
    expect(table['The proxy %{proxy} asks for a user name and password.']).toContain('%{proxy}');
    expect(table['Realm: %{realm}']).toContain('%{realm}');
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
  ])('$language shows $key as $text', async ({ language, key, text }) => {
    expect((await messagesFor(language)).t(key)).toBe(text);
  });

  it('shows the slide texts of the language, and English ones where it has none', async () => {
    expect((await messagesFor('fr')).t('slideItem00')).toBe(appResource.locale.fr.slideItem00);
    expect((await messagesFor('ko')).t('Downloading')).toBe('다운로드 중');
    expect((await messagesFor('ko')).t('slideItem02')).toBe(appResource.locale.en.slideItem02);
  });

  it('puts the app name into its placeholder', async () => {
    expect((await messagesFor('en')).t('%{app} Installer', { app: 'Tonemill' })).toBe('Tonemill Installer');
    expect((await messagesFor('de')).t('%{app} Installer', { app: 'Tonemill' })).toBe('Tonemill Installationsprogramm');
  });

  it('falls back to English for the installer title in Arabic', async () => {
    expect((await messagesFor('ar')).t('%{app} Installer', { app: 'Tonemill' })).toBe('Tonemill Installer');
  });
});

describe('translateOrSelf', () => {
  it('translates a key and leaves any other text exactly as it is', async () => {
    useMessages(await messagesFor('fr'));
    expect(translateOrSelf('Retry')).toBe('Réessayer');
    for (const text of ['download failed: 404 Not Found', 'bad %{app} value', 'see $t(Quit)', 'a.b: c', '']) {
      expect(translateOrSelf(text)).toBe(text);
    }
    expect(t('%{app} Installer', { app: 'X' })).toBe("Programme d'installation de X");
  });
});

describe('loadMessages', () => {
  function loaders(codes: string[]) {
    const loaded: string[] = [];
    const tables: Record<string, TableLoader> = Object.fromEntries(
      codes.map((code) => [
        code,
        () => {
          loaded.push(code);
          return Promise.resolve({ Retry: `Retry in ${code}` });
        },
      ]),
    );
    return { tables, loaded };
  }

  it.each([
    { language: 'fr', loaded: ['fr'], retry: 'Retry in fr' },
    { language: 'en', loaded: [], retry: 'Retry' },
    { language: 'zh-HK', loaded: [], retry: 'Retry' },
    { language: 'constructor', loaded: [], retry: 'Retry' },
  ])('fetches only the table of $language', async ({ language, loaded, retry }) => {
    const fake = loaders(['en', 'fr', 'de', 'ko']);
    const messages = await loadMessages(language, fake.tables);
    expect(fake.loaded).toEqual(loaded);
    expect(messages.t('Retry')).toBe(retry);
    expect(messages.t('Quit')).toBe('Exit');
  });

  it('shows English when the chosen table cannot be loaded', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const messages = await loadMessages('fr', { fr: () => Promise.reject(new Error('no such chunk')) });
    expect(messages.t('Retry')).toBe('Retry');
    expect(messages.exists('Retry')).toBe(true);
    expect(error).toHaveBeenCalledOnce();
    error.mockRestore();
  });
});

describe('a translator', () => {
  const messages = createMessages('xx', { greeting: 'Hello %{name}, %{ name }! %{other}', 'a.b: c': 'dotted' }, { Quit: 'Exit' });

  it.each<{ key: string; values?: Record<string, string>; text: string }>([
    { key: 'greeting', values: { name: 'Ann' }, text: 'Hello Ann, Ann! %{other}' },
    { key: 'greeting', values: { name: '%{other}', other: 'x' }, text: 'Hello %{other}, %{other}! x' },
    { key: 'greeting', values: undefined, text: 'Hello %{name}, %{ name }! %{other}' },
    { key: 'a.b: c', values: undefined, text: 'dotted' },
    { key: 'Quit', values: undefined, text: 'Exit' },
    { key: 'missing %{name}', values: { name: 'Ann' }, text: 'missing Ann' },
    { key: 'constructor', values: undefined, text: 'constructor' },
    { key: 'toString', values: { toString: 'x' }, text: 'toString' },
  ])('shows $key with $values as $text', ({ key, values, text }) => {
    expect(messages.t(key, values)).toBe(text);
  });

  it('knows only the keys of its two tables', () => {
    expect(['greeting', 'Quit', 'a.b: c'].map((key) => messages.exists(key))).toEqual([true, true, true]);
    expect(['constructor', '__proto__', 'hasOwnProperty', 'Retry'].map((key) => messages.exists(key))).toEqual([false, false, false, false]);
  });

  it('takes slide texts for its own language and English only', () => {
    const french = createMessages('fr', { Retry: 'Réessayer' }, { Retry: 'Retry', Quit: 'Exit' });
    mergeSlideTexts(french, { fr: { slideItem00: 'Bonjour' }, en: { slideItem00: 'Hello', slideItem01: 'World' }, de: { slideItem01: 'Welt' } });
    expect(['slideItem00', 'slideItem01', 'Retry'].map((key) => french.t(key))).toEqual(['Bonjour', 'World', 'Réessayer']);
  });
});
