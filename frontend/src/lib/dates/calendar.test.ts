import { describe, expect, it } from 'vitest';
import { monthGrid, canShowNextMonth, isChoosable, shortDate, dayLabel, stepMonth } from './calendar';

describe('the calendar rule', () => {
  it('lays a month out under Sunday-first heads', () => {
    // [year, month (0-based), blanks before the 1st, days]
    const CASES: [number, number, number, number][] = [
      [2025, 1, 6, 28], // 1 feb 2025 is a Saturday
      [2024, 1, 4, 29], // leap February starts on a Thursday
      [2026, 2, 0, 31], // 1 mar 2026 is a Sunday
    ];
    for (const [y, m, blanks, n] of CASES) {
      const g = monthGrid(y, m);
      expect([g.blanks, g.days.length, g.days[0], g.days[n - 1].slice(8)]).toEqual([blanks, n, `${y}-${String(m + 1).padStart(2, '0')}-01`, String(n)]);
    }
    expect(monthGrid(2025, 11).title).toBe('december 2025');
    expect(stepMonth(2025, 0, -1)).toEqual([2024, 11]);
    expect(stepMonth(2025, 11, 1)).toEqual([2026, 0]);
  });

  it('writes one short form, day before month', () => {
    const now = new Date(2025, 1, 10, 9);
    const CASES: [string, string][] = [
      ['2025-02-10', 'today'],
      ['2025-02-09', 'yesterday'],
      ['2025-02-03', '3 feb'],
      ['2024-12-31', '31 dec'],
      ['2025-02-30', '2025-02-30'],
      ['later', 'later'],
    ];
    for (const [d, want] of CASES) expect(dayLabel(d, now), d).toBe(want);
    expect(shortDate('2025-02-03', true)).toBe('3 feb 2025');
  });

  it('stops at the present month and at the days outside the writing', () => {
    const now = new Date(2025, 1, 10, 9);
    expect(canShowNextMonth(2025, 1, now)).toBe(false);
    expect(canShowNextMonth(2025, 0, now)).toBe(true);
    // [day, earliest, choosable]
    const CASES: [string, string | null, boolean][] = [
      ['2025-02-10', null, true],
      ['2025-02-11', null, false],
      ['2025-02-09', null, false],
      ['2025-01-05', '2025-01-05', true],
      ['2025-01-04', '2025-01-05', false],
    ];
    for (const [d, earliest, ok] of CASES) expect(isChoosable(d, earliest, now), d).toBe(ok);
  });
});
