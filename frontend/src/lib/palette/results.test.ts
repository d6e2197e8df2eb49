import { describe, expect, it } from 'vitest';
import { buildResults, splitPageLabel, modKey } from './results';
import type { PageMentionItem } from '../commands/types';

const trails = [
  { id: 'a', name: 'home', mode: 'discrete', parent_id: null },
  { id: 'b', name: 'garden', mode: 'discrete', parent_id: 'a' },
  { id: 'c', name: 'beds', mode: 'discrete', parent_id: 'b' },
  { id: 'd', name: 'roses', mode: 'continuous', parent_id: 'c' },
  { id: 'e', name: 'letters', mode: 'continuous', parent_id: null },
];
const pg = (page_id: string, lineage_id: string | null, w: string | null, lineage_mode: string | null = null): PageMentionItem => ({
  page_id,
  date: '2025-02-03',
  page_number: 1,
  what_matters_now: w,
  lineage_id,
  lineage_mode,
});

describe('palette results', () => {
  it('splits a found page into context and title by its trail', () => {
    // [page, context, title]
    const CASES: [PageMentionItem, string | null, string][] = [
      [pg('1', null, ' plan '), '2025-02-03', 'plan'],
      [pg('2', null, ''), null, '2025-02-03'],
      [pg('3', 'gone', 'x'), '2025-02-03', 'x'],
      [pg('4', 'c', 'dig'), 'home › garden › beds', 'dig'],
      [pg('5', 'c', null), 'home › garden › beds', '2025-02-03'],
      [pg('6', 'd', 'w', 'continuous'), 'home › … › beds', 'roses'],
      [pg('7', 'e', 'w', 'continuous'), null, 'letters'],
    ];
    for (const [p, context, title] of CASES) expect(splitPageLabel(p, trails), p.page_id).toEqual({ context, title });
  });

  it('offers actions for two letters or more, copy link first, and each page once', () => {
    const trail = { id: 'b', name: 'garden' };
    const pages = [pg('1', null, 'recipe'), pg('1', null, 'recipe'), pg('2', null, 'rent')];
    const labels = (q: string, ctx = { currentTrail: trail as typeof trail | null, canCopyLink: true }) =>
      buildResults(q, pages, trails, ctx).map((r) => (r.kind === 'action' ? r.label : r.pageId));
    // [query, context, rows]
    const CASES: [string, Parameters<typeof labels>[1], string[]][] = [
      ['r', undefined, ['1', '2']],
      ['re', undefined, ['rename trail “garden”…', '1', '2']],
      [' TR ', undefined, ['rename trail “garden”…', 'delete trail “garden”…', '1', '2']],
      ['co', undefined, ['copy link to this page', '1', '2']],
      ['re', { currentTrail: null, canCopyLink: true }, ['1', '2']],
      ['li', { currentTrail: trail, canCopyLink: false }, ['1', '2']],
    ];
    for (const [q, ctx, rows] of CASES) expect(labels(q, ctx), q).toEqual(rows);
  });

  it('names the platform modifier', () => {
    expect(modKey({ platform: 'MacIntel' })).toBe('⌘');
    expect(modKey({ platform: '', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X)' })).toBe('⌘');
    expect(modKey({ platform: 'Linux x86_64', userAgent: 'X11' })).toBe('ctrl');
  });
});
