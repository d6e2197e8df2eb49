import { describe, expect, it } from 'vitest';
import { cutName, insertGroups, trailSheet, type TrailSheetInput } from './sheets';
import type { Lineage } from '../commands/types';

const trail = (id: string, name: string, parent: string | null = null, mode = 'discrete'): Lineage => ({ id, name, parent_id: parent, mode, created_at: '' });

describe('insert sheet', () => {
  it('groups in section order, paragraph first, marks and marker removal left out', () => {
    const groups = insertGroups('');
    expect(groups.map((g) => g.section)).toEqual(['structure', 'lists', 'inline & code', 'velbrin blocks']);
    expect(groups[0].items[0]).toMatchObject({ title: 'paragraph', description: 'a plain line' });
    const titles = groups.flatMap((g) => g.items.map((i) => i.title));
    for (const gone of ['strikethrough', 'code', 'text']) expect(titles).not.toContain(gone);
    expect(titles).toContain('code block');
  });

  it.each([
    ['TABLE', ['table']],
    // the description matches too
    ['checkbox', ['task']],
    ['plain line', ['paragraph']],
    ['nothing like this', []],
  ])('query %s', (q, want) => {
    expect(insertGroups(q).flatMap((g) => g.items.map((i) => i.title))).toEqual(want);
  });

  it('an item without a known section lands in the last group', () => {
    const groups = insertGroups('', [{ title: 'odd', description: '', section: 'elsewhere' }]);
    expect(groups.at(-1)).toEqual({ section: 'velbrin blocks', items: [{ title: 'odd', description: '', section: 'elsewhere' }] });
  });
});

describe('trail sheet', () => {
  const trails = [trail('b', 'book'), trail('c', 'chapter one', 'b'), trail('l', 'log', null, 'continuous'), trail('e', 'empty doc', null, 'continuous')];
  const base: TrailSheetInput = { trails, currentId: null, query: '', nesting: null, pageEmpty: false, pageCounts: new Map([['b', 2], ['l', 1]]), pinCounts: new Map([['b', 1]]) };
  const kinds = (i: Partial<TrailSheetInput>) => trailSheet({ ...base, ...i }).rows.map((r) => `${r.kind}:${r.label}`);

  it('with nothing typed: a note and every trail in tree order with counts and details', () => {
    const s = trailSheet({ ...base, currentId: 'c' });
    expect(s.note).toBe('type to find a trail, or a new name and return to start one.');
    expect(s.rows.map((r) => r.label)).toEqual(['no trail', 'manage “chapter one”', 'book', 'chapter one', 'log', 'empty doc']);
    const byLabel = Object.fromEntries(s.rows.filter((r) => r.kind === 'trail').map((r) => [r.label, r]));
    expect(byLabel['book']).toMatchObject({ value: '2 pages · 1 pin', detail: '', action: 'put' });
    expect(byLabel['chapter one']).toMatchObject({ value: '0 pages · 0 pins', detail: 'this page · book', action: null });
    // a living trail with its document opens it; one without cannot be chosen
    expect(byLabel['log']).toMatchObject({ detail: 'living doc', action: 'open', value: '1 page · 0 pins' });
    expect(byLabel['empty doc'].action).toBeNull();
    expect(s.enter).toBeNull();
  });

  it.each<[string, Partial<TrailSheetInput>, string[], string | null]>([
    ['a new name on a page with writing', { query: 'garden' }, ['start:start the trail “garden”', 'start-inside:start it inside a trail…'], 'start'],
    ['a new name on an empty page', { query: 'garden', pageEmpty: true }, ['start:start the trail “garden”', 'start-living:start “garden” as a living doc', 'start-inside:start it inside a trail…'], 'start'],
    ['a new name with no trails yet', { query: 'garden', trails: [] }, ['start:start the trail “garden”'], 'start'],
    // other capitals: no start row, and Enter takes that trail
    ['an existing name in other capitals', { query: 'BOOK' }, ['trail:book'], 'trail:book'],
    ['part of a name', { query: 'chap' }, ['start:start the trail “chap”', 'start-inside:start it inside a trail…', 'trail:chapter one'], 'start'],
    // the current trail's own name: nothing to do on Enter
    ['the current trail by name', { query: 'Chapter One', currentId: 'c' }, ['none:no trail', 'manage:manage “chapter one”', 'trail:chapter one'], null],
  ])('%s', (_label, input, rows, enter) => {
    const s = trailSheet({ ...base, ...input });
    expect(s.rows.map((r) => `${r.kind}:${r.kind === 'trail' ? r.label : r.label}`)).toEqual(rows);
    expect(s.note).toBeNull();
    expect(s.enter ? (s.enter.kind === 'trail' ? `trail:${s.enter.label}` : s.enter.kind) : null).toBe(enter);
  });

  it('nesting a new name offers the top level, then every trail with its ancestors', () => {
    const s = trailSheet({ ...base, nesting: 'verses' });
    expect(s.eyebrow).toBe('put it inside');
    expect(s.note).toBe('choose the trail “verses” goes inside.');
    expect(kinds({ nesting: 'verses' })).toEqual(['start-top:start “verses” at the top level', 'nest-into:book', 'nest-into:chapter one', 'nest-into:log', 'nest-into:empty doc']);
    expect(s.rows[2]).toMatchObject({ detail: 'book' });
  });

  it('cuts long names to 36 characters with "…", counting characters not code units', () => {
    const long = 'a'.repeat(40);
    expect(cutName(long)).toBe(`${'a'.repeat(35)}…`);
    expect([...cutName('🌱'.repeat(40))].length).toBe(36);
    expect(cutName('a'.repeat(36))).toBe('a'.repeat(36));
    expect(kinds({ trails: [trail('x', long)] })).toEqual([`trail:${'a'.repeat(35)}…`]);
  });
});
