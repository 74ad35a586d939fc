import { describe, expect, it } from 'vitest';
import { formatEta, formatRate, formatSize, formatSpeed, jobColour } from '../../src/lib/state/format';

describe('formatters', () => {
  it.each([
    [0, ''],
    [-5, ''],
    [512, '512 B/s'],
    [1023, '1023 B/s'],
    [1024, '1.0 KB/s'],
    [1536, '1.5 KB/s'],
    [3145728, '3.0 MB/s'],
    [100.6, '101 B/s'],
  ])('formatSpeed(%s) = %j', (v, want) => expect(formatSpeed(v)).toBe(want));

  it.each([
    [0, ''],
    [-1, ''],
    [Infinity, ''],
    [NaN, ''],
    [42.7, '42s'],
    [59.9, '59s'],
    [60, '1m 00s'],
    [125, '2m 05s'],
    [3725, '62m 05s'],
  ])('formatEta(%s) = %j', (v, want) => expect(formatEta(v)).toBe(want));

  it.each([
    [0, '0 B/s'],
    [1023.5, '1023.5 B/s'],
    [1024, '1.0 KB/s'],
    [1048576, '1.0 MB/s'],
    [1073741824, '1.0 GB/s'],
  ])('status bar rate(%s) = %j', (v, want) => expect(formatRate(v)).toBe(want));

  it.each([
    [0, ''],
    [512, '0.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [15728640, '15.0 MB'],
  ])('status bar size(%s) = %j', (v, want) => expect(formatSize(v)).toBe(want));

  it.each([
    ['WAR', '#c0392b'],
    ['RUN', '#00bcd4'],
    ['XXX', '#6b7280'],
    ['toString', '#6b7280'],
    [undefined, '#6b7280'],
  ])('job colour of %s', (job, want) => expect(jobColour(job)).toBe(want));
});
