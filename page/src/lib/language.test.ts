import { describe, expect, it } from 'vitest';
import { chooseLanguage, choosePreferredLanguage, tableLanguageTag, textDirection } from './language';
import { hasTable, loadMessages } from './messages';

describe('chooseLanguage', () => {
  it.each([
    { tag: undefined, code: 'en' },
    { tag: '', code: 'en' },
    { tag: 'en-US', code: 'en' },
    { tag: 'en-GB', code: 'en' },
    { tag: 'fr-CA', code: 'fr' },
    { tag: 'de-AT', code: 'de' },
    { tag: 'it', code: 'it' },
    { tag: 'es-419', code: 'es' },
    { tag: 'pt-BR', code: 'pt' },
    { tag: 'zh-CN', code: 'zh_CN' },
    { tag: 'zh-TW', code: 'zh_TW' },
    { tag: 'zh-HK', code: 'zh-HK' },
    { tag: 'zh-cn', code: 'zh-cn' },
    { tag: 'zh-Hans-CN', code: 'zh_CN' },
    { tag: 'zh-Hans', code: 'zh_CN' },
    { tag: 'zh-Hans-HK', code: 'zh_CN' },
    { tag: 'zh-hans-cn', code: 'zh_CN' },
    { tag: 'zh-Hant-TW', code: 'zh_TW' },
    { tag: 'zh-Hant-HK', code: 'zh_TW' },
    { tag: 'zh-Hant-MO', code: 'zh_TW' },
    { tag: 'zh-Hant', code: 'zh_TW' },
    { tag: 'ZH-hant-tw', code: 'zh_TW' },
    { tag: 'zh-Latn-CN', code: 'zh-Latn-CN' },
    { tag: 'ko', code: 'ko' },
    { tag: 'ja', code: 'ja' },
    { tag: 'ja-JP', code: 'ja' },
    { tag: 'fil-PH', code: 'fil' },
    { tag: 'sv-SE', code: 'sv' },
    { tag: 'xx-YY', code: 'xx-YY' },
    { tag: 'uk', code: 'ua' },
    { tag: 'uk-UA', code: 'ua' },
    { tag: 'nb', code: 'no' },
    { tag: 'nb-NO', code: 'no' },
    { tag: 'nn-NO', code: 'no' },
    { tag: 'no', code: 'no' },
    { tag: 'ua', code: 'ua' },
    { tag: 'constructor', code: 'constructor' },
  ])('$tag gives $code', ({ tag, code }) => {
    expect(chooseLanguage(tag, hasTable)).toBe(code);
  });

  it.each([
    { tag: 'uk-UA', retry: 'Повторити' },
    { tag: 'nb-NO', retry: 'Prøv igjen' },
  ])('shows $tag in its own table, not in English', async ({ tag, retry }) => {
    const messages = await loadMessages(chooseLanguage(tag, hasTable));
    expect(messages.t('Retry')).toBe(retry);
  });
});

describe('tableLanguageTag', () => {
  it.each([
    { code: 'zh_CN', tag: 'zh-CN' },
    { code: 'zh_TW', tag: 'zh-TW' },
    { code: 'ua', tag: 'uk' },
    { code: 'no', tag: 'no' },
    { code: 'en', tag: 'en' },
  ])('$code is written $tag', ({ code, tag }) => {
    expect(tableLanguageTag(code)).toBe(tag);
  });
});

describe('choosePreferredLanguage', () => {
  it.each([
    { preferred: ['fr-FR'], fallback: 'en-US', code: 'fr' },
    { preferred: ['xx-YY', 'ar'], fallback: 'en-US', code: 'ar' },
    { preferred: ['xx-YY'], fallback: 'de-DE', code: 'de' },
    { preferred: [], fallback: 'ja-JP', code: 'ja' },
    { preferred: ['he-IL', 'fr'], fallback: undefined, code: 'he' },
    { preferred: ['uk-UA'], fallback: 'en', code: 'ua' },
    { preferred: ['zh-Hans-CN', 'en-US'], fallback: 'en-US', code: 'zh_CN' },
    { preferred: ['zh-Hans-CN', 'ja-JP'], fallback: 'en-US', code: 'zh_CN' },
    { preferred: ['zh-Hant-HK', 'en-GB'], fallback: 'en-GB', code: 'zh_TW' },
    { preferred: ['xx-YY'], fallback: 'zh-Hant-TW', code: 'zh_TW' },
  ])('$preferred before $fallback gives $code', ({ preferred, fallback, code }) => {
    expect(choosePreferredLanguage(preferred, fallback, hasTable)).toBe(code);
  });

  it.each([
    { code: 'ar', dir: 'rtl' },
    { code: 'he', dir: 'rtl' },
    { code: 'fa', dir: 'rtl' },
    { code: 'fr', dir: 'ltr' },
    { code: 'zh_CN', dir: 'ltr' },
  ])('$code is written $dir', ({ code, dir }) => {
    expect(textDirection(code)).toBe(dir);
  });
});
