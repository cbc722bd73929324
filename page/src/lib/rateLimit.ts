// Lets through the first call at once, then at most one call per window; the last call of a burst
// runs when its window ends and the calls between are dropped.

export interface RateLimited<A extends unknown[]> {
  (...args: A): void;
  /** Drops a call that waits for the end of its window. */
  cancel(): void;
  /** The arguments of the call that waits for the end of its window, if one does. */
  pending(): A | undefined;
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
    lastRun = performance.now();
    run(...args);
  };

  // A monotonic clock: a wall clock set back would hold the next call for as long as the step.
  const limited = (...args: A) => {
    const since = performance.now() - lastRun;
    if (timer === undefined && since >= windowMs) {
      lastRun = performance.now();
      run(...args);
      return;
    }
    waiting = args;
    timer ??= setTimeout(flush, Math.max(0, windowMs - since));
  };
  limited.pending = () => waiting;
  limited.cancel = () => {
    clearTimeout(timer);
    timer = undefined;
    waiting = undefined;
  };
  return limited;
}
