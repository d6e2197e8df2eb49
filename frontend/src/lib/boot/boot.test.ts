import { describe, expect, it, vi } from 'vitest';
import { normalizeFontSize, parseUiScale, resolveTone } from './appearance';
import { chooseScreen, isPhoneShell, type ScreenInputs } from './screen';
import {
  drainDesktopActions,
  normalizeDesktopAction,
  PAGE_NOT_HERE,
  PIN_NOT_HERE,
  PIN_PAGE_GONE,
  type DrainDeps,
} from './desktopActions';
import { swipeDecision, peekStyle } from './touchNav';

describe('appearance values', () => {
  it.each([
    ['30', 22],
    ['abc', 16],
    ['0', 16],
    ['9', 10],
    ['18', 18],
    [null, 16],
  ])('font size %s applies as %i', (v, px) => expect(normalizeFontSize(v)).toBe(px));

  it.each([
    ['3', null],
    ['0.5', 0.5],
    ['2', 2],
    ['1.125', 1.125],
    ['', null],
    ['x', null],
  ])('ui scale %s reads as %s', (v, n) => expect(parseUiScale(v)).toBe(n));

  it.each([
    ['system', true, 'dark'],
    ['system', false, 'cream'],
    ['white', true, 'white'],
  ])('tone %s (dark scheme %s) resolves to %s', (t, dark, r) => expect(resolveTone(t, dark)).toBe(r));
});

describe('screen choice', () => {
  const base: ScreenInputs = { space: 'page', failureKind: null, onboarded: true, locked: false, phoneShell: false };
  it.each<[Partial<ScreenInputs>, string]>([
    [{ space: 'shell-gallery', failureKind: 'failed' }, 'gallery'],
    [{ failureKind: 'failed', locked: true }, 'startup-failure'],
    [{ failureKind: 'locked' }, 'launch-lock'],
    [{ onboarded: null, locked: true }, 'none'],
    [{ onboarded: false, locked: true }, 'onboarding'],
    [{ onboarded: false, phoneShell: true }, 'shell-gate-onboarding'],
    [{ locked: true }, 'lock'],
    [{ locked: true, phoneShell: true }, 'shell-gate-lock'],
    [{ phoneShell: true, space: 'memory' }, 'shell'],
    [{}, 'page'],
    [{ space: 'memory' }, 'memory'],
  ])('%o shows %s', (over, screen) => expect(chooseScreen({ ...base, ...over })).toBe(screen));

  it.each<[boolean, boolean, string | null | undefined, boolean]>([
    [true, true, null, true],
    [true, true, '', false],
    [true, true, 'true', true],
    [true, true, 'false', false],
    [true, true, undefined, false],
    [true, false, null, false],
    [false, true, null, false],
  ])('mobileNav %s coarse %s try_new_shell %s: phone layout %s', (m, c, t, want) =>
    expect(isPhoneShell(m, c, t)).toBe(want),
  );
});

describe('desktop actions', () => {
  it.each([
    [{ kind: 'today' }, { kind: 'today' }],
    [{ kind: 'new-page' }, { kind: 'new' }],
    [{ kind: 'page', value: 'p1' }, { kind: 'page', id: 'p1' }],
    [{ kind: 'page', value: 7 }, { kind: 'ignore', reason: 'a page link with no id' }],
    [{ kind: 'pin', value: '' }, { kind: 'ignore', reason: 'a pin link with no id' }],
    [{ kind: 'capture', value: '   ' }, { kind: 'ignore', reason: 'nothing to capture' }],
    [{ kind: 'capture', value: ' hi ' }, { kind: 'capture', text: ' hi ' }],
    [{ kind: 'file', value: '/a.png' }, { kind: 'attach', path: '/a.png' }],
    [{ kind: 'file' }, { kind: 'ignore', reason: 'a file with no path' }],
    [{ kind: 'toggle' }, { kind: 'ignore', reason: "the window's own" }],
    [{ kind: 'show' }, { kind: 'ignore', reason: "the window's own" }],
    [{ kind: 'unknown', value: 'x://y' }, { kind: 'ignore', reason: 'not understood: x://y' }],
    [{ kind: 'launch' }, { kind: 'ignore', reason: 'no such action: launch' }],
  ])('%o normalises to %o', (a, n) => expect(normalizeDesktopAction(a)).toEqual(n));

  const mention = (id: string) => ({ page_id: id, date: '2025-01-02', page_number: 1, what_matters_now: null, lineage_id: null, lineage_mode: null });
  const pin = (id: string, source: string | null) => ({ id, source_page_id: source }) as never;

  function deps(actions: unknown[], over: Partial<DrainDeps> = {}) {
    const shown: unknown[] = [];
    const notices: string[] = [];
    const d: DrainDeps = {
      takeDesktopActions: async () => actions as never,
      getOrCreateToday: async () => ({ page: { id: 'today', date: '2025-01-02', page_number: 1 } }) as never,
      createNewPage: async () => ({ page: { id: 'new', date: '2025-01-02', page_number: 2 } }) as never,
      getPageForMention: async (id) => (id.startsWith('p') ? mention(id) : null),
      getPinForReference: async (id) => (id === 'missing' ? null : ({ id, lineage_id: id === 'trailpin' ? 't1' : null } as never)),
      getPins: async (lineage) =>
        lineage === 't1' ? [pin('other', 'p9'), pin('trailpin', 'p7')] : [pin('globalpin', 'p8'), pin('gone', null)],
      today: () => '2025-01-02',
      show: (t, i) => shown.push(i ? [t.page_id, i] : t.page_id),
      showNew: (t) => shown.push(['new', t?.page_id ?? null]),
      notice: (t) => notices.push(t),
      ...over,
    };
    return { d, shown, notices };
  }

  it('finds the source page of a pin link among the pins of its trail', async () => {
    const { d, shown, notices } = deps([
      { kind: 'pin', value: 'trailpin' },
      { kind: 'pin', value: 'globalpin' },
      { kind: 'pin', value: 'gone' },
      { kind: 'pin', value: 'missing' },
    ]);
    await drainDesktopActions(d);
    expect(shown).toEqual([
      ['p7', { revealPin: 'trailpin' }],
      ['p8', { revealPin: 'globalpin' }],
    ]);
    expect(notices).toEqual([PIN_PAGE_GONE, PIN_NOT_HERE]);
  });

  it('acts on each action in order, and one failure does not stop the rest', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'info').mockImplementation(() => {});
    let first = true;
    const { d, shown, notices } = deps(
      [
        { kind: 'today' },
        { kind: 'page', value: 'p1' },
        { kind: 'page', value: 'absent' },
        { kind: 'capture', value: 'a\nb' },
        { kind: 'file', value: '/x.pdf' },
        { kind: 'new-page' },
        { kind: 'hidden' },
      ],
      {
        getOrCreateToday: async () => {
          if (first) {
            first = false;
            throw 'poisoned lock: another task failed inside';
          }
          return { page: { id: 'today', date: '2025-01-02', page_number: 1 } } as never;
        },
      },
    );
    await drainDesktopActions(d);
    expect(shown).toEqual(['p1', ['today', { capture: 'a\nb' }], ['today', { attach: '/x.pdf' }], ['new', 'new']]);
    expect(notices).toEqual([PAGE_NOT_HERE]);
    expect(err).toHaveBeenCalledTimes(1);
    expect(err.mock.calls[0][0]).toBe('desktop action failed:');
  });

  it('drops a drain whose take fails, and reads null as no actions', async () => {
    const a = deps([], { takeDesktopActions: async () => Promise.reject('x') });
    await drainDesktopActions(a.d);
    const b = deps([], { takeDesktopActions: async () => null });
    await drainDesktopActions(b.d);
    expect([a.shown, b.shown]).toEqual([[], []]);
  });
});

describe('edge swipe decisions', () => {
  const c = { editing: false, overlayDepth: 0, space: 'page', atLastPage: false };
  it.each<[string, 'left' | 'right', Partial<typeof c>, string | null]>([
    ['editing', 'left', { editing: true }, null],
    ['overlay open', 'left', { overlayDepth: 1 }, 'back'],
    ['memory', 'left', { space: 'memory' }, 'back'],
    ['page', 'left', {}, 'prev'],
    ['page', 'right', {}, 'next'],
    ['last page', 'right', { atLastPage: true }, 'create'],
    ['overlay open', 'right', { overlayDepth: 1 }, null],
    ['memory', 'right', { space: 'memory' }, null],
    ['editing', 'right', { editing: true }, null],
  ])('%s from the %s edge: %s', (_l, edge, over, want) => expect(swipeDecision(edge, { ...c, ...over })).toBe(want));

  it('widens the peek strip at the threshold', () => {
    expect(peekStyle(40, 80)).toEqual({ progress: 0.5, width: '4px' });
    expect(peekStyle(120, 80)).toEqual({ progress: 1, width: '6px' });
  });
});
