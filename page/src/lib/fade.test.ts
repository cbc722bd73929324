import { describe, expect, it } from 'vitest';
import { ease, steppedEase } from './fade';

// The stops of a linear() function: [value, from percent, to percent].
function stops(easing: string): number[][] {
  const inner = /^linear\((.*)\)$/.exec(easing)?.[1];
  if (!inner) throw new Error(`not a linear() function: ${easing}`);
  return inner.split(', ').map((stop) => stop.split(' ').map((part) => Number.parseFloat(part)));
}

describe('ease', () => {
  // cubic-bezier(0.25, 0.1, 0.25, 1), solved for these times by Newton's method.
  it.each([
    [0, 0],
    [0.25, 0.4085],
    [0.5, 0.8024],
    [0.75, 0.9605],
    [1, 1],
  ])('at %f is %f', (x, y) => {
    expect(ease(x)).toBeCloseTo(y, 3);
  });
});

describe('steppedEase', () => {
  it('holds ease at each of 24 instants a second, then ends at 1', () => {
    const all = stops(steppedEase(1500, 24));
    expect(all).toHaveLength(37);
    all.slice(0, 36).forEach(([value, from, to], i) => {
      expect(from).toBeCloseTo((i / 36) * 100, 2);
      expect(to).toBeCloseTo(((i + 1) / 36) * 100, 2);
      expect(value).toBeCloseTo(ease(i / 36), 4);
    });
    expect(all[0][0]).toBe(0);
    expect(all[36]).toEqual([1, 100]);
  });

  it('never goes back, and each step is a small part of the whole fade', () => {
    const values = stops(steppedEase(1500, 24)).map(([value]) => value);
    values.slice(1).forEach((value, i) => {
      expect(value).toBeGreaterThanOrEqual(values[i]);
      expect(value - values[i]).toBeLessThan(0.07);
    });
  });

  it('has at least one step for a transition shorter than a frame', () => {
    expect(stops(steppedEase(10, 24))).toEqual([
      [0, 0, 100],
      [1, 100],
    ]);
  });
});
