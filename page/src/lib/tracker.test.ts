import { afterEach, describe, expect, it, vi } from 'vitest';
import { Tracker, type TrackedState } from './tracker';

const trace = {
  download: 'https://t.example.com/loading.html',
  install: 'https://t.example.com/installing.html',
  success: 'https://t.example.com/success.html',
  error: 'https://t.example.com/error.html?from=mac',
};

function tracker(traceValue: unknown, post = vi.fn((_url: string) => Promise.resolve(null))) {
  let now = 1000;
  const instance = new Tracker(() => traceValue, post, () => now++);
  return { instance, post, posted: () => post.mock.calls.map(([url]) => url) };
}

afterEach(() => vi.restoreAllMocks());

describe('Tracker', () => {
  it('posts each state to its tracking page with the state and a cache breaker', () => {
    const { instance, posted } = tracker(trace);
    for (const state of ['Parsing', 'Downloading', 'Installing', 'success', 'error'] as TrackedState[]) instance.report(state);
    expect(posted()).toEqual([
      'https://t.example.com/loading.html?state=Downloading&nocache=1000',
      'https://t.example.com/installing.html?state=Installing&nocache=1001',
      'https://t.example.com/success.html?state=success&nocache=1002',
      'https://t.example.com/error.html?from=mac?state=error&nocache=1003',
    ]);
  });

  it('never posts the same state twice in a row', () => {
    const { instance, posted } = tracker(trace);
    for (const state of ['Downloading', 'Downloading', 'Installing', 'Downloading', 'error', 'error'] as TrackedState[]) {
      instance.report(state);
    }
    expect(posted().map((url) => /[?&]state=([^&]+)/.exec(url)?.[1])).toEqual(['Downloading', 'Installing', 'Downloading', 'error']);
  });

  it('counts an unposted Parsing as the last state', () => {
    const { instance, posted } = tracker(trace);
    instance.report('error');
    instance.report('Parsing');
    instance.report('error');
    expect(posted()).toHaveLength(2);
    expect(instance.lastState).toBe('error');
  });

  it('posts every state, Parsing too, to the TRACE_URL override', () => {
    const { instance, posted } = tracker(trace);
    instance.override = 'http://127.0.0.1:9/trace';
    for (const state of ['Parsing', 'Downloading', 'success'] as TrackedState[]) instance.report(state);
    expect(posted()).toEqual([
      'http://127.0.0.1:9/trace?state=Parsing&nocache=1000',
      'http://127.0.0.1:9/trace?state=Downloading&nocache=1001',
      'http://127.0.0.1:9/trace?state=success&nocache=1002',
    ]);
  });

  it('posts nothing without a tracking page for the state', () => {
    for (const traceValue of [undefined, null, 'https://t.example.com', { install: 42 }]) {
      const { instance, posted } = tracker(traceValue);
      instance.report('Installing');
      expect(posted()).toEqual([]);
    }
  });

  it('logs a failed post and goes on', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { instance, post } = tracker(trace, vi.fn(() => Promise.reject(new Error('no tracker window'))));
    instance.report('Downloading');
    instance.report('Installing');
    await Promise.resolve();
    await Promise.resolve();
    expect(post).toHaveBeenCalledTimes(2);
    expect(errors).toHaveBeenCalledWith('can not postStateToTracker', expect.any(Error));
  });
});
