import { describe, expect, it } from 'vitest';
import { speedText } from './speed';

const KiB = 1024;

describe('speedText', () => {
  it.each([
    { bytes: 1024 * KiB, seconds: 2, text: '512.00 KB/s' },
    { bytes: 1000 * KiB, seconds: 1, text: '1000.00 KB/s' },
    { bytes: 1000.01 * KiB, seconds: 1, text: '0.98 MB/s' },
    { bytes: 30 * KiB * KiB, seconds: 3, text: '10.00 MB/s' },
    { bytes: 0, seconds: 5, text: '0.00 KB/s' },
    { bytes: 1500, seconds: 1.5, text: '0.98 KB/s' },
    { bytes: 4096, seconds: 0, text: '0.00 KB/s' },
  ])('$bytes bytes in $seconds s reads $text', ({ bytes, seconds, text }) => {
    expect(speedText(bytes, seconds)).toBe(text);
  });
});
