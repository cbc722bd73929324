// Reports each new install phase to the maker's tracking pages through the hidden tracking window.

export type TrackedState = 'Parsing' | 'Downloading' | 'Installing' | 'error' | 'success';

const traceKeys: Partial<Record<TrackedState, string>> = {
  Installing: 'install',
  Downloading: 'download',
  success: 'success',
  error: 'error',
};

export class Tracker {
  #lastState = 'none';
  /** TRACE_URL as `init` answered it; when set, every state goes to this one address. */
  override = '';

  readonly #trace: () => unknown;
  readonly #post: (url: string) => Promise<unknown>;
  readonly #now: () => number;

  constructor(trace: () => unknown, post: (url: string) => Promise<unknown>, now: () => number = Date.now) {
    this.#trace = trace;
    this.#post = post;
    this.#now = now;
  }

  get lastState(): string {
    return this.#lastState;
  }

  report(state: TrackedState): void {
    // Kept across Retry on purpose: a run that fails again in the same way is not reported twice.
    if (state === this.#lastState) return;
    this.#lastState = state;
    try {
      const base = this.override || this.#baseFor(state);
      if (!base) return;
      this.#post(`${base}?state=${state}&nocache=${this.#now()}`).catch((error: unknown) =>
        console.error('can not postStateToTracker', error),
      );
    } catch (error) {
      console.error('can not postStateToTracker', error);
    }
  }

  #baseFor(state: TrackedState): string {
    const key = traceKeys[state];
    const trace = this.#trace();
    if (!key || typeof trace !== 'object' || trace === null) return '';
    const url = (trace as Record<string, unknown>)[key];
    return typeof url === 'string' ? url : '';
  }
}
