// A large paste is inserted at once, but the engine is asked to draw only what will be seen
// first. The top-level blocks of the pasted range away from its two ends (where the caret and
// the screen are after it) are left to the engine to skip — their style, layout and paint —
// until they come near the screen (`content-visibility: auto`, at a height guessed from their
// text); the text stays in the page, selectable, found and read out as before, and neither the
// document nor any block's element is touched: one style rule picks the blocks by their place
// among the editor's children. The rule then hands the blocks back in small slices once the page
// has been quiet for a moment, the ones nearest the caret first, keeping what is on screen where
// it was; no slice is handed back while a button is held or keys keep coming. Only a paste of
// text blocks is deferred (see `deferredBlocks`).

import { Plugin, PluginKey, type Transaction } from '@tiptap/pm/state';
import type { EditorView } from '@tiptap/pm/view';
import type { Node as PMNode } from '@tiptap/pm/model';
import { stepRange } from '../editor/blockViews';

/** A paste of at least this many top-level blocks has its far blocks deferred. */
export const DEFER_FROM_BLOCKS = 400;
/** How many blocks at each end of the pasted range are drawn at once: more than a screen holds. */
export const KEEP_AT_ENDS = 120;
/** How many blocks one idle slice hands back to the engine. */
export const SLICE = 200;
/** How long the page must have had no key, press or wheel before a slice is handed back (ms). */
export const QUIET_MS = 800;
/** The pause between two slices while the page stays quiet (ms). */
export const GAP_MS = 50;

/** Meta set on a transaction whose inserted range is a paste made by one of the editor's routes. */
export const pastedMeta = 'velbrinPasted';

/**
 * The editor's children left undrawn, counted as CSS counts them (from 1): the `first`-th to the
 * `last`-th; `height` is their guessed mean height (em). Counted from the start alone: a rule
 * that counts from the end makes the engine restyle every sibling for each block inserted.
 */
export interface Deferred {
  first: number;
  last: number;
  height: number;
  /** Where the deferred run starts and ends in the document, to notice it being replaced. */
  from: number;
  to: number;
}

export const pasteDeferKey = new PluginKey<Deferred | null>('pasteDefer');

/** The guessed height of a block not drawn yet: its lines of text at a usual width, in em. */
export function guessedHeight(node: PMNode): number {
  let lines = 0;
  let blocks = 0;
  const count = (n: PMNode) => {
    if (n.isTextblock) {
      blocks++;
      lines += Math.max(1, Math.ceil(n.textContent.length / 85));
      return false;
    }
    return true;
  };
  if (node.isTextblock) count(node);
  else node.descendants(count);
  return Math.max(1, blocks) * 0.6 + Math.max(1, lines) * 1.6;
}

/** The range of the new document that the transaction's steps inserted (null when none). */
function insertedRange(tr: Transaction): { from: number; to: number } | null {
  const range = stepRange(tr);
  return range && range.from < range.to ? range : null;
}

/**
 * The blocks of `doc` to leave undrawn after a paste that inserted `range`: the top-level blocks
 * wholly inside it but the first and last `keep`; null when it holds fewer than `least`, or any
 * block but a text block (paragraphs, headings). WebKitGTK draws a paste of plain text blocks
 * about twice as fast with them deferred, but a paste holding lists, quotes and tables slower:
 * about 7.5 s instead of 5.7 s for the 1 MB web page, and many times slower with its tables.
 */
export function deferredBlocks(doc: PMNode, range: { from: number; to: number }, least = DEFER_FROM_BLOCKS, keep = KEEP_AT_ENDS): Deferred | null {
  const inside: number[] = [];
  let start = -1;
  let height = 0;
  let plain = true;
  doc.forEach((node, pos, i) => {
    if (pos < range.from || pos + node.nodeSize > range.to) return;
    if (start < 0) start = i;
    inside.push(pos);
    height += guessedHeight(node);
    plain &&= node.isTextblock;
  });
  const count = inside.length;
  if (!plain || count < least || count <= 2 * keep) return null;
  const end = start + count - 1;
  return { first: start + keep + 1, last: end + 1 - keep, height: height / count, from: inside[keep], to: inside[count - keep] };
}

/**
 * The deferral after a change: the same while its run of blocks stands (an edit inside it, or a
 * block added before it, shifts the rule by a block or two at most, far from the screen), none
 * once a change replaced the run's ends (a page loaded in its place, the blocks deleted).
 */
function still(d: Deferred, tr: Transaction): Deferred | null {
  const a = tr.mapping.mapResult(d.from, 1);
  const b = tr.mapping.mapResult(d.to, -1);
  if (a.deleted || b.deleted || a.pos >= b.pos) return null;
  return a.pos === d.from && b.pos === d.to ? d : { ...d, from: a.pos, to: b.pos };
}

/** The deferral after one more slice is handed back: the blocks nearest its end first. */
export function handedBack(d: Deferred, slice = SLICE): Deferred | null {
  return d.last - slice >= d.first ? { ...d, last: d.last - slice } : null;
}

/** The name of a deferral in the style sheet and on the editor's element. */
const keyOf = (owner: number, d: Deferred) => `${owner}-${d.first}-${d.last}`;

/**
 * The rules of every editor's deferral, in one style sheet: made when the editor's attributes
 * are read (before its children are drawn, so that the engine never styles them in full), taken
 * out once the deferral has moved on.
 */
const rules = new Map<string, CSSRule>();
let sheet: CSSStyleSheet | null = null;

function ensureRule(key: string, d: Deferred) {
  if (rules.has(key) || typeof document === 'undefined') return;
  if (!sheet) {
    const el = document.createElement('style');
    document.head.append(el);
    sheet = el.sheet;
    if (!sheet) return;
  }
  const at = sheet.insertRule(
    `[data-paste-defer="${key}"] > :nth-child(n + ${d.first}):nth-child(-n + ${d.last}) ` +
      `{ content-visibility: auto; contain-intrinsic-size: auto ${d.height.toFixed(1)}em; }`,
    sheet.cssRules.length,
  );
  rules.set(key, sheet.cssRules[at]);
}

function dropRule(key: string) {
  const rule = rules.get(key);
  rules.delete(key);
  if (!rule || !sheet) return;
  const at = [...sheet.cssRules].indexOf(rule);
  if (at >= 0) sheet.deleteRule(at);
}

/** The element that scrolls the editor: the nearest ancestor that scrolls, else the page. */
export function scrollerOf(view: EditorView): Element {
  for (let el = view.dom.parentElement; el; el = el.parentElement) {
    const oy = getComputedStyle(el).overflowY;
    if ((oy === 'auto' || oy === 'scroll') && el.scrollHeight > el.clientHeight) return el;
  }
  return document.scrollingElement ?? document.documentElement;
}

/** The first top-level block whose box reaches into the screen, as an anchor for the scroll. */
function anchorOf(view: EditorView): Element | null {
  const kids = view.dom.children;
  let lo = 0;
  let hi = kids.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (kids[mid].getBoundingClientRect().bottom < 0) lo = mid + 1;
    else hi = mid;
  }
  return kids[lo] ?? null;
}

/** Whether a mouse button is held anywhere in the window, and when the last input came. */
let pressed = false;
let lastInput = 0;
let watching = false;
export function watchInput() {
  if (watching || typeof window === 'undefined') return;
  watching = true;
  const opts = { capture: true, passive: true };
  window.addEventListener('pointerdown', () => ((pressed = true), (lastInput = Date.now())), opts);
  for (const t of ['pointerup', 'pointercancel', 'blur'] as const) window.addEventListener(t, () => (pressed = false), opts);
  for (const t of ['keydown', 'wheel'] as const) window.addEventListener(t, () => (lastInput = Date.now()), opts);
}

/** Whether a mouse button is held in the window now. */
export const buttonHeld = () => pressed;

/** How long (ms) until the page has been quiet for `QUIET_MS`, counted from no earlier than `since`; 0 or less once it has. */
function quietFor(since: number): number {
  return Math.max(lastInput, since) + QUIET_MS - Date.now();
}

/**
 * When the next slice of a deferral runs: `delay` ms from now, or later, not before the page has
 * been quiet for `QUIET_MS` since the deferral began (the paste's own keys and the first frames
 * after it come first), and where the engine tells idle time, in it.
 */
export class QuietSlices {
  private timer = 0;
  private idle = 0;
  /** When this deferral began: its first slice waits a quiet spell after it too. */
  private since = 0;

  constructor(private readonly slice: () => void) {}

  begin() {
    if (!this.since) this.since = Date.now();
  }

  schedule(delay: number) {
    if (this.timer || this.idle) return;
    const ric = (globalThis as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number }).requestIdleCallback;
    this.timer = window.setTimeout(() => {
      this.timer = 0;
      const wait = quietFor(this.since);
      if (wait > 0) return this.schedule(wait);
      if (ric) this.idle = ric(() => ((this.idle = 0), this.slice()), { timeout: 300 });
      else this.slice();
    }, delay);
  }

  cancel() {
    this.since = 0;
    if (this.timer) clearTimeout(this.timer);
    const cic = (globalThis as { cancelIdleCallback?: (h: number) => void }).cancelIdleCallback;
    if (this.idle && cic) cic(this.idle);
    this.timer = this.idle = 0;
  }
}

/**
 * The slices that hand one editor's deferred blocks back. Each slice keeps the block at the top
 * of the screen where it was, as an engine without scroll anchoring would not: a block above the
 * screen drawn at its real height moves everything below it.
 */
class Handback {
  private shown: string | null = null;
  private readonly slices = new QuietSlices(() => this.step());

  constructor(
    private readonly view: EditorView,
    private readonly owner: number,
  ) {}

  /** Drops the rule the editor no longer names and plans the next slice. */
  sync(d: Deferred | null) {
    const key = d && keyOf(this.owner, d);
    if (key === this.shown) return;
    if (this.shown) dropRule(this.shown);
    this.shown = key;
    if (!d) return this.slices.cancel();
    this.slices.begin();
    this.slices.schedule(GAP_MS);
  }

  private step() {
    const view = this.view;
    const d = pasteDeferKey.getState(view.state);
    if (view.isDestroyed || !d) return;
    if (pressed) return this.slices.schedule(GAP_MS);
    const anchor = anchorOf(view);
    const before = anchor?.getBoundingClientRect().top ?? 0;
    view.dispatch(view.state.tr.setMeta(pasteDeferKey, handedBack(d)));
    if (anchor && anchor.isConnected) {
      const moved = anchor.getBoundingClientRect().top - before;
      if (Math.abs(moved) >= 1) scrollerOf(view).scrollTop += moved;
    }
  }

  destroy() {
    this.slices.cancel();
    if (this.shown) dropRule(this.shown);
    this.shown = null;
  }
}

let owners = 0;

export function pasteDeferPlugin(): Plugin<Deferred | null> {
  const owner = ++owners;
  return new Plugin<Deferred | null>({
    key: pasteDeferKey,
    state: {
      init: () => null,
      apply(tr, old, _prev, state) {
        const meta = tr.getMeta(pasteDeferKey) as Deferred | null | undefined;
        if (meta !== undefined) return meta;
        if (!tr.docChanged) return old;
        if (tr.getMeta('paste') || tr.getMeta(pastedMeta)) {
          const range = insertedRange(tr);
          const fresh = range && deferredBlocks(state.doc, range);
          if (fresh) return fresh;
        }
        return old && still(old, tr);
      },
    },
    props: {
      attributes: (state): Record<string, string> => {
        const d = pasteDeferKey.getState(state);
        if (!d) return {};
        const key = keyOf(owner, d);
        ensureRule(key, d);
        return { 'data-paste-defer': key };
      },
    },
    view(view) {
      watchInput();
      const back = new Handback(view, owner);
      return {
        update: (v) => back.sync(pasteDeferKey.getState(v.state) ?? null),
        destroy: () => back.destroy(),
      };
    },
  });
}
