import { describe, expect, it } from 'vitest';
import type { Lineage, SharedObject } from '../commands/types';
import { filterCount, phoneFilters, pinsByTrail, scopeRows } from './memoryModes';

const trail = (id: string, name: string, parent_id: string | null = null): Lineage => ({ id, name, parent_id, mode: 'discrete', created_at: '' });
const pin = (id: string, lineage_id: string | null): SharedObject =>
  ({ id, lineage_id, source_page_id: null, source_page_lineage_id: null, object_type: 'note', title: id, content: id, status: 'open', position: 0, auto_insert: false, diverged: false, created_at: '2025-01-01', updated_at: '' });

const trails = [trail('b', 'book'), trail('j', 'job'), trail('c', 'chapter one', 'b')];

describe('phone memory', () => {
  it('counts a date other than all, an edit-time sort and pinned only, and nothing else', () => {
    const f = phoneFilters();
    expect(filterCount(f)).toBe(0);
    expect(filterCount({ ...f, date: { kind: 'all' } })).toBe(0);
    expect(filterCount({ ...f, choice: 'b' })).toBe(0);
    expect(filterCount({ ...f, date: { kind: 'today' }, sort: 'updated_at', pinnedOnly: true })).toBe(3);
  });

  it('groups pins in tree order, then pins without a trail, then pins of a trail that is gone', () => {
    const groups = pinsByTrail([pin('1', null), pin('2', 'c'), pin('3', 'gone'), pin('4', 'b'), pin('5', 'c')], trails);
    expect(groups.map((g) => [g.label, g.pins.map((p) => p.id)])).toEqual([
      ['book', ['4']],
      ['chapter one', ['2', '5']],
      ['no trail', ['1']],
      ['a trail that is no longer listed', ['3']],
    ]);
  });

  it.each([
    ['', ['book', 'chapter one', 'job']],
    ['CHAP', ['chapter one']],
    ['zzz', []],
  ])('finds trails for "%s"', (typed, names) => expect(scopeRows(trails, typed).map((r) => r.trail.name)).toEqual(names));
});
