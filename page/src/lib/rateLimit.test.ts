import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { rateLimit } from './rateLimit';

describe('rateLimit', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000, toFake: ['setTimeout', 'clearTimeout', 'Date', 'performance'] }));
  afterEach(() => vi.useRealTimers());

  it('runs the first call at once and the last call of a burst when the window ends', () => {
    const seen: number[] = [];
    const limited = rateLimit((value: number) => seen.push(value), 150);
    for (const value of [1, 2, 3, 4]) {
      limited(value);
      vi.advanceTimersByTime(10);
    }
    expect(seen).toEqual([1]);
    vi.advanceTimersByTime(109);
    expect(seen).toEqual([1]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([1, 4]);
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([1, 4]);
  });

  it('runs a call at once again after a quiet window', () => {
    const seen: string[] = [];
    const limited = rateLimit((value: string) => seen.push(value), 150);
    limited('a');
    vi.advanceTimersByTime(150);
    limited('b');
    expect(seen).toEqual(['a', 'b']);
  });

  it('lets through at most one call per window under a steady stream', () => {
    const times: number[] = [];
    const start = Date.now();
    const limited = rateLimit(() => times.push(Date.now() - start), 150);
    for (let elapsed = 0; elapsed < 1000; elapsed += 10) {
      limited();
      vi.advanceTimersByTime(10);
    }
    vi.advanceTimersByTime(150);
    expect(times[0]).toBe(0);
    for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(150);
    expect(times.at(-1)).toBeGreaterThanOrEqual(990);
  });

  it('keeps its pace when the wall clock is set back', () => {
    const seen: number[] = [];
    const limited = rateLimit((value: number) => seen.push(value), 150);
    limited(1);
    vi.setSystemTime(Date.now() - 60_000);
    limited(2);
    vi.advanceTimersByTime(150);
    expect(seen).toEqual([1, 2]);
  });

  it('drops the waiting call when cancelled', () => {
    const seen: number[] = [];
    const limited = rateLimit((value: number) => seen.push(value), 150);
    limited(1);
    limited(2);
    limited.cancel();
    vi.advanceTimersByTime(500);
    expect(seen).toEqual([1]);
  });
});
