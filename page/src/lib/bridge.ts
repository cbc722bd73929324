// The page's one way to the native side: the shell injects window.__INSTALLER_BRIDGE__ into the main
// window of its own origin only; anywhere else every call fails, so the page shows its error view.

export interface NativeBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  setWindowSize(width: number, height: number): Promise<void>;
  onCloseRequested(handler: () => void): () => void;
}

declare global {
  interface Window {
    __INSTALLER_BRIDGE__?: NativeBridge;
  }
}

const missing = 'the installer bridge is not available in this window';

function native(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__INSTALLER_BRIDGE__;
}

export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = native();
  if (!bridge) return Promise.reject(new Error(missing));
  try {
    return bridge.invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const bridge = native();
  if (!bridge) {
    console.error(`${missing}: cannot listen to ${event}`);
    return () => {};
  }
  return bridge.listen(event, handler as (payload: unknown) => void);
}

export function setWindowSize(width: number, height: number): Promise<void> {
  const bridge = native();
  return bridge ? bridge.setWindowSize(width, height) : Promise.reject(new Error(missing));
}

export function onCloseRequested(handler: () => void): () => void {
  const bridge = native();
  if (!bridge) return () => {};
  return bridge.onCloseRequested(handler);
}

/** What the installation flow needs of the bridge; tests hand in their own. */
export interface Bridge {
  invoke: typeof invoke;
  listen: typeof listen;
}

export const nativeBridge: Bridge = { invoke, listen };
