// Picks the message table for the system's preferred language tag.

const prefixed = ['en', 'fr', 'de', 'it', 'es', 'pt'];

/**
 * The table code for a language tag. A tag that names no table is tried once more by its base
 * language (ja-JP finds "ja"); a code without a table falls back to English when messages are looked up.
 */
export function chooseLanguage(tag: string | undefined | null, hasTable: (code: string) => boolean): string {
  if (!tag) return 'en';
  if (tag === 'zh-CN') return 'zh_CN';
  if (tag === 'zh-TW') return 'zh_TW';
  const prefix = prefixed.find((code) => tag.startsWith(code));
  if (prefix) return prefix;
  if (hasTable(tag)) return tag;
  const base = tag.split('-')[0];
  return base !== tag && hasTable(base) ? base : tag;
}
