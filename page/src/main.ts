// Chooses the theme and the language, then mounts the page.
import { mount } from 'svelte';
import App from './App.svelte';
import './app.css';
import { nativeBridge, onCloseRequested, setWindowSize } from './lib/bridge';
import { appInfo, appResource, productText } from './lib/config';
import { Installer } from './lib/installer.svelte';
import { chooseLanguage, tableLanguageTag } from './lib/language';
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

const language = chooseLanguage(navigator.language, hasTable);

async function start(target: HTMLElement): Promise<void> {
  const messages = await loadMessages(language);
  // The slide texts are in the tables before the carousel first draws them.
  mergeSlideTexts(messages, appResource.locale);
  useMessages(messages);
  document.documentElement.lang = tableLanguageTag(language);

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
