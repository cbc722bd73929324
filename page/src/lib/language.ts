// Picks the message table for the system's preferred language tag.

const prefixed = ['en', 'fr', 'de', 'it', 'es', 'pt'];

// Languages whose table goes by another code: Ukrainian is "ua", and Norwegian Bokmål and Nynorsk read
// the Norwegian table "no".
const tableCodes = new Map([
  ['uk', 'ua'],
  ['nb', 'no'],
  ['nn', 'no'],
]);

/**
 * The table code for a language tag. A tag that names no table is tried once more by its base
 * language (ja-JP finds "ja", uk-UA finds "ua"); a code without a table falls back to English when
 * messages are looked up.
 */
export function chooseLanguage(tag: string | undefined | null, hasTable: (code: string) => boolean): string {
  if (!tag) return 'en';
  if (tag === 'zh-CN') return 'zh_CN';
  if (tag === 'zh-TW') return 'zh_TW';
  const prefix = prefixed.find((code) => tag.startsWith(code));
  if (prefix) return prefix;
  if (hasTable(tag)) return tag;
  const base = tag.split('-')[0];
  const table = tableCodes.get(base) ?? base;
  return table !== tag && hasTable(table) ? table : tag;
}

/** The language tag of a table's texts, for the document's `lang`: "zh_CN" is zh-CN, "ua" is Ukrainian (uk). */
export function tableLanguageTag(code: string): string {
  return code === 'ua' ? 'uk' : code.replace('_', '-');
}
