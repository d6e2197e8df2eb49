import { describe, it, expect, vi } from 'vitest';
import { sameDayNeighbour, type AdjacentReader } from './dayPages';
import type { PageWithLines } from '../commands/types';

const on = (id: string, date: string) => ({ page: { id, date }, lines: [] }) as unknown as PageWithLines;
type Answer = PageWithLines | null | Error;

describe('the page opened after deleting the open page', () => {
  it.each<[string, Answer, Answer, string | null]>([
    ['the only page of a day, neighbours on other days', on('a', '2025-02-02'), on('b', '2025-02-04'), null],
    ['the only page of the last day written', on('a', '2025-02-02'), null, null],
    ['a later page of its day', on('p1', '2025-02-03'), on('p3', '2025-02-03'), 'p1'],
    ['the first page of its day', on('a', '2025-02-02'), on('p2', '2025-02-03'), 'p2'],
    ['a failed lookup counts as none', new Error('database is locked'), on('p2', '2025-02-03'), 'p2'],
    ['both lookups failing', new Error('x'), new Error('y'), null],
  ])('%s', async (_label, prev, next, want) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const adjacent = vi.fn<AdjacentReader>(async (_id, dir) => {
      const a = dir === 'prev' ? prev : next;
      if (a instanceof Error) throw a;
      return a;
    });
    const got = await sameDayNeighbour({ id: 'gone', date: '2025-02-03' }, adjacent);
    expect(got?.id ?? null).toBe(want);
    expect(adjacent).toHaveBeenCalledWith('gone', 'prev');
  });
});
