import { describe, expect, it } from 'vitest';
import { neighbour, ordinalOf, slideToward, sortFocusList, type FocusEntry } from './pageViewState.svelte';

const entry = (id: string, created_at: string): FocusEntry => ({
  id, date: '2026-03-01', page_number: 1, what_matters_now: null, is_open: true, lineage_id: null, created_at, isContinuousCanonical: false,
});
const list = [entry('a', '2026-03-01T08:00:00Z'), entry('b', '2026-03-01T09:00:00Z'), entry('c', '2026-03-01T10:00:00Z')];

describe('page view decisions', () => {
  it.each([
    ['a', 'prev', null],
    ['a', 'next', 'b'],
    ['c', 'next', null],
    ['c', 'prev', 'b'],
    ['x', 'next', null],
  ] as const)('the neighbour of %s going %s is %s', (id, dir, want) => {
    expect(neighbour(list, id, dir)?.id ?? null).toBe(want);
  });

  it.each([
    [{ id: 'b', page_number: 7 }, 2],
    [{ id: 'x', page_number: 7 }, 7],
    [{ id: 'x', page_number: 0 }, 1],
    [null, 1],
  ])('the ordinal of %o is %i', (page, want) => {
    expect(ordinalOf(list, page)).toBe(want);
  });

  it('slides forward to a later entry and back to an earlier one', () => {
    expect([slideToward(list, 'b', 'c'), slideToward(list, 'b', 'a'), slideToward(list, 'b', 'b')]).toEqual([1, -1, 1]);
  });

  it('orders by visit stamp, else by creation time, an unreadable time first', () => {
    const odd = entry('z', 'not a time');
    const sorted = sortFocusList([list[2], odd, list[0], list[1]], new Map([['a', Date.parse('2026-03-01T11:00:00Z')]]));
    expect(sorted.map((e) => e.id)).toEqual(['z', 'b', 'c', 'a']);
  });
});
