// Picks the message table for the system's preferred language tag.

const prefixed = ['en', 'fr', 'de', 'it', 'es', 'pt'];

// Languages whose table goes by another code: Ukrainian is "ua", and Norwegian Bokmål and Nynorsk read
// the Norwegian table "no".
const tableCodes = new Map([
  ['uk', 'ua'],
  ['nb', 'no'],
  ['nn', 'no'],
]);

// macOS names Chinese by its script (zh-Hans-CN, zh-Hant-TW), and the script decides the table: a
// Hong Kong or Macau reader of traditional Chinese reads the Taiwan table, as there is none of their own.
function chineseByScript(tag: string): string | undefined {
  const [language, script] = tag.toLowerCase().split('-');
  if (language !== 'zh') return undefined;
  if (script === 'hans') return 'zh_CN';
  if (script === 'hant') return 'zh_TW';
  return undefined;
}

/**
 * The table code for a language tag. A tag that names no table is tried once more by its base
 * language (ja-JP finds "ja", uk-UA finds "ua"); a code without a table falls back to English when
 * messages are looked up.
 */
export function chooseLanguage(tag: string | undefined | null, hasTable: (code: string) => boolean): string {
  if (!tag) return 'en';
  if (tag === 'zh-CN') return 'zh_CN';
  if (tag === 'zh-TW') return 'zh_TW';
  const chinese = chineseByScript(tag);
  if (chinese) return chinese;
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

/**
 * The table for the first of the user's preferred languages (as the native side reads them) that
 * has one, else for the browser's language: WebKitGTK takes navigator.language from the C library's
 * locale, which misses a language whose locale is not compiled.
 */
export function choosePreferredLanguage(
  preferred: readonly string[],
  fallback: string | undefined | null,
  hasTable: (code: string) => boolean,
): string {
  for (const tag of preferred) {
    const code = chooseLanguage(tag, hasTable);
    if (hasTable(code)) return code;
  }
  return chooseLanguage(fallback, hasTable);
}

const rightToLeft = new Set(['ar', 'he', 'fa']);

/** The writing direction of a table's language. */
export function textDirection(code: string): 'rtl' | 'ltr' {
  return rightToLeft.has(code) ? 'rtl' : 'ltr';
}
