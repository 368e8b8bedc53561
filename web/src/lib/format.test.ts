import { describe, expect, test } from 'vitest';
import { humanise, kindLabel, plural, relTime, shortVersion, size, statusOf } from './format';

describe('size', () => {
  test.each([
    [null, '—'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [10 * 1024, '10 KiB'],
    [10_485_760, '10 MiB'],
    [12.4 * 1024 ** 2, '12 MiB'],
    [3 * 1024 ** 5, '3.0 PiB'],
    [2048 * 1024 ** 5, '2048 PiB'],
  ])('%s bytes reads %s', (bytes, want) => {
    expect(size(bytes)).toBe(want);
  });
});

describe('relTime', () => {
  const now = Date.parse('2026-06-15T12:00:00Z');
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  test.each([
    [undefined, 'never'],
    ['not a time', 'not a time'],
    [ago(-5), 'just now'],
    [ago(0), '0s ago'],
    [ago(59), '59s ago'],
    [ago(90), '1 min ago'],
    [ago(3599), '59 min ago'],
    [ago(3600), '1 h ago'],
    [ago(36 * 3600), '1 d ago'],
    [ago(29 * 86400), '29 d ago'],
  ])('%s reads %s', (at, want) => {
    expect(relTime(at, now)).toBe(want);
  });
  test('31 days ago reads as the local date', () => {
    expect(relTime(ago(31 * 86400), now)).toBe(new Date(now - 31 * 86400_000).toLocaleDateString());
  });
});

describe('labels', () => {
  test.each([
    ['active', 'ok', 'Active'],
    ['rolled_back', 'warn', 'Rolled back'],
    ['halted', 'bad', 'Halted'],
    ['in_progress', 'busy', 'In progress'],
    ['self_host', 'neutral', 'Self-hosted'],
    ['some_new-state', 'neutral', 'Some new state'],
    ['__', 'neutral', '__'],
    ['constructor', 'neutral', 'Constructor'],
  ])('%s is %s "%s"', (value, tone, label) => {
    expect(statusOf(value)).toEqual([tone, label]);
  });
  test('humanise collapses runs and trims', () => {
    expect(humanise('_a__b-_c_')).toBe('A b c');
  });
  test('short versions keep the last part only past one hyphen', () => {
    expect(shortVersion('1.4.0-42-gabc123')).toBe('gabc123');
    expect(shortVersion('1.4.0-rc1')).toBe('1.4.0-rc1');
    expect(shortVersion('1.4.0')).toBe('1.4.0');
  });
  test('kinds and counts', () => {
    expect([kindLabel('preview'), kindLabel('snapshot'), kindLabel('tenant')]).toEqual([
      'Preview',
      'Backup instance',
      'Deployment',
    ]);
    expect([plural(1, 'host'), plural(2, 'host'), plural(0, 'unit')]).toEqual([
      '1 host',
      '2 hosts',
      '0 units',
    ]);
  });
});
