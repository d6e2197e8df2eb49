// The part of a document near the screen, for decorations that are worked out for the whole
// document but drawn only where they can be seen: a long page would otherwise make the engine
// style and paint thousands of blocks nobody is looking at.

import type { Node as PMNode } from '@tiptap/pm/model';
import type { EditorView } from '@tiptap/pm/view';

export interface DocRange {
  from: number;
  to: number;
}

/**
 * The document range of the blocks on screen, with `margin` screens' height more on either side:
 * found by a binary search over the top-level blocks' boxes, and inside a block that reaches
 * past the edge (a long list, a quote) over its children, so that a handful of layout reads
 * answer whatever the length. Without a layout (no window, or boxes of no size) it is the whole
 * document.
 */
export function visibleWindow(view: EditorView, margin = 0): DocRange {
  const doc = view.state.doc;
  const whole = { from: 0, to: doc.content.size };
  if (typeof window === 'undefined' || doc.childCount === 0) return whole;
  const h = window.innerHeight || 800;
  const band = { top: -margin * h, bottom: (1 + margin) * h };
  const from = edge(view, doc, 0, band, true, 0);
  const to = edge(view, doc, 0, band, false, 0);
  return from !== null && to !== null && from <= to ? { from, to } : whole;
}

/** How deep the search goes into blocks that reach past the edge of the band. */
const DEPTH = 3;

/**
 * The position before the first child of `parent` (whose content starts at `start`) ending
 * below the band's top, or after the last one starting above its bottom (`first` false); a
 * child that reaches past that edge and holds blocks is searched in turn. Null where a child
 * has no box to read.
 */
function edge(view: EditorView, parent: PMNode, start: number, band: { top: number; bottom: number }, first: boolean, depth: number): number | null {
  const n = parent.childCount;
  const offsets = childOffsets(parent);
  const at = (i: number) => start + offsets[i];
  const box = (i: number) => {
    const dom = view.nodeDOM(at(i));
    return dom instanceof Element ? dom.getBoundingClientRect() : null;
  };
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = first ? (lo + hi) >> 1 : (lo + hi + 1) >> 1;
    const r = box(mid);
    if (!r) return null;
    if (first) {
      if (r.bottom < band.top) lo = mid + 1;
      else hi = mid;
    } else if (r.top > band.bottom) hi = mid - 1;
    else lo = mid;
  }
  const child = parent.child(lo);
  const r = box(lo);
  if (!r) return null;
  const past = first ? r.top < band.top : r.bottom > band.bottom;
  if (past && depth < DEPTH && !child.isTextblock && !child.isAtom && child.childCount > 1) {
    const inner = edge(view, child, at(lo) + 1, band, first, depth + 1);
    if (inner !== null) return inner;
  }
  return first ? at(lo) : at(lo) + child.nodeSize;
}

/** The offsets of a node's children inside it, worked out once per node (a long page's top level is walked once, not at every look). */
const offsetsOf = new WeakMap<PMNode, number[]>();

function childOffsets(parent: PMNode): number[] {
  let out = offsetsOf.get(parent);
  if (out) return out;
  out = [];
  for (let i = 0, pos = 0; i < parent.childCount; pos += parent.child(i).nodeSize, i++) out.push(pos);
  offsetsOf.set(parent, out);
  return out;
}

/** Whether `inner` lies inside `outer`. */
export const covers = (outer: DocRange, inner: DocRange) => outer.from <= inner.from && inner.to <= outer.to;

/**
 * Calls `moved` once per frame while the page scrolls or the window is resized (any scroller:
 * the listener captures), as long as `wanted()` says someone is drawing. Answers the clean-up.
 */
export function onViewMoved(view: EditorView, wanted: () => boolean, moved: () => void): () => void {
  let frame = 0;
  const run = () => {
    frame = 0;
    if (!view.isDestroyed && wanted()) moved();
  };
  const schedule = () => {
    if (!frame && wanted()) frame = requestAnimationFrame(run);
  };
  window.addEventListener('scroll', schedule, { capture: true, passive: true });
  window.addEventListener('resize', schedule, { passive: true });
  return () => {
    window.removeEventListener('scroll', schedule, { capture: true });
    window.removeEventListener('resize', schedule);
    if (frame) cancelAnimationFrame(frame);
  };
}
