import { describe, it, expect, vi, afterEach } from 'vitest';
import { classifyGesture, gestureOwner, edgeBackRelease, sheetRelease, sheetHeights, type TrackPoint, type OwnerContext } from './gesture';
import { stripFor, type StripInputs } from './strip';
import { breadcrumb, pageIndicator, headerCollapsed, pinToast } from './header';
import { setupFailureText, pairingFailureText, deleteAccountFailure, normalisePhrase, sameRelay, NOTHING_DELETED } from './syncTexts';
import { MemoryPages } from './memoryPages';
import { nearestSize, lockFormCheck, rowKind } from './settings';
import type { PageSummary } from '../commands/types';

const track = (...p: [number, number, number][]): TrackPoint[] => p.map(([x, y, t]) => ({ x, y, t }));

describe('gestures', () => {
  it.each<[string, TrackPoint[], number, string, string | null]>([
    ['no points', [], 0, 'tap', null],
    ['9 px held 400 ms', track([100, 100, 0], [109, 100, 400]), 400, 'long-press', 'canvas'],
    ['9 px held 300 ms', track([100, 100, 0], [109, 100, 300]), 300, 'tap', 'canvas'],
    ['a flick right from the edge', track([10, 300, 0], [40, 302, 80]), 80, 'drag-right', 'left-edge'],
    ['mostly up', track([200, 500, 0], [190, 300, 200]), 200, 'drag-up', 'canvas'],
  ])('%s is %s', (_l, points, ms, kind, region) => {
    const g = classifyGesture(points, ms, 'canvas');
    expect(g.kind).toBe(kind);
    if (points.length) expect(g.region).toBe(region);
  });

  it('measures velocity over the last 100 ms only', () => {
    const g = classifyGesture(track([0, 0, 0], [10, 0, 900], [110, 0, 1000]), 1000, null);
    expect(g.vx).toBeCloseTo(1);
  });

  const ctx: OwnerContext = { dragging: false, edgeBackArmed: true, atTop: true, atBottom: true, editing: false, space: 'page', sheetAtTop: true };
  it.each<[string, string, string, Partial<OwnerContext>, string]>([
    ['drag-right', 'left-edge', 'armed', {}, 'back'],
    ['drag-right', 'left-edge', 'not armed', { edgeBackArmed: false }, 'system'],
    ['drag-up', 'canvas', 'at the bottom', {}, 'memory'],
    ['drag-up', 'canvas', 'at the bottom while editing', { editing: true }, 'scroll'],
    ['drag-up', 'canvas', 'mid page', { atBottom: false }, 'scroll'],
    ['drag-down', 'canvas', 'at the top of memory', { space: 'memory' }, 'page'],
    ['drag-down', 'canvas', 'at the top of the page', {}, 'scroll'],
    ['drag-left', 'header-dots', '', {}, 'page-switch'],
    ['drag-down', 'sheet-content', 'scrolled', { sheetAtTop: false }, 'scroll'],
    ['drag-down', 'sheet-handle', '', {}, 'sheet-dismiss'],
    ['long-press', 'gutter-handle', '', {}, 'block-lift'],
    ['tap', 'canvas', 'while a block is dragged', { dragging: true }, 'drag'],
  ])('%s in %s %s belongs to %s', (kind, region, _l, over, owner) => {
    expect(gestureOwner({ kind: kind as never, region, vx: 0, vy: 0 }, { ...ctx, ...over })).toBe(owner);
  });

  it.each([
    [30, 30 / 50, 390, 'commit'],
    [130, 0.1, 390, 'cancel'],
    [160, 0.1, 390, 'commit'],
    [200, -0.8, 390, 'cancel'],
  ])('edge back: %i px at %f px/ms of %i → %s', (dx, vx, w, want) => expect(edgeBackRelease(dx, vx, w)).toBe(want));

  const h = sheetHeights(800, 40);
  it.each<[string, 'half' | 'full', number, number, string]>([
    ['slow drag of a half sheet past half its height', 'half', 0.1, 180, 'dismissed'],
    ['fast upward flick', 'half', -0.9, 400, 'full'],
    ['medium downward flick from full', 'full', 1, 700, 'half'],
    ['hard downward flick from full', 'full', 2.5, 700, 'dismissed'],
    ['short slow drag of a full sheet', 'full', 0.1, 700, 'full'],
  ])('sheet: %s', (_l, from, vy, height, want) => expect(sheetRelease(from, vy, height, h)).toBe(want));

  it('never makes a sheet taller than the visible height less the safe top', () => {
    expect(sheetHeights(800, 100).full).toBe(700);
  });
});

describe('toolbar strip', () => {
  const base: StripInputs = {
    editing: true, keyboardOpen: true, keyboardSeen: true, selectionEmpty: true, suggestions: 0, activeBlock: true,
    inListItem: false, findOpen: false, covered: false, space: 'page', gateAction: null,
  };
  it.each<[string, Partial<StripInputs>, string, string[] | null, boolean]>([
    ['a gate action', { gateAction: 'unlock', covered: true }, 'primary', ['unlock'], false],
    ['a sheet open', { covered: true }, 'none', [], false],
    ['memory', { space: 'memory' }, 'none', [], true],
    ['find open', { findOpen: true }, 'find', ['field', 'prev', 'next', 'close'], true],
    ['keyboard closed after it was seen', { keyboardOpen: false }, 'none', [], true],
    ['a caret in a list item', { inListItem: true }, 'block', ['insert', 'type', 'indent', 'outdent', 'bold', 'italic', 'pin', 'undo'], false],
    ['a selection', { selectionEmpty: false }, 'selection', ['bold', 'italic', 'strike', 'code', 'link', 'pin-selection', 'copy'], false],
    ['suggestions', { suggestions: 3 }, 'suggestions', null, false],
    ['not editing', { editing: false }, 'none', [], true],
  ])('%s', (_l, over, kind, buttons, tabBar) => {
    const s = stripFor({ ...base, ...over });
    expect(s.kind).toBe(kind);
    if (buttons) expect(s.buttons).toEqual(buttons);
    expect(s.tabBar).toBe(tabBar);
  });
});

describe('page header', () => {
  it.each<[string, string[], string]>([
    ['essays', [], 'essays'],
    ['draft', ['writing', 'book'], 'writing › book › draft'],
    ['chapter two', ['a very long root trail', 'book'], '… › book › chapter two'],
    ['a trail name of twenty-six', ['parent'], '… › a trail name of twenty-six'],
  ])('breadcrumb of %s under %j', (name, anc, want) => expect(breadcrumb(name, anc)).toBe(want));

  it.each([
    [1, 1, { kind: 'none' }],
    [3, 2, { kind: 'dots', count: 3, current: 2 }],
    [9, 3, { kind: 'count', text: '3 / 9' }],
    [9, 12, { kind: 'count', text: '9 / 9' }],
  ])('%i pages, page %i', (count, n, want) => expect(pageIndicator(count, n)).toEqual(want));

  it('collapses at 24 px, stays collapsed at 20, expands at 8', () => {
    let c = false;
    const seen = [0, 30, 20, 9, 8, 12].map((y) => (c = headerCollapsed(c, y)));
    expect(seen).toEqual([false, true, true, true, false, false]);
  });

  it.each([
    ['essays', 0, 'the first pin on the essays trail'],
    ['the book trail', 2, 'joins 2 pins on the book trail'],
    ['job search', 1, 'joins 1 pin on the job search trail'],
  ])('pin toast on %s with %i others', (t, n, want) => expect(pinToast(t, n)).toBe(want));
});

describe('sync texts', () => {
  it.each([
    ['sync_recover failed: relay error user_not_found', 'no account matches this phrase. check the words, or set up a new account instead.'],
    ["can't reach relay", 'the relay did not answer. check the url, and that this phone is online.'],
    ['something odd', 'setup did not finish. try again.'],
  ])('setup failure %s', (e, want) => expect(setupFailureText(e)).toBe(want));

  it.each([
    ['relay error 429', 'the relay asked for a pause. wait a minute, then try a fresh code.'],
    ['pair_token_unknown', 'that code is unknown or expired. get a fresh one on the other device.'],
    [new Error('request timed out'), 'timed out. keep the pair screen open on the other device, then try a fresh code.'],
  ])('pairing failure %s', (e, want) => expect(pairingFailureText(e)).toBe(want));

  it.each([
    ['delete failed: transport: connection refused', false, NOTHING_DELETED],
    ['not enrolled', false, NOTHING_DELETED],
    ['endpoint_disabled', false, 'this relay does not allow deleting accounts, so nothing was deleted.'],
    ['database is locked', true, 'the account was deleted, but this phone could not forget it. disconnect this phone to finish.'],
  ])('deleting the account fails with %s: deleted %s', (e, deleted, note) => expect(deleteAccountFailure(e)).toEqual({ deleted, note }));

  it('accepts a phrase in capitals with double spaces and needs 24 words', () => {
    const words = Array.from({ length: 24 }, (_, i) => `Word${i}`);
    expect(normalisePhrase(`  ${words.join('  ')} \n`)).toBe(words.join(' ').toLowerCase());
    expect(normalisePhrase(words.slice(1).join(' '))).toBeNull();
  });

  it.each([
    ['https://relay.example/', 'https://relay.example', true],
    ['https://relay.example', 'https://other.example', false],
    [null, '', false],
  ])('relay %s is %s: %s', (a, b, want) => expect(sameRelay(a, b)).toBe(want));
});

describe('memory list batches', () => {
  const all: PageSummary[] = Array.from({ length: 250 }, (_, i) => ({ id: `p${i}` }) as PageSummary);
  it('loads past the first hundred pages on demand, then stops asking', async () => {
    const read = vi.fn(async (limit: number, offset: number) => all.slice(offset, offset + limit));
    const m = new MemoryPages(read);
    await m.reset();
    expect(m.pages).toHaveLength(100);
    await Promise.all([m.more(), m.more()]);
    expect(m.pages).toHaveLength(200);
    await m.more();
    await m.more();
    expect(m.pages.map((p) => p.id)).toEqual(all.map((p) => p.id));
    expect(m.done).toBe(true);
    expect(read.mock.calls.map((c) => c[1])).toEqual([0, 100, 200]);
  });

  it('drops a batch that arrives after a reset', async () => {
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const read = vi.fn(async (limit: number, offset: number, order: string) => {
      if (order === 'date' && offset === 0 && read.mock.calls.length === 1) await slow;
      return all.slice(offset, offset + limit).map((p) => ({ ...p, date: order }));
    });
    const m = new MemoryPages(read);
    const first = m.reset();
    await m.reset('updated_at');
    release();
    await first;
    expect(m.pages.every((p) => p.date === 'updated_at')).toBe(true);
    expect(m.pages).toHaveLength(100);
  });
});

describe('phone settings', () => {
  it.each([
    ['17', 16],
    ['19', 18],
    ['large', 16],
    [null, 16],
    ['30', 20],
  ])('stored size %s shows as %i', (s, want) => expect(nearestSize(s)).toBe(want));

  it.each<[string, 'setup' | 'change' | 'off', Record<string, string>, { ok: boolean; hint: string }]>([
    ['short', 'setup', { 'new passphrase': 'short', 'the new one again': 'short' }, { ok: false, hint: 'at least 8 characters' }],
    ['eight code points', 'setup', { 'new passphrase': '🔒🔒🔒🔒🔒🔒🔒🔒', 'the new one again': '🔒🔒🔒🔒🔒🔒🔒🔒' }, { ok: true, hint: '' }],
    ['mismatch', 'change', { 'current passphrase': 'x', 'new passphrase': 'long enough', 'the new one again': 'long enougH' }, { ok: false, hint: 'the two do not match' }],
    ['no current', 'off', {}, { ok: false, hint: '' }],
  ])('lock form: %s', (_l, form, values, want) => expect(lockFormCheck(form, values)).toEqual(want));

  it('derives row kinds and refuses an unknown one', () => {
    expect([rowKind({ destructive: true }), rowKind({ toggle: true }), rowKind({ onSelect: () => {} }), rowKind({})]).toEqual(['destructive', 'toggle', 'push', 'value']);
    expect(() => rowKind({ kind: 'bogus' })).toThrow(/^rowKind: unknown kind/);
  });
});
