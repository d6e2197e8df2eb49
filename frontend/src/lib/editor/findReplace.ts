// Find and replace inside one page: the search state lives in a plugin, the matches are marked
// with decorations and every change of the state is announced as "velbrin:find-state".
//
// A common word can match thousands of times on a long page; marking every match would redraw
// every paragraph. The matches are found in the whole page (the count is the page's), but only
// those on screen, a quarter of a screen either side, and the active one are marked; the window
// follows scrolling, and the set is built once per query or window and mapped through edits.
//
// On a long page even one mark is costly: a changed paragraph makes the engine lay the whole
// page out again. Where the engine paints named highlights (CSS.highlights), a long page's
// matches are painted as ranges over the text instead, which changes no element; a short page,
// or an engine without them, gets the marks. The ranges are painted in a task of their own right
// after the query, not inside it: the page is laid out once, for the query's field and count and
// the ranges' places together, while the engine waits for its next frame anyway. Should that frame
// come first, its animation callback paints them, so the frame after a query always shows them.
//
// Case is folded in full, one character at a time, and each folded unit remembers the character
// it came from, so a character whose folding is longer ("ß" becomes "ss", "ﬁ" becomes "fi")
// cannot shift the ranges of the matches after it, and a match never ends inside one.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import type { Node as PMNode } from '@tiptap/pm/model';
import { onViewMoved, visibleWindow } from './nearView';

export interface FindMatch {
  from: number;
  to: number;
}

export interface FindState {
  query: string;
  matches: FindMatch[];
  activeIdx: number;
  /** The document range whose matches are marked. */
  win: FindMatch;
  deco: DecorationSet;
  /** Whether the matches are painted as highlights rather than marked with decorations. */
  painted: boolean;
}

export const findReplaceKey = new PluginKey<FindState>('findReplace');
const EMPTY: FindState = { query: '', matches: [], activeIdx: -1, win: { from: 0, to: 0 }, deco: DecorationSet.empty, painted: false };

/** From this many top-level blocks on, matches are painted where the engine can. */
export const PAINT_FROM_BLOCKS = 300;

/** How far past the screen matches are drawn, in screens: enough to cover a frame of scrolling. */
const MARGIN = 0.25;

interface HighlightLike {
  add(r: AbstractRange): unknown;
  delete(r: AbstractRange): unknown;
  priority: number;
}
type HighlightCtor = new () => HighlightLike;
type HighlightRegistry = { get(name: string): HighlightLike | undefined; set(name: string, h: HighlightLike): unknown };

function highlightRegistry(): { registry: HighlightRegistry; make: HighlightCtor } | null {
  const registry = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS?.highlights;
  const make = (globalThis as { Highlight?: HighlightCtor }).Highlight;
  return registry && make ? { registry, make } : null;
}

/** Whether the matches of a query over `doc` are painted as highlights. */
export function paintsMatches(doc: PMNode): boolean {
  return doc.childCount >= PAINT_FROM_BLOCKS && highlightRegistry() !== null;
}

/** The two named highlights every editor adds its ranges to (made once per document). */
function sharedHighlights(): { match: HighlightLike; active: HighlightLike } | null {
  const h = highlightRegistry();
  if (!h) return null;
  const get = (name: string, priority: number) => {
    let x = h.registry.get(name);
    if (!x) {
      x = new h.make();
      x.priority = priority;
      h.registry.set(name, x);
    }
    return x;
  };
  return { match: get('find-match', 0), active: get('find-match-active', 1) };
}

/**
 * One character case folded in full (lower case alone cannot fold "ß" into "ss"): the lower case
 * of what its lower case becomes in upper case. Two exceptions keep the letters i apart as
 * full folding does, except that "İ" is found as "i": its lower case ("i" and a combining dot)
 * is taken as the one letter, and the dotless "ı", whose upper case is "I", stays itself.
 */
function foldChar(c: string): string {
  if (c.charCodeAt(0) < 0x80) return c.toLowerCase();
  const lower = c.toLowerCase();
  if ([...lower].length > 1) {
    const bare = lower.normalize('NFD').replace(/\p{M}/gu, '');
    if ([...bare].length === 1) return bare;
  }
  if (c === 'ı') return c;
  return lower.toUpperCase().toLowerCase();
}

export interface Folded {
  text: string;
  /** For each folded unit (and one past the end) the offset in the original text. */
  origin: number[];
  /** Whether a folded unit starts the folding of an original character. */
  starts: boolean[];
}

export function fold(text: string): Folded {
  let out = '';
  const origin: number[] = [];
  const starts: boolean[] = [];
  let i = 0;
  for (const c of text) {
    const f = foldChar(c);
    for (let k = 0; k < f.length; k++) {
      origin.push(i);
      starts.push(k === 0);
    }
    out += f;
    i += c.length;
  }
  origin.push(i);
  starts.push(true);
  return { text: out, origin, starts };
}

/** Offsets [from, to) in `text` of each occurrence of `query`, without overlaps, case folded. */
const PLAIN = /^[\x00-\x7f]*$/;

export function findInText(text: string, query: string): [number, number][] {
  const q = fold(query).text;
  if (q === '') return [];
  const out: [number, number][] = [];
  if (PLAIN.test(text)) {
    // ASCII folds one unit to one unit: the offsets are the text's own
    const lower = text.toLowerCase();
    for (let k = lower.indexOf(q); k >= 0; k = lower.indexOf(q, k + q.length)) out.push([k, k + q.length]);
    return out;
  }
  const f = fold(text);
  let at = 0;
  for (;;) {
    const k = f.text.indexOf(q, at);
    if (k < 0) break;
    const end = k + q.length;
    if (f.starts[k] && f.starts[end]) {
      out.push([f.origin[k], f.origin[end]]);
      at = end;
    } else at = k + 1;
  }
  return out;
}

/**
 * A document's text as one folded string, made once per document and kept while it stands:
 * every query over it is then one scan of a string. Text nodes are joined by a line break (a
 * query never holds one), so no match runs from one text node into the next.
 */
interface TextIndex {
  text: string;
  /** Per text node: where it starts in `text`, where it ends, its document position and, for text outside ASCII, its folding. */
  segs: { start: number; end: number; pos: number; folded: Folded | null }[];
}

const indexes = new WeakMap<PMNode, TextIndex>();

function textIndex(doc: PMNode): TextIndex {
  const known = indexes.get(doc);
  if (known) return known;
  const parts: string[] = [];
  const segs: TextIndex['segs'] = [];
  let at = 0;
  doc.descendants((node, pos) => {
    if (!node.isText) return true;
    const raw = node.text ?? '';
    const folded = PLAIN.test(raw) ? null : fold(raw);
    const t = folded ? folded.text : raw.toLowerCase();
    segs.push({ start: at, end: at + t.length, pos, folded });
    parts.push(t);
    at += t.length + 1;
    return false;
  });
  const index = { text: parts.join('\n'), segs };
  indexes.set(doc, index);
  return index;
}

/**
 * Reads `doc`'s text for searching when the page is idle (as find opens), so that the first query
 * typed is one scan of a string; a later edit makes it be read again on the next query.
 */
export function prepareFind(doc: PMNode): void {
  const idle = (globalThis as { requestIdleCallback?: (f: () => void, o?: { timeout: number }) => unknown }).requestIdleCallback;
  const later = (f: () => void) => (idle ? idle(f, { timeout: 500 }) : setTimeout(f, 0));
  later(() => void textIndex(doc));
}

export function findMatches(doc: PMNode, query: string): FindMatch[] {
  const q = fold(query).text;
  if (q === '' || q.includes('\n')) return [];
  const { text, segs } = textIndex(doc);
  const out: FindMatch[] = [];
  let seg = 0;
  for (let k = text.indexOf(q); k >= 0; ) {
    while (segs[seg].end < k) seg++;
    const s = segs[seg];
    const a = k - s.start;
    const b = a + q.length;
    if (!s.folded) {
      out.push({ from: s.pos + a, to: s.pos + b });
      k = text.indexOf(q, k + q.length);
    } else if (s.folded.starts[a] && s.folded.starts[b]) {
      // only whole original characters: a match may not start or end inside a folding
      out.push({ from: s.pos + s.folded.origin[a], to: s.pos + s.folded.origin[b] });
      k = text.indexOf(q, k + q.length);
    } else k = text.indexOf(q, k + 1);
  }
  return out;
}

export function findStateOf(state: EditorState): FindState {
  return findReplaceKey.getState(state) ?? EMPTY;
}

/** The count text of the find bar. */
export function countText(s: { query: string; total: number; activeIdx: number }): string {
  if (s.query === '') return '';
  if (s.total === 0) return 'no matches';
  if (s.activeIdx >= 0) return `${s.activeIdx + 1} of ${s.total}`;
  return s.total === 1 ? '1 match' : `${s.total} matches`;
}

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    findReplace: {
      setFindQuery: (text: string) => ReturnType;
      nextFindMatch: () => ReturnType;
      prevFindMatch: () => ReturnType;
      replaceCurrentMatch: (text: string) => ReturnType;
      replaceAllMatches: (text: string) => ReturnType;
    };
  }
}

type Meta = { query: string; win?: FindMatch } | { activeIdx: number } | { win: FindMatch };

type View = import('@tiptap/pm/view').EditorView;

/** The index of the first match ending after `pos`. */
function firstAfter(matches: FindMatch[], pos: number): number {
  let lo = 0;
  let hi = matches.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (matches[mid].to <= pos) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The marks of the matches inside `win`, and of the active match wherever it is. */
function markMatches(doc: PMNode, matches: FindMatch[], activeIdx: number, win: FindMatch): DecorationSet {
  if (matches.length === 0) return DecorationSet.empty;
  const decos: Decoration[] = [];
  const mark = (i: number) => decos.push(Decoration.inline(matches[i].from, matches[i].to, { class: i === activeIdx ? 'find-match find-match-active' : 'find-match' }));
  const start = firstAfter(matches, win.from);
  if (activeIdx >= 0 && activeIdx < start) mark(activeIdx);
  let i = start;
  for (; i < matches.length && matches[i].from < win.to; i++) mark(i);
  if (activeIdx >= i) mark(activeIdx);
  return DecorationSet.create(doc, decos);
}

function withMarks(doc: PMNode, s: Omit<FindState, 'deco' | 'painted'>, painted = paintsMatches(doc)): FindState {
  return { ...s, painted, deco: painted ? DecorationSet.empty : markMatches(doc, s.matches, s.activeIdx, s.win) };
}

/** What a position's DOM place is looked up through in the editor's own view of the document. */
interface PlaceDesc {
  children?: PlaceDesc[];
  size: number;
  border: number;
  domFromPos(pos: number, side: number): { node: Node; offset: number };
}

/**
 * The DOM places of many document positions, asked for mostly in order. The editor's own lookup
 * walks the page's blocks from the first at every call, so on a long page each match near the
 * screen would cost a walk over the thousands of blocks above it; here the blocks are walked once,
 * from one position to the next, and each position is looked up inside its block as the editor
 * does. Without that view of the document the editor's own lookup answers.
 */
export function domPlaces(view: View): (pos: number, side: number) => { node: Node; offset: number } {
  const kids = (view as unknown as { docView?: PlaceDesc }).docView?.children;
  let i = 0;
  let start = 0;
  return (pos, side) => {
    if (!Array.isArray(kids)) return view.domAtPos(pos, side);
    if (start > pos) [i, start] = [0, 0];
    // (the first block ending after the position, past the widgets that take no room)
    while (i < kids.length && start + kids[i].size <= pos) start += kids[i++].size;
    const d = kids[i];
    const offset = pos - start;
    if (!d || offset <= 0 || typeof d.domFromPos !== 'function') return view.domAtPos(pos, side);
    return d.domFromPos(offset - d.border, side);
  };
}

/**
 * The ranges of one editor in the shared highlights: the matches inside the window around the
 * screen, and the active one once it has come into it. While the matches stand (scrolling,
 * stepping), only the ranges that come into the window or leave it are added or taken out; new
 * matches (a query, an edit) are put there again.
 */
function highlightPainter(view: View) {
  /** Per match index: its range and whether it is in the active highlight. */
  const mine = new Map<number, { range: Range; active: boolean }>();
  let shown: { matches: FindMatch[] | null; activeIdx: number; from: number; to: number } = { matches: null, activeIdx: -1, from: 0, to: 0 };
  const drop = (i: number) => {
    const h = sharedHighlights();
    const r = mine.get(i);
    if (h && r) (r.active ? h.active : h.match).delete(r.range);
    mine.delete(i);
  };
  const clear = () => {
    for (const i of [...mine.keys()]) drop(i);
    shown = { matches: null, activeIdx: -1, from: 0, to: 0 };
  };
  const rangeOf = (m: FindMatch, place: ReturnType<typeof domPlaces>): Range | null => {
    try {
      const a = place(m.from, 1);
      const b = place(m.to, -1);
      const r = document.createRange();
      r.setStart(a.node, a.offset);
      r.setEnd(b.node, b.offset);
      return r;
    } catch {
      return null;
    }
  };
  return {
    /** Paints what `s` asks for inside `win`; nothing when it is already shown. */
    paint(s: FindState, win: FindMatch) {
      if (!s.painted || s.matches.length === 0) return clear();
      if (shown.matches === s.matches && shown.activeIdx === s.activeIdx && shown.from === win.from && shown.to === win.to) return;
      const h = sharedHighlights();
      if (!h) return;
      if (shown.matches !== s.matches) clear();
      const wanted = new Set<number>();
      // the active match where it can be seen, or where it already is painted: a match far off
      // the screen (a rare word's) changes no highlight, and so asks the engine for no repaint
      const active = s.matches[s.activeIdx];
      if (active && ((active.to > win.from && active.from < win.to) || mine.get(s.activeIdx)?.active)) wanted.add(s.activeIdx);
      for (let i = firstAfter(s.matches, win.from); i < s.matches.length && s.matches[i].from < win.to; i++) wanted.add(i);
      // (a range whose text the editor drew anew has collapsed: it is made again)
      for (const [i, r] of mine) if (!wanted.has(i) || r.active !== (i === s.activeIdx) || r.range.collapsed) drop(i);
      const place = domPlaces(view);
      for (const i of wanted) {
        if (mine.has(i)) continue;
        const range = rangeOf(s.matches[i], place);
        if (!range) continue;
        const active = i === s.activeIdx;
        (active ? h.active : h.match).add(range);
        mine.set(i, { range, active });
      }
      shown = { matches: s.matches, activeIdx: s.activeIdx, from: win.from, to: win.to };
    },
    clear,
  };
}

function announce(s: FindState) {
  window.dispatchEvent(new CustomEvent('velbrin:find-state', { detail: { query: s.query, total: s.matches.length, activeIdx: s.activeIdx } }));
}

function scrollToMatch(view: import('@tiptap/pm/view').EditorView, m: FindMatch) {
  try {
    const { node } = view.domAtPos(m.from);
    const el = node instanceof Element ? node : node.parentElement;
    el?.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  } catch {
    /* a position without an element in view */
  }
}

export const FindReplace = Extension.create({
  name: 'findReplace',
  addCommands() {
    const step = (dir: 1 | -1) => () => ({ state, dispatch, view }: { state: EditorState; dispatch?: (tr: Transaction) => void; view: import('@tiptap/pm/view').EditorView }) => {
      const s = findStateOf(state);
      if (s.matches.length === 0) return false;
      const n = s.matches.length;
      const next = s.activeIdx < 0 ? (dir === 1 ? 0 : n - 1) : (s.activeIdx + dir + n) % n;
      if (dispatch) {
        dispatch(state.tr.setMeta(findReplaceKey, { activeIdx: next } satisfies Meta).setMeta('addToHistory', false));
        scrollToMatch(view, s.matches[next]);
      }
      return true;
    };
    return {
      setFindQuery:
        (text: string) =>
        ({ tr, dispatch, view }) => {
          // (a long page's ranges are painted in a task right after this one, where the window is
          // looked up: reading the layout here would lay the page out before the count is drawn,
          // and once more after it)
          const win = text && !paintsMatches(view.state.doc) ? visibleWindow(view, MARGIN) : undefined;
          if (dispatch) tr.setMeta(findReplaceKey, { query: text, win } satisfies Meta).setMeta('addToHistory', false);
          return true;
        },
      nextFindMatch: step(1),
      prevFindMatch: step(-1),
      replaceCurrentMatch:
        (text: string) =>
        ({ state, dispatch, editor }) => {
          const s = findStateOf(state);
          if (!editor.isEditable || s.activeIdx < 0 || !s.matches[s.activeIdx]) return false;
          const m = s.matches[s.activeIdx];
          if (dispatch) dispatch(text === '' ? state.tr.delete(m.from, m.to) : state.tr.insertText(text, m.from, m.to));
          return true;
        },
      replaceAllMatches:
        (text: string) =>
        ({ state, dispatch, editor }) => {
          const s = findStateOf(state);
          if (!editor.isEditable || s.matches.length === 0) return false;
          if (dispatch) {
            const tr = state.tr;
            for (let i = s.matches.length - 1; i >= 0; i--) {
              const m = s.matches[i];
              if (text === '') tr.delete(m.from, m.to);
              else tr.insertText(text, m.from, m.to);
            }
            dispatch(tr);
          }
          return true;
        },
    };
  },
  addProseMirrorPlugins() {
    return [
      new Plugin<FindState>({
        key: findReplaceKey,
        state: {
          init: () => EMPTY,
          apply(tr, prev, _old, state) {
            const meta = tr.getMeta(findReplaceKey) as Meta | undefined;
            const win = tr.docChanged ? { from: tr.mapping.map(prev.win.from, -1), to: tr.mapping.map(prev.win.to, 1) } : prev.win;
            let next = prev;
            if (meta && 'query' in meta) {
              const matches = findMatches(state.doc, meta.query);
              next = withMarks(state.doc, { query: meta.query, matches, activeIdx: matches.length ? 0 : -1, win: meta.win ?? win });
            } else if (meta && 'activeIdx' in meta) {
              next = withMarks(state.doc, { ...prev, activeIdx: meta.activeIdx });
            } else if (tr.docChanged && prev.query !== '') {
              const matches = findMatches(state.doc, prev.query);
              const activeIdx = matches.length === 0 ? -1 : Math.min(Math.max(prev.activeIdx, 0), matches.length - 1);
              next = withMarks(state.doc, { query: prev.query, matches, activeIdx, win });
            } else if (meta && 'win' in meta) {
              return prev.query === '' ? { ...prev, win: meta.win } : withMarks(state.doc, { ...prev, win: meta.win });
            } else if (tr.docChanged) {
              return { ...prev, win };
            }
            if (next !== prev) queueMicrotask(() => announce(next));
            return next;
          },
        },
        view: (view) => {
          queueMicrotask(() => announce(findStateOf(view.state)));
          // the window the ranges are painted for: looked up where the screen is in the frame
          // after a query or an edit, and again as the view scrolls
          let paintedWin: FindMatch | null = null;
          let frame = 0;
          let pending = false;
          /** Whether the window is looked up again at the next drawing. */
          let relook = false;
          const draw = () => {
            if (!pending) return;
            pending = false;
            if (frame) cancelAnimationFrame(frame);
            frame = 0;
            if (view.isDestroyed) return;
            const s = findStateOf(view.state);
            if (relook || !paintedWin) paintedWin = s.painted && s.matches.length ? visibleWindow(view, MARGIN) : null;
            relook = false;
            painter.paint(s, paintedWin ?? s.win);
          };
          // (a message runs as soon as the query's task is done; a timer may wait longer)
          const soon = typeof MessageChannel === 'function' ? new MessageChannel() : null;
          if (soon) soon.port1.onmessage = draw;
          /** Paints the ranges right after this task, or in the next frame should it come first. */
          const drawSoon = (again: boolean) => {
            relook ||= again;
            if (pending) return;
            pending = true;
            frame = requestAnimationFrame(draw);
            if (soon) soon.port2.postMessage(0);
            else setTimeout(draw, 0);
          };
          const painter = highlightPainter(view);
          // the marked window follows the screen while a query is open
          const stop = onViewMoved(
            view,
            () => findStateOf(view.state).query !== '',
            () => {
              const s = findStateOf(view.state);
              if (s.matches.length === 0) return;
              const w = visibleWindow(view, MARGIN);
              if (s.painted) {
                paintedWin = w;
                return painter.paint(s, w);
              }
              if (w.from === s.win.from && w.to === s.win.to) return;
              view.dispatch(view.state.tr.setMeta(findReplaceKey, { win: w } satisfies Meta).setMeta('addToHistory', false));
            },
          );
          return {
            update(v, prevState) {
              const s = findStateOf(v.state);
              const prev = findStateOf(prevState);
              if (s === prev && !(s.painted && v.state.doc !== prevState.doc)) return;
              // no query before or now: nothing is painted, and typing must not read the layout
              if (s.query === '' && prev.query === '') return;
              // nothing to paint: the ranges go at once
              if (!s.painted || s.matches.length === 0) return painter.paint(s, s.win);
              // a new query or an edit is painted where the screen is (positions moved); a step
              // keeps the window
              drawSoon(s.query !== prev.query || v.state.doc !== prevState.doc);
            },
            destroy() {
              pending = false;
              if (frame) cancelAnimationFrame(frame);
              soon?.port1.close();
              painter.clear();
              stop();
            },
          };
        },
        props: {
          decorations: (state) => findStateOf(state).deco,
        },
      }),
    ];
  },
});
