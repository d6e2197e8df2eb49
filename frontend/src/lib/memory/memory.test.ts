import { describe, expect, it } from 'vitest';
import type { Lineage, PageSummary, SharedObject } from '../commands/types';
import type { DocNode } from '../doc/types';
import { fileSrc } from '../host/app';
import { UNTRAILED, countLine, dateKeeps, freshFilters, pagesShown, pills, pinsShown, sidebarRows, summaryCounts, type DateFilter, type Filters } from './filters';
import { dayGroupLabel, shortDay } from './dates';
import { localImagesInHtml, localImagesOnly } from './images';
import { WindowedList } from './pool';
import { cardSnippet, previewLine, trailMapDays } from './trailmap';

const TODAY = '2026-03-15';
const trail = (id: string, parent: string | null = null, name = id): Lineage => ({ id, name, parent_id: parent, mode: 'discrete', created_at: '' });
const TRAILS = [trail('a'), trail('a1', 'a'), trail('a1x', 'a1'), trail('b')];
const page = (id: string, date: string, over: Partial<PageSummary> = {}): PageSummary => ({
  id,
  date,
  page_number: 1,
  preview_lines: [],
  what_matters_now: null,
  what_shifted_complete: false,
  is_open: true,
  parent_id: null,
  line_count: 0,
  created_at: date,
  lineage_id: null,
  pin_count: 0,
  updated_at: date,
  ...over,
});
const pin = (id: string, over: Partial<SharedObject> = {}): SharedObject => ({
  id,
  lineage_id: null,
  source_page_id: null,
  source_page_lineage_id: null,
  object_type: 'note',
  title: id,
  content: `text of ${id}`,
  status: 'open',
  position: 0,
  auto_insert: false,
  diverged: false,
  created_at: `${TODAY}T10:00:00Z`,
  updated_at: `${TODAY}T10:00:00Z`,
  ...over,
});
const f = (over: Partial<Filters> = {}): Filters => ({ ...freshFilters(), ...over });

describe('date filters', () => {
  it.each<[DateFilter | null, string, boolean]>([
    [{ kind: 'today' }, TODAY, true],
    [{ kind: 'today' }, '2026-03-14', false],
    [{ kind: 'thisWeek' }, '2026-03-09', true],
    [{ kind: 'thisWeek' }, '2026-03-08', false],
    [{ kind: 'thisMonth' }, '2026-02-14', true],
    [{ kind: 'thisMonth' }, '2026-02-13', false],
    [{ kind: 'thisMonth' }, '2026-03-16', false],
    [{ kind: 'specific', date: '2025-01-01' }, '2025-01-01', true],
    [{ kind: 'range', from: '2025-12-30', to: '2026-01-02' }, '2026-01-02', true],
    [{ kind: 'range', from: '2025-12-30', to: '2026-01-02' }, '2026-01-03', false],
    [{ kind: 'all' }, '1999-01-01', true],
    [null, '1999-01-01', true],
  ])('%j keeps %s: %s', (d, date, keeps) => expect(dateKeeps(d, date, TODAY)).toBe(keeps));
});

describe('pages shown', () => {
  const pool = [
    page('new', TODAY, { lineage_id: 'a1x', pin_count: 2 }),
    page('mid', '2026-03-01', { lineage_id: 'b' }),
    page('old', '2025-06-01', { lineage_id: 'a' }),
    page('loose', '2025-05-01'),
  ];
  const run = (filters: Filters, results: PageSummary[] | null = null, dayPages: PageSummary[] = []) =>
    pagesShown({ pool, dayPages, results, trails: TRAILS, filters, today: TODAY });
  const ids = (r: { shown: PageSummary[] }) => r.shown.map((p) => p.id);

  it.each<[string, Filters, PageSummary[] | null, string[], number]>([
    ['a fresh view shows this month', f(), null, ['new', 'mid'], 4],
    ['a parent trail takes in its descendants', f({ choice: 'a', date: null }), null, ['new', 'old'], 2],
    ['untrailed keeps pages without a trail', f({ choice: UNTRAILED, date: null }), null, ['loose'], 1],
    ['pinned only', f({ pinnedOnly: true, date: null }), null, ['new'], 4],
    // the first "this month" is the view's own: a search looks at every date
    ['a search ignores the initial month', f({ query: 'x' }), [page('old', '2025-06-01'), page('gone', '2024-01-01')], ['old', 'gone'], 2],
    ['a chosen filter limits the search', f({ query: 'x', dateChosen: true }), [page('old', '2025-06-01'), page('new', TODAY)], ['new'], 2],
  ])('%s', (_, filters, results, want, total) => {
    const r = run(filters, results);
    expect(ids(r)).toEqual(want);
    expect(r.total).toBe(total);
  });

  it('search results take the pool summary of the same page, sorted newest first', () => {
    const r = run(f({ query: 'x', choice: 'a', dateChosen: true, date: null }), [page('old', '2025-06-01'), page('new', TODAY)]);
    // the hits carry no trail: the pool's summaries put them on theirs
    expect(ids(r)).toEqual(['new', 'old']);
  });

  it('a specific day adds that day’s pages missing from the pool', () => {
    const r = run(f({ date: { kind: 'specific', date: TODAY }, dateChosen: true }), null, [page('new', TODAY), page('second', TODAY)]);
    expect(ids(r)).toEqual(['new', 'second']);
  });
});

describe('pins shown', () => {
  const trailPins = [pin('p-a1', { lineage_id: 'a1' }), pin('p-b', { lineage_id: 'b', created_at: '2025-01-01T00:00:00Z' })];
  const loosePins = [pin('p-loose'), pin('p-a1')];
  it.each<[string, Filters, string[], number]>([
    ['each pin once, this month', f(), ['p-a1', 'p-loose'], 3],
    ['scoped to the trail and below', f({ choice: 'a', date: null }), ['p-a1'], 1],
    ['a query reaches every date', f({ query: 'of p-b' }), ['p-b'], 1],
  ])('%s', (_, filters, want, total) => {
    const r = pinsShown({ trailPins, loosePins, trails: TRAILS, filters, today: TODAY });
    expect(r.shown.map((p) => p.id)).toEqual(want);
    expect(r.total).toBe(total);
  });
});

describe('count line and pills', () => {
  const month = pills('pages', f({ pinnedOnly: true }), TRAILS, false);
  it.each<[string, Parameters<typeof countLine>[0], string]>([
    ['nothing hidden', { tab: 'pages', shown: 1, total: 1, pills: [] }, '1 page'],
    ['pins', { tab: 'pins', shown: 3, total: 3, pills: month }, '3 pins'],
    ['hidden by two pills', { tab: 'pages', shown: 4, total: 10, pills: month }, '4 of 10 pages · 6 hidden by "this month" and "pinned only"'],
    [
      'a long trail beyond the pages read so far',
      { tab: 'pages', shown: 100, total: 100, pills: [], poolSize: 100, poolComplete: false, choice: 'a', trailPages: 340 },
      '100 pages from the newest 100 · 340 on this trail',
    ],
    [
      'the whole pool read: no remark',
      { tab: 'pages', shown: 100, total: 100, pills: [], poolSize: 300, poolComplete: true, choice: 'a', trailPages: 340 },
      '100 pages',
    ],
  ])('%s', (_, c, want) => expect(countLine(c)).toBe(want));

  it('labels the trail, a range and the sort; the trail map has no sort pill', () => {
    const filters = f({ choice: 'a1', sort: 'updated_at', date: { kind: 'range', from: '2026-02-03', to: '2026-03-01' }, dateChosen: true });
    expect(pills('pages', filters, TRAILS, false).map((p) => p.label)).toEqual(['a1', '3 feb – 1 mar', 'recently edited']);
    expect(pills('trailmap', filters, TRAILS, false).map((p) => p.key)).toEqual(['trail', 'date']);
  });
});

describe('trails sidebar', () => {
  it('hides what is under a collapsed trail; the finder keeps ancestors and opens all', () => {
    const ids = (finder: string, collapsed: string[]) => sidebarRows(TRAILS, [['a1x', 3]], [], finder, new Set(collapsed)).map((r) => `${r.trail.id}:${r.depth}:${r.pages}`);
    expect(ids('', ['a1'])).toEqual(['a:0:0', 'a1:1:0', 'b:0:0']);
    expect(ids('x', ['a1'])).toEqual(['a:0:0', 'a1:1:0', 'a1x:2:3']);
  });

  it('counts untrailed pages only when every page is read', () => {
    const pool = [page('1', TODAY), page('2', TODAY, { lineage_id: 'a' })];
    expect(summaryCounts(pool, true, [['a', 5]], [[null, 2], ['a', 1]])).toEqual({ all: { pages: 6, pins: 3 }, untrailed: { pages: 1, pins: 2 } });
    expect(summaryCounts(pool, false, [['a', 5]], []).all.pages).toBeNull();
  });
});

describe('card texts', () => {
  const docOf = (...content: DocNode[]) => JSON.stringify({ type: 'doc', content });
  const para = (text: string, attrs?: Record<string, unknown>): DocNode => ({ type: 'paragraph', ...(attrs ? { attrs } : {}), content: [{ type: 'text', text }] });
  it.each<[string, Partial<PageSummary>, string | null]>([
    ['the first non-blank preview line', { preview_lines: ['  ', 'two'] }, 'two'],
    ['not when it repeats the focus', { preview_lines: ['same'], what_matters_now: 'same' }, null],
    ['else the first plain block, past day markers and pinned blocks', { content_json: docOf({ type: 'dayMarker', attrs: { date: TODAY } }, para('kept', { pinId: 'p1' }), para('  the   words ')) }, 'the words'],
    ['cut past 160', { preview_lines: [`${'a'.repeat(158)} bcd`] }, `${'a'.repeat(158)}…`],
    ['nothing at all', { content_json: '{bad' }, null],
  ])('%s', (_, over, want) => expect(previewLine(page('x', TODAY, over))).toBe(want));

  it('cuts the search snippet 60 characters either side', () => {
    const text = `${'x'.repeat(70)}Harbour${'y'.repeat(10)}`;
    expect(cardSnippet(text, ' harbour ')).toEqual({ before: `…${'x'.repeat(60)}`, match: 'Harbour', after: 'y'.repeat(10) });
    expect(cardSnippet('short', 'none')).toBeNull();
  });
});

describe('trail map', () => {
  const pages = [page('p1', TODAY, { lineage_id: 'a1', what_matters_now: ' focus ' }), page('p2', TODAY), page('p3', TODAY, { lineage_id: 'b' }), page('p4', TODAY, { lineage_id: 'b' })];
  const pins = [pin('on-p1', { lineage_id: 'a1', source_page_id: 'p1' }), pin('elsewhere', { lineage_id: 'a1', source_page_id: 'not-shown', created_at: '2025-01-02T08:00:00Z' })];

  it('groups a day by trail (more pages first, untrailed last) and puts a stray pin on its creation day', () => {
    const days = trailMapDays(pages, pins, TRAILS, null);
    expect(days.map((d) => d.date)).toEqual([TODAY, '2025-01-02']);
    expect(days[0].groups.map((g) => [g.trailId, g.entries.map((e) => e.crumb)])).toEqual([
      ['b', ['b', 'b']],
      ['a1', ['a › a1']],
      [UNTRAILED, ['untrailed']],
    ]);
    const first = days[0].groups[1].entries[0];
    expect(first.kind === 'page' && [first.title, first.pins.map((p) => p.pin.id)]).toEqual(['focus', ['on-p1']]);
    expect(days[1].groups[0].entries[0].kind).toBe('loose');
  });

  it('with a trail chosen: no crumb for its own entries, the name alone for a sub-trail’s', () => {
    const crumbs = (id: string) => trailMapDays([page('x', TODAY, { lineage_id: id })], [], TRAILS, 'a')[0].groups[0].entries[0].crumb;
    expect([crumbs('a'), crumbs('a1x')]).toEqual([null, 'a1x']);
  });
});

describe('windowed list', () => {
  const rows = Array.from({ length: 250 }, (_, i) => ({ id: `r${i}` }));
  const source = () => {
    const calls: [number, number][] = [];
    const fetch = async (offset: number, limit: number) => {
      calls.push([offset, limit]);
      return rows.slice(offset, offset + limit);
    };
    return { calls, list: new WindowedList(fetch, 100) };
  };

  it('reads on past the first window until a short one, and reloads as much as it holds', async () => {
    const { calls, list } = source();
    await list.reload(false);
    await Promise.all([list.more(), list.more()]); // one request for both
    const s = await list.more();
    expect([s.items.length, s.complete, s.items[249].id]).toEqual([250, true, 'r249']);
    await list.more();
    await list.reload(true);
    expect(calls).toEqual([[0, 100], [100, 100], [200, 100], [0, 300]]);
  });

  it('keeps the old list when a read fails and drops a window that a restart overtook', async () => {
    let fail = false;
    let release: () => void = () => {};
    const list = new WindowedList(async (o: number, l: number) => {
      if (fail) throw 'gone';
      if (o === 100) await new Promise<void>((r) => (release = r));
      return rows.slice(o, o + l);
    }, 100);
    await list.reload(false);
    const slow = list.more();
    await list.reload(false);
    release();
    await slow;
    expect(list.items.length).toBe(100);
    fail = true;
    await expect(list.reload(true)).rejects.toBe('gone');
    expect(list.items.length).toBe(100);
  });
});

describe('images in previews', () => {
  const local = fileSrc('/data/images/a.png');
  it.each([
    ['https://tracker.example/pixel.png', null],
    ['file:///etc/passwd', null],
    [local, local],
  ])('a stored source %s is drawn as %s', (src, want) => {
    const d = localImagesOnly({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'localImage', attrs: { src } }] }] });
    expect(d.content![0].content![0].attrs!.src).toBe(want);
    const html = localImagesInHtml(`<p><img src="${src}" alt="a"></p>`);
    expect(html.includes('src=')).toBe(want !== null);
  });
});

describe('dates', () => {
  it.each([
    ['2026-02-03', '3 feb', 'tue · 3 feb'],
    ['2025-12-31', '31 dec', 'wed · 31 dec 2025'],
  ])('%s', (d, short, group) => {
    expect(shortDay(d)).toBe(short);
    expect(dayGroupLabel(d, TODAY)).toBe(group);
  });
});
