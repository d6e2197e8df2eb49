import { describe, it, expect } from 'vitest';
import { pressAfter, dropTarget, edgeScroll, phoneBlockActions, convertRows, mentionStrip, pageStripLabel, pinStripLabel, dayRows, collapsedHeader, type Press } from './pageTools';
import { blockActionsFor, targetsFor } from '../editor/blockConvert';
import { mentionItems, type MentionItem } from '../editor/mentionCommand';

describe('the block handle press', () => {
  it.each<[string, Press, number, number, Press]>([
    ['a still press at 349 ms', 'pending', 349, 0, 'pending'],
    ['a still press at 350 ms lifts', 'pending', 350, 9, 'lifted'],
    ['10 px of movement before the time cancels', 'pending', 200, 10, 'cancelled'],
    ['movement after the lift keeps it lifted', 'lifted', 900, 200, 'lifted'],
    ['a cancelled press never lifts', 'cancelled', 900, 0, 'cancelled'],
  ])('%s', (_l, state, ms, moved, want) => expect(pressAfter(state, ms, moved)).toBe(want));
});

describe('dropping a lifted block', () => {
  // four blocks, middles at 50, 150, 250, 350; the canvas from 0 to 400
  const mids = [50, 150, 250, 350];
  const canvas = { top: 0, bottom: 400 };
  it.each<[string, number, number, number | null]>([
    ['above the first block', 1, 20, 0],
    ['just above its own middle: its own place', 1, 120, null],
    ['just below its own middle: its own place', 1, 180, null],
    ['between the third and fourth', 1, 300, 2],
    ['below the last block', 1, 390, 3],
    ['the last block onto the top', 3, 10, 0],
    ['the pointer left the canvas above', 2, -5, null],
    ['the pointer left the canvas below', 0, 401, null],
  ])('%s', (_l, lifted, y, want) => expect(dropTarget(mids, y, lifted, canvas)).toBe(want));

  it('scrolls near the edges in proportion to the depth, at most 12 px a frame, never in the middle', () => {
    const c = { top: 100, bottom: 700 };
    expect(edgeScroll(400, c)).toBe(0);
    expect(edgeScroll(100, c)).toBe(-12);
    expect(edgeScroll(130, c)).toBe(-6);
    expect(edgeScroll(700, c)).toBe(12);
    expect(edgeScroll(2000, c)).toBe(12);
    // a short canvas: the band is half of it
    expect(edgeScroll(140, { top: 100, bottom: 180 })).toBe(0);
    expect(edgeScroll(100, { top: 100, bottom: 180 })).toBe(-12);
  });
});

describe('the block actions sheet', () => {
  const text = blockActionsFor({ isBoard: false, hasTitleSlot: false, canPin: true, isEmpty: false, canConvert: false, editable: true, canInsert: true });
  const board = blockActionsFor({ isBoard: true, hasTitleSlot: true, canPin: true, isEmpty: false, canConvert: true, editable: true, canInsert: false });
  it.each<[string, typeof text, Parameters<typeof phoneBlockActions>[1], string[]]>([
    ['a text block between others', text, { pinned: false, readonly: false, canMoveUp: true, canMoveDown: true }, ['pin', 'copy', 'move-up', 'move-down', 'delete']],
    ['the first block', text, { pinned: false, readonly: false, canMoveUp: false, canMoveDown: true }, ['pin', 'copy', 'move-down', 'delete']],
    ['a pinned board', board, { pinned: true, readonly: false, canMoveUp: true, canMoveDown: false }, ['unpin', 'copy', 'title', 'convert', 'move-up', 'delete']],
    ['a read-only page', text, { pinned: false, readonly: true, canMoveUp: true, canMoveDown: true }, ['pin', 'copy']],
    ['a pinned block on a read-only page', text, { pinned: true, readonly: true, canMoveUp: true, canMoveDown: true }, ['unpin', 'copy']],
    ['the read-only desktop menu', blockActionsFor({ isBoard: false, hasTitleSlot: false, canPin: true, isEmpty: false, canConvert: false, editable: false }), { pinned: false, readonly: true, canMoveUp: true, canMoveDown: true }, ['pin', 'copy']],
  ])('%s', (_l, desktop, o, want) => expect(phoneBlockActions(desktop, o)).toEqual(want));

  it('offers the conversions of a list, and list or heading for a plain paragraph', () => {
    const list = { type: 'list', content: [{ type: 'listItem', attrs: { marker: 'bullet' }, content: [{ type: 'paragraph' }] }] };
    expect(convertRows('list', targetsFor(list)).map((r) => r.label)).toEqual(['numbered list', 'task list', 'outline', 'q&a', 'code block', 'plain paragraphs']);
    expect(convertRows('paragraph', targetsFor({ type: 'paragraph' })).map((r) => r.label)).toEqual(['list', 'heading']);
    expect(convertRows('table', [])).toEqual([]);
  });
});

describe('the suggestion strip', () => {
  it.each([
    ['short', 'a page', pageStripLabel, 'a page'],
    ['32 characters stay', 'x'.repeat(32), pageStripLabel, 'x'.repeat(32)],
    ['33 characters keep the last 31', `a${'b'.repeat(30)}cd`, pageStripLabel, `…${'b'.repeat(29)}cd`],
    ['a short pin', 'keys', pinStripLabel, 'pin · keys'],
    ['a long pin keeps its first 31', `${'p'.repeat(31)}qq`, pinStripLabel, `pin · ${'p'.repeat(31)}…`],
  ])('%s', (_l, label, fn, want) => expect(fn(label)).toBe(want));

  it('keeps eight references and then the offers to start a trail', () => {
    const pages = Array.from({ length: 10 }, (_, i) => ({ page_id: `p${i}`, date: '2025-02-03', page_number: i + 1, lineage_id: null, what_matters_now: `page ${i}` }));
    const items = mentionItems('rope', { pages: pages as never, pins: [], trails: [] }, { id: 't1', name: 'climbing' });
    const strip = mentionStrip(items);
    expect(strip).toHaveLength(10);
    expect(strip.slice(8).map((s) => s.label)).toEqual(['new trail “rope” in climbing', 'new trail “rope”']);
    expect(strip.slice(0, 8).every((s) => (s.item as MentionItem).kind === 'ref')).toBe(true);
  });
});

describe('the days sheet', () => {
  it('lists each day of the living document once, newest first, with its first what-matters text', () => {
    expect(
      dayRows([
        { date: '2025-01-02', whatMatters: 'b' },
        { date: '2025-03-01', whatMatters: 'c' },
        { date: '2025-01-02', whatMatters: 'again' },
        { date: '', whatMatters: 'no date' },
      ]),
    ).toEqual([
      { date: '2025-03-01', whatMatters: 'c' },
      { date: '2025-01-02', whatMatters: 'b' },
    ]);
  });
});

describe('the collapsed desktop header', () => {
  const base = { phone: true, keyboardOpen: true, overlays: 0, viewedDate: '2025-02-03', today: '2025-02-03', trailName: null as string | null, dateText: () => '3 feb' };
  it.each<[string, Partial<typeof base>, string | null]>([
    ['today, no trail', {}, 'today'],
    ['an earlier day on a trail', { viewedDate: '2025-01-30', trailName: 'the book' }, '3 feb · the book'],
    ['keyboard closed', { keyboardOpen: false }, null],
    ['an overlay open', { overlays: 1 }, null],
    ['a wide window', { phone: false }, null],
  ])('%s', (_l, over, want) => expect(collapsedHeader({ ...base, ...over })).toBe(want));
});
