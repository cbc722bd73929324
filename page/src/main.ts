// Chooses the theme and the language, then mounts the page.
import { mount } from 'svelte';
import App from './App.svelte';
import './app.css';
import { nativeBridge, onCloseRequested, setWindowSize } from './lib/bridge';
import { appInfo, appResource, productText } from './lib/config';
import { Installer } from './lib/installer.svelte';
import { choosePreferredLanguage, tableLanguageTag, textDirection } from './lib/language';
import { hasTable, loadMessages, mergeSlideTexts, t, useMessages } from './lib/messages';
import { startPage } from './lib/page';
import { themeName } from './lib/theme';
import blue from './themes/blue.css?url';
import cyan from './themes/cyan.css?url';
import green from './themes/green.css?url';
import orange from './themes/orange.css?url';

// A file of its own, not a <style> element: the page's policy refuses inline styles.
const themeSheets = { blue, green, orange, cyan };
const theme = themeName(appResource.theme);
const sheet = document.createElement('link');
sheet.rel = 'stylesheet';
sheet.href = themeSheets[theme];
sheet.dataset.theme = theme;
document.head.append(sheet);

/** The user's preferred languages as the native side reads them; none when it cannot say. */
async function preferredLanguages(): Promise<string[]> {
  try {
    const answer: unknown = await nativeBridge.invoke('preferred_languages');
    const parsed: unknown = typeof answer === 'string' ? JSON.parse(answer) : answer;
    return Array.isArray(parsed) ? parsed.filter((tag): tag is string => typeof tag === 'string') : [];
  } catch (error) {
    console.error('preferred_languages failed', error);
    return [];
  }
}

async function start(target: HTMLElement): Promise<void> {
  const language = choosePreferredLanguage(await preferredLanguages(), navigator.language, hasTable);
  const messages = await loadMessages(language);
  // The slide texts are in the tables before the carousel first draws them.
  mergeSlideTexts(messages, appResource.locale);
  useMessages(messages);
  document.documentElement.lang = tableLanguageTag(language);
  document.documentElement.dir = textDirection(language);
  // In the installer's log, for reports from users whose page is not in the language they expected.
  nativeBridge
    .invoke('log', { message: `page language ${document.documentElement.lang} ${document.documentElement.dir}` })
    .catch((error: unknown) => console.error('log failed', error));

  const name = productText(appInfo, 'name');
  document.title = t('%{app} Installer', { app: name });

  const installer = new Installer({ bridge: nativeBridge, appInfo, t });
  mount(App, {
    target,
    props: {
      installer,
      name,
      slides: appResource.swiper,
      theme,
      start: () => startPage(installer, appResource, { setWindowSize, onCloseRequested }, document),
    },
  });
}

const target = document.getElementById('app');
if (!target) throw new Error('index.html has no #app element');
void start(target);
