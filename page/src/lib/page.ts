// What the page does once it is mounted, before the first installation run.
import type { AppResource } from './config';
import type { Installer } from './installer.svelte';

export interface WindowBridge {
  setWindowSize(width: number, height: number): Promise<void>;
  onCloseRequested(handler: () => void): () => void;
}

/** The page's window height leaves room for the title bar that the configured height includes. */
export const titleBarAllowance = 50;

export function startPage(installer: Installer, resource: AppResource, window: WindowBridge, target: Document): () => void {
  const { width, height } = resource.window;
  window
    .setWindowSize(width, height - titleBarAllowance)
    .catch((error: unknown) => console.error('cannot size the window', error));
  const stopClose = window.onCloseRequested(() => installer.openDialog());

  // An installer page is no web page: no context menu, no reload halfway through an installation.
  const noMenu = (event: Event) => event.preventDefault();
  const noReload = (event: KeyboardEvent) => {
    if (event.key === 'F5') event.preventDefault();
  };
  target.addEventListener('contextmenu', noMenu);
  target.addEventListener('keydown', noReload);

  void installer.run();
  return () => {
    stopClose();
    target.removeEventListener('contextmenu', noMenu);
    target.removeEventListener('keydown', noReload);
  };
}
