// The message tables and the translator the page draws its texts with. English is in the page's
// first script; every other table is a chunk of its own, fetched only when it is the chosen one.
import english from '../lang/en.json';

export type MessageTable = Record<string, string>;
export type TableLoader = () => Promise<MessageTable>;

const others = import.meta.glob<MessageTable>(['../lang/*.json', '!../lang/en.json'], { import: 'default' });

/** Every table by its code, each behind a loader. */
export const languageTables: Record<string, TableLoader> = {
  en: () => Promise.resolve(english),
  ...Object.fromEntries(
    Object.entries(others).map(([path, load]) => [path.slice(path.lastIndexOf('/') + 1, -'.json'.length), load]),
  ),
};

export function hasTable(code: string): boolean {
  return Object.hasOwn(languageTables, code);
}

export interface Messages {
  /** The text of a key in the chosen table, else in English, else the key itself; `%{name}` placeholders filled in. */
  t(key: string, values?: Record<string, string>): string;
  exists(key: string): boolean;
  /** Adds texts to a language's table; only the chosen language and English are ever read. */
  add(code: string, texts: MessageTable): void;
}

// One pass, so that a value holding a placeholder is written as it is; a placeholder without a
// value stays in the text.
function fill(text: string, values: Record<string, string> | undefined): string {
  if (!values) return text;
  return text.replace(/%\{([^}]+)\}/g, (placeholder, name: string) => {
    const key = name.trim();
    return Object.hasOwn(values, key) ? String(values[key]) : placeholder;
  });
}

/** A translator over the chosen language's table (none when it has no table), English behind it. */
export function createMessages(language: string, table: MessageTable | undefined, fallback: MessageTable = english): Messages {
  const backup: MessageTable = { ...fallback };
  const chosen: MessageTable = language === 'en' ? backup : { ...table };
  const lookup = (key: string) => (Object.hasOwn(chosen, key) ? chosen[key] : Object.hasOwn(backup, key) ? backup[key] : undefined);
  return {
    t: (key, values) => fill(lookup(key) ?? key, values),
    exists: (key) => lookup(key) !== undefined,
    add(code, texts) {
      if (code === language) Object.assign(chosen, texts);
      if (code === 'en') Object.assign(backup, texts);
    },
  };
}

/** The translator for a language, its table fetched first; a table that cannot be had leaves English. */
export async function loadMessages(language: string, tables: Record<string, TableLoader> = languageTables): Promise<Messages> {
  let table: MessageTable | undefined;
  if (language !== 'en' && Object.hasOwn(tables, language)) {
    try {
      table = await tables[language]();
    } catch (error) {
      console.error(`the ${language} messages could not be loaded; showing English`, error);
    }
  }
  return createMessages(language, table);
}

/** Adds the slide texts of each language to its table. */
export function mergeSlideTexts(messages: Messages, locale: Record<string, MessageTable>): void {
  for (const [code, texts] of Object.entries(locale)) messages.add(code, texts);
}

let current: Messages | undefined;

export function useMessages(messages: Messages): void {
  current = messages;
}

export function t(key: string, values?: Record<string, string>): string {
  return current ? current.t(key, values) : key;
}

/** A text that may be a message key (a native error text usually is not): translated when it is one, else as is. */
export function translateOrSelf(text: string): string {
  return text && current?.exists(text) ? current.t(text) : text;
}
