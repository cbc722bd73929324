// A stand-in for the native side, put into the page before its own script runs. It records every
// command with the page's clock, answers as the options say, and lets the test send events.

export interface FakeOptions {
  traceURL?: string;
  refuseInit?: boolean;
  /** What preferred_languages answers, as the native side does: a JSON text. Absent: null. */
  preferredLanguages?: string[];
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
  at: number;
}

export interface Fake {
  calls: FakeCall[];
  windowSizes: [number, number][];
  /** Every progress value the bar showed, in order. */
  progressShown: number[];
  subscriptions(event: string): number;
  emit(event: string, payload: unknown): void;
  /** Sends `install_finished` and answers the pending `install` call, as the native side does. */
  finish(result: { error: boolean; message: string | null }): void;
  /** A title-bar close: true when the page intercepted it. */
  requestClose(): boolean;
}

declare global {
  interface Window {
    __fake: Fake;
  }
}

export function installFakeBridge(options: FakeOptions): void {
  type Handler = (payload: unknown) => void;
  const listeners = new Map<string, Set<Handler>>();
  const closeHandlers = new Set<() => void>();
  const pendingInstalls: ((answer: unknown) => void)[] = [];

  const fake: Fake = {
    calls: [],
    windowSizes: [],
    progressShown: [],
    subscriptions: (event) => listeners.get(event)?.size ?? 0,
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    finish(result) {
      fake.emit('install_finished', result);
      pendingInstalls.shift()?.(null);
    },
    requestClose() {
      if (closeHandlers.size === 0) return false;
      for (const handler of [...closeHandlers]) handler();
      return true;
    },
  };
  window.__fake = fake;

  window.__INSTALLER_BRIDGE__ = {
    invoke(command, args) {
      fake.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
      switch (command) {
        case 'init':
          return options.refuseInit
            ? Promise.reject(new Error('init refused'))
            : Promise.resolve(JSON.stringify({ env: { traceURL: options.traceURL ?? '' } }));
        case 'preferred_languages':
          return Promise.resolve(options.preferredLanguages ? JSON.stringify(options.preferredLanguages) : null);
        case 'install':
          return new Promise((resolve) => pendingInstalls.push(resolve));
        case 'quit_app':
          return new Promise(() => {});
        default:
          return Promise.resolve(null);
      }
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set<Handler>();
      set.add(handler);
      listeners.set(event, set);
      return () => void set.delete(handler);
    },
    setWindowSize(width, height) {
      fake.windowSizes.push([width, height]);
      return Promise.resolve();
    },
    onCloseRequested(handler) {
      closeHandlers.add(handler);
      return () => void closeHandlers.delete(handler);
    },
  };

  document.addEventListener('DOMContentLoaded', () => {
    let last: string | null = null;
    new MutationObserver(() => {
      const value = document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow') ?? null;
      if (value !== null && value !== last) fake.progressShown.push(Number(value));
      last = value;
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-valuenow'] });
  });
}
