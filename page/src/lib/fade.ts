// The carousel's cross-fade drawn a fixed number of times a second instead of at the display's
// rate. Without hardware acceleration every frame of a transition costs the web process a paint
// and the window a copy of it, whatever little changed; a slow cross-fade at 24 frames a second
// looks as it does at 60, for less than half the work.

/** CSS's `ease`, cubic-bezier(0.25, 0.1, 0.25, 1), at time `x` from 0 to 1. */
export function ease(x: number): number {
  const curve = (t: number, p1: number, p2: number) => 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t;
  // The curve's x grows with t, so halving the interval finds the t of `x`.
  let low = 0;
  let high = 1;
  for (let i = 0; i < 40; i += 1) {
    const t = (low + high) / 2;
    if (curve(t, 0.25, 0.25) < x) low = t;
    else high = t;
  }
  return curve((low + high) / 2, 0.1, 1);
}

/**
 * A CSS `linear()` timing function for a transition of `durationMs`: `ease` sampled
 * `framesPerSecond` times a second, each value held until the next, so the transition's value
 * changes, and the page is drawn again, only that often.
 */
export function steppedEase(durationMs: number, framesPerSecond: number): string {
  const frames = Math.max(1, Math.round((durationMs / 1000) * framesPerSecond));
  const percent = (i: number) => `${Number(((i / frames) * 100).toFixed(3))}%`;
  const stops: string[] = [];
  for (let i = 0; i < frames; i += 1) {
    stops.push(`${Number(ease(i / frames).toFixed(4))} ${percent(i)} ${percent(i + 1)}`);
  }
  stops.push('1 100%');
  return `linear(${stops.join(', ')})`;
}
