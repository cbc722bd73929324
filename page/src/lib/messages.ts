// The message tables and the translator the page draws its texts with.
import i18next, { type i18n } from 'i18next';

export type MessageTable = Record<string, string>;

const modules = import.meta.glob<MessageTable>('../lang/*.json', { eager: true, import: 'default' });

export const languageTables: Record<string, MessageTable> = Object.fromEntries(
  Object.entries(modules).map(([path, table]) => [path.slice(path.lastIndexOf('/') + 1, -'.json'.length), table]),
);

/** A translator for one language over the tables, English behind it, the key itself behind English. */
export function createMessages(language: string, tables: Record<string, MessageTable> = languageTables): i18n {
  const messages = i18next.createInstance();
  void messages.init({
    lng: language,
    fallbackLng: 'en',
    load: 'currentOnly',
    resources: Object.fromEntries(Object.entries(tables).map(([code, table]) => [code, { translation: { ...table } }])),
    initAsync: false,
    // The keys are English phrases with dots and colons in them.
    keySeparator: false,
    nsSeparator: false,
    interpolation: { prefix: '%{', suffix: '}', escapeValue: false },
  });
  return messages;
}

/** Adds the slide texts of each language to its table. */
export function mergeSlideTexts(messages: i18n, locale: Record<string, MessageTable>): void {
  for (const [code, texts] of Object.entries(locale)) {
    messages.addResourceBundle(code, 'translation', texts, true, true);
  }
}

let current: i18n | undefined;

export function useMessages(messages: i18n): void {
  current = messages;
}

export function t(key: string, values?: Record<string, string>): string {
  return current ? current.t(key, values) : key;
}

/** A text that may be a message key (a native error text usually is not): translated when it is one, else as is. */
export function translateOrSelf(text: string): string {
  return text && current?.exists(text) ? current.t(text) : text;
}
