import { describe, expect, it } from 'vitest';
import { chooseLanguage } from './language';
import { languageTables } from './messages';

const hasTable = (code: string) => Object.hasOwn(languageTables, code);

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
    { tag: 'ko', code: 'ko' },
    { tag: 'ja', code: 'ja' },
    { tag: 'ja-JP', code: 'ja' },
    { tag: 'fil-PH', code: 'fil' },
    { tag: 'sv-SE', code: 'sv' },
    { tag: 'xx-YY', code: 'xx-YY' },
  ])('$tag gives $code', ({ tag, code }) => {
    expect(chooseLanguage(tag, hasTable)).toBe(code);
  });
});
