// A large paste of structured blocks (lists, quotes, tables, code) is inserted at once, but the
// top-level blocks away from the two ends of the pasted range are not built yet: each stands in
// the page as an empty box of about its height, with none of its elements, node views or text,
// until it comes near the screen, the selection reaches it, or the page has been quiet for a
// moment (then the blocks are built in small slices, the ones nearest the screen first). The
// document is the editor's as always: save, copy, find and undo read it, never the page. A paste
// of text blocks alone is drawn later by the engine instead (`pasteDefer`), which is cheaper for
// them; for structured blocks the engine's style and layout of thousands of new containers, and
// building their views, is what the first frame after the paste waited for.
//
// The blocks held are known by their nodes (a block's node stays the same object until the block
// changes); this plugin's node views draw a held block as its stand-in and hand every other block
// to the view the editor would have used. A block built is given an empty node decoration for one
// transaction, which is what makes the editor draw it anew; a held block that changes is drawn
// anew anyway, for real.

import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet, type EditorView, type NodeView, type NodeViewConstructor } from '@tiptap/pm/view';
import type { Node as PMNode, Schema } from '@tiptap/pm/model';
import { stepRange } from '../editor/blockViews';
import { DEFER_FROM_BLOCKS, GAP_MS, KEEP_AT_ENDS, QuietSlices, SLICE, buttonHeld, guessedHeight, pastedMeta, scrollerOf, watchInput } from './pasteDefer';

export const pasteHoldKey = new PluginKey<DecorationSet>('pasteHold');

/** How far beyond the screen a held block is built as the page scrolls (in screens). */
const NEAR = 1;

/** The blocks (node objects, which stay the same while a block is not changed) held, per editor. */
interface Holding {
  /** Each held block's stand-in class (see `heightClass`). */
  nodes: WeakMap<PMNode, string>;
  /** The stand-ins in the page. */
  views: Set<HeldView>;
}

/**
 * The top-level blocks of `doc` to hold after a paste that inserted `range`: those wholly inside
 * it but the first and last `keep`, when there are at least `least` and any of them is not a text
 * block (a paste of text blocks alone is left to `pasteDefer`). Empty otherwise.
 */
export function heldBlocks(doc: PMNode, range: { from: number; to: number }, least = DEFER_FROM_BLOCKS, keep = KEEP_AT_ENDS): PMNode[] {
  const inside: PMNode[] = [];
  let plain = true;
  doc.forEach((node, pos) => {
    if (pos < range.from || pos + node.nodeSize > range.to) return;
    inside.push(node);
    plain &&= node.isTextblock;
  });
  if (plain || inside.length < least || inside.length <= 2 * keep) return [];
  return inside.slice(keep, inside.length - keep);
}

/**
 * The class of the stand-ins of one paste: every one of them the mean guessed height of its
 * blocks, by a style rule rather than a style of its own, so that the engine styles thousands of
 * them as one (an element with a style attribute of its own is styled alone).
 */
const heights = new Map<number, string>();
let sheet: CSSStyleSheet | null = null;

function heightClass(em: number): string {
  const half = Math.max(2, Math.round(em * 2));
  let cls = heights.get(half);
  if (cls) return cls;
  cls = `paste-held paste-held-${half}`;
  heights.set(half, cls);
  if (typeof document !== 'undefined') {
    if (!sheet) {
      const el = document.createElement('style');
      document.head.append(el);
      sheet = el.sheet;
    }
    sheet?.insertRule(`.paste-held-${half} { min-height: ${half / 2}em; }`, sheet.cssRules.length);
  }
  return cls;
}

/** The stand-in of a held block: an empty box of about the block's height. */
class HeldView implements NodeView {
  dom: HTMLElement;

  constructor(
    public node: PMNode,
    readonly getPos: () => number | undefined,
    private readonly holding: Holding,
  ) {
    this.dom = document.createElement('div');
    this.dom.className = holding.nodes.get(node) ?? 'paste-held';
    stand.set(this.dom, this);
    holding.views.add(this);
  }

  /** A block changed or built is drawn anew, for real. */
  update(node: PMNode): boolean {
    return node === this.node && this.holding.nodes.has(node);
  }

  ignoreMutation = () => true;
  stopEvent = () => false;

  destroy() {
    this.holding.views.delete(this);
  }
}

const stand = new WeakMap<Element, HeldView>();

/**
 * The state: the blocks built by the last transaction that built any, each with an empty node
 * decoration. The decoration is what makes the editor redraw a block whose node did not change;
 * it means nothing else, and is replaced by the next build's.
 */
function apply(tr: Transaction, set: DecorationSet, state: EditorState, holding: Holding): DecorationSet {
  const { doc } = state;
  if (tr.docChanged && (tr.getMeta('paste') || tr.getMeta(pastedMeta))) {
    const range = stepRange(tr);
    const blocks = range && range.from < range.to ? heldBlocks(doc, range) : [];
    if (blocks.length) {
      const cls = heightClass(blocks.reduce((a, n) => a + guessedHeight(n), 0) / blocks.length);
      for (const n of blocks) holding.nodes.set(n, cls);
    }
  }
  if (holding.views.size === 0 && !tr.getMeta(pasteHoldKey)) return tr.docChanged ? set.map(tr.mapping, doc) : set;
  const built: number[] = [];
  const build = (pos: number) => {
    const node = doc.nodeAt(pos);
    if (node && holding.nodes.delete(node)) built.push(pos);
  };
  for (const pos of (tr.getMeta(pasteHoldKey) as number[] | undefined) ?? []) build(pos);
  // the blocks the selection reaches (all of them for a selection of the whole page)
  if (tr.selectionSet || tr.docChanged) {
    const { from, to } = state.selection;
    doc.nodesBetween(from, to, (node, pos) => {
      if (holding.nodes.has(node)) build(pos);
      return false;
    });
  }
  if (!built.length) return tr.docChanged ? set.map(tr.mapping, doc) : set;
  return DecorationSet.create(doc, built.map((pos) => Decoration.node(pos, pos + doc.nodeAt(pos)!.nodeSize, {})));
}

/** Each editor's holding, by its plugin (found from a view's state). */
const holdings = new WeakMap<Plugin, Holding>();

/**
 * A table view class whose tables are held like any other block. The editor's own node views
 * (the table's among them) come before every plugin's, so a held table would otherwise be
 * built in full: in the 1 MB web page, its thousand tables and their twenty thousand elements
 * were what the first frame's style waited for. The table extension makes its view with `new`
 * and no position; a held table's stand-in reads its position from the page.
 */
export function holdableTableView<V extends new (node: PMNode, cellMinWidth: number, view?: EditorView, attrs?: Record<string, unknown>) => NodeView>(View: V): V {
  function HoldableTableView(node: PMNode, cellMinWidth: number, view?: EditorView, attrs?: Record<string, unknown>): NodeView {
    const plugin = view && pasteHoldKey.get(view.state);
    const holding = plugin && holdings.get(plugin);
    if (view && holding?.nodes.has(node)) {
      let held: HeldView | null = null;
      // (a stand-in has no content: the view's start is the position after the table opens)
      const getPos = () => (held?.dom.isConnected ? view.posAtDOM(held.dom, 0) - 1 : undefined);
      return (held = new HeldView(node, getPos, holding));
    }
    return new View(node, cellMinWidth, view, attrs);
  }
  return HoldableTableView as unknown as V;
}

/**
 * The node views of the schema's block types: a held block's stand-in, else whatever view the
 * editor would have drawn the block with (another plugin's, or its own from the schema). The
 * editor's own node views come before these (tables: `holdableTableView`).
 */
function nodeViews(schema: Schema, holding: Holding, self: () => Plugin): Record<string, NodeViewConstructor> {
  const out: Record<string, NodeViewConstructor> = {};
  const fallbacks = new WeakMap<readonly Plugin[], Map<string, NodeViewConstructor | null>>();
  const fallback = (view: EditorView, name: string): NodeViewConstructor | null => {
    const plugins = view.state.plugins;
    let byName = fallbacks.get(plugins);
    if (!byName) fallbacks.set(plugins, (byName = new Map()));
    if (!byName.has(name)) {
      const other = plugins.find((p) => p !== self() && (p.props.nodeViews as Record<string, NodeViewConstructor> | undefined)?.[name]);
      byName.set(name, other ? (other.props.nodeViews as Record<string, NodeViewConstructor>)[name] : null);
    }
    return byName.get(name)!;
  };
  for (const [name, type] of Object.entries(schema.nodes)) {
    if (!type.isBlock || type === schema.topNodeType) continue;
    out[name] = (node, view, getPos, decos, inner) => {
      if (holding.nodes.has(node)) return new HeldView(node, getPos, holding);
      const next = fallback(view, name);
      // (no view: the editor draws the node from its schema)
      return next ? next(node, view, getPos, decos, inner) : (null as unknown as NodeView);
    };
  }
  return out;
}

/**
 * Builds held blocks: those near the screen as the page scrolls or changes (on the frame after
 * it), and the rest in slices once the page has been quiet for a moment, nearest the screen
 * first. A slice keeps the block at the top of the screen where it was.
 */
class Builder {
  private frame = 0;
  private readonly slices = new QuietSlices(() => this.slice());

  constructor(
    private readonly view: EditorView,
    private readonly holding: Holding,
  ) {
    watchInput();
    window.addEventListener('scroll', this.onScroll, { capture: true, passive: true });
    window.addEventListener('resize', this.onScroll, { passive: true });
  }

  private onScroll = () => {
    if (this.holding.views.size) this.soon();
  };

  /** After a change: the blocks near the screen on the next frame, the rest later. */
  update() {
    if (!this.holding.views.size) return this.cancel();
    this.soon();
    this.slices.begin();
    this.slices.schedule(GAP_MS);
  }

  private soon() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      if (!this.view.isDestroyed) this.buildNear();
    });
  }

  /** The top-level children from the first whose box reaches `top` on (binary search). */
  private firstBelow(top: number): number {
    const kids = this.view.dom.children;
    let lo = 0;
    let hi = kids.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (kids[mid].getBoundingClientRect().bottom < top) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  /** The positions of held blocks among the top-level children from index `i`, up to `n`, in order. */
  private heldFrom(i: number, step: 1 | -1, n: number, bottom = Infinity): number[] {
    const kids = this.view.dom.children;
    const out: number[] = [];
    for (; i >= 0 && i < kids.length && out.length < n; i += step) {
      if (step > 0 && kids[i].getBoundingClientRect().top > bottom) break;
      const v = stand.get(kids[i]);
      const pos = v?.getPos();
      if (v && pos !== undefined) out.push(pos);
    }
    return out;
  }

  private release(positions: number[]) {
    if (!positions.length) return;
    const kids = this.view.dom.children;
    const anchor = kids[this.firstBelow(0)] ?? null;
    const before = anchor?.getBoundingClientRect().top ?? 0;
    this.view.dispatch(this.view.state.tr.setMeta(pasteHoldKey, positions).setMeta('addToHistory', false));
    if (anchor && anchor.isConnected) {
      const moved = anchor.getBoundingClientRect().top - before;
      if (Math.abs(moved) >= 1) scrollerOf(this.view).scrollTop += moved;
    }
  }

  /** Builds the held blocks within a screen of the screen. */
  private buildNear() {
    const h = window.innerHeight || 800;
    const from = this.firstBelow(-NEAR * h);
    this.release(this.heldFrom(from, 1, Infinity, (1 + NEAR) * h));
  }

  /** One slice: the held blocks below the screen first, then those above it. */
  private slice() {
    if (this.view.isDestroyed || !this.holding.views.size) return;
    if (buttonHeld()) return this.slices.schedule(GAP_MS);
    const at = this.firstBelow(0);
    const below = this.heldFrom(at, 1, SLICE);
    this.release(below.length ? below : this.heldFrom(at, -1, SLICE));
    this.slices.schedule(GAP_MS);
  }

  private cancel() {
    this.slices.cancel();
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
  }

  destroy() {
    this.cancel();
    window.removeEventListener('scroll', this.onScroll, { capture: true });
    window.removeEventListener('resize', this.onScroll);
  }
}

export function pasteHoldPlugin(schema: Schema): Plugin<DecorationSet> {
  const holding: Holding = { nodes: new WeakMap(), views: new Set() };
  const plugin: Plugin<DecorationSet> = new Plugin<DecorationSet>({
    key: pasteHoldKey,
    state: {
      init: () => DecorationSet.empty,
      apply: (tr, set, _old, state) => apply(tr, set, state, holding),
    },
    props: {
      decorations: (state) => pasteHoldKey.getState(state),
      nodeViews: nodeViews(schema, holding, () => plugin),
    },
    view(view) {
      const b = new Builder(view, holding);
      return { update: () => b.update(), destroy: () => b.destroy() };
    },
  });
  holdings.set(plugin, holding);
  return plugin;
}
