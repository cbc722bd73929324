// Lets through the first call at once, then at most one call per window; the last call of a burst
// runs when its window ends and the calls between are dropped.

export interface RateLimited<A extends unknown[]> {
  (...args: A): void;
  /** Drops a call that waits for the end of its window. */
  cancel(): void;
}

export function rateLimit<A extends unknown[]>(run: (...args: A) => void, windowMs: number): RateLimited<A> {
  let lastRun = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let waiting: A | undefined;

  const flush = () => {
    timer = undefined;
    if (!waiting) return;
    const args = waiting;
    waiting = undefined;
    lastRun = Date.now();
    run(...args);
  };

  const limited = (...args: A) => {
    const since = Date.now() - lastRun;
    if (timer === undefined && since >= windowMs) {
      lastRun = Date.now();
      run(...args);
      return;
    }
    waiting = args;
    timer ??= setTimeout(flush, Math.max(0, windowMs - since));
  };
  limited.cancel = () => {
    clearTimeout(timer);
    timer = undefined;
    waiting = undefined;
  };
  return limited;
}
