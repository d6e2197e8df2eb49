// The numbers of ordered list items, drawn from a `data-ordinal` attribute instead of a style
// counter: a style counter makes the engine revisit every counted item of the page on each
// keystroke. An item's number counts the ordered items before it in its own list (an item with
// another marker does not count); nested lists count on their own. An edit of text only maps the
// numbers along; any other edit counts again.
//
// The numbers are counted for the whole page but drawn only on the items near the screen (a
// screen's height either side): a new item at the top of a long list renumbers every item after
// it, and those far off screen are not touched until the page scrolls to them.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { AddMarkStep, RemoveMarkStep, ReplaceStep, type Step } from '@tiptap/pm/transform';
import type { Node as PMNode } from '@tiptap/pm/model';
import { covers, onViewMoved, visibleWindow, type DocRange } from './nearView';

interface Numbers {
  /** Every ordered item's number, for the whole document. */
  all: DecorationSet;
  /** The range whose numbers are drawn; null for the whole document. */
  win: DocRange | null;
  /** The numbers drawn: those of `all` inside `win`. */
  drawn: DecorationSet;
}

export const listNumbersKey = new PluginKey<Numbers>('listNumbers');

/** How far past the screen numbers are drawn, in screens, and how near the edge a scroll may come before they are drawn again. */
const MARGIN = 1;
const REDRAW_AT = 0.25;

/** Until the editor is laid out, the numbers drawn are those of the first blocks (pages open at their top). */
const FIRST_BLOCKS = 150;

/** The number of each ordered item of `list` by child index (0 for an item with another marker). */
export function ordinals(list: PMNode): number[] {
  let n = 0;
  const out: number[] = [];
  list.forEach((item) => out.push(item.attrs.marker === 'ordered' ? ++n : 0));
  return out;
}

function number(doc: PMNode): DecorationSet {
  const decos: Decoration[] = [];
  doc.descendants((node, pos) => {
    if (node.isTextblock) return false;
    if (node.type.name !== 'list') return true;
    const nums = ordinals(node);
    node.forEach((item, offset, i) => {
      const at = pos + 1 + offset;
      if (nums[i]) decos.push(Decoration.node(at, at + item.nodeSize, { 'data-ordinal': String(nums[i]) }));
    });
    return true;
  });
  return DecorationSet.create(doc, decos);
}

function within(doc: PMNode, all: DecorationSet, win: DocRange | null): DecorationSet {
  return win === null ? all : DecorationSet.create(doc, all.find(win.from, win.to));
}

function firstBlocks(doc: PMNode): DocRange | null {
  if (doc.childCount <= FIRST_BLOCKS) return null;
  let to = 0;
  for (let i = 0; i < FIRST_BLOCKS; i++) to += doc.child(i).nodeSize;
  return { from: 0, to };
}

/** Whether a step only edits text inside one textblock (no list can change its numbers). */
function textOnly(step: Step, doc: PMNode): boolean {
  if (step instanceof AddMarkStep || step instanceof RemoveMarkStep) return true;
  if (!(step instanceof ReplaceStep)) return false;
  const { slice, from, to } = step;
  if (slice.openStart || slice.openEnd) return false;
  let inline = true;
  slice.content.forEach((n) => (inline &&= n.isInline));
  if (!inline) return false;
  const a = doc.resolve(from);
  return a.parent.isTextblock && to <= a.end();
}

export const ListNumbers = Extension.create({
  name: 'listNumbers',
  addProseMirrorPlugins() {
    return [
      new Plugin<Numbers>({
        key: listNumbersKey,
        state: {
          init: (_, state) => {
            const all = number(state.doc);
            const win = firstBlocks(state.doc);
            return { all, win, drawn: within(state.doc, all, win) };
          },
          apply: (tr, prev, _old, state) => {
            const moved = tr.getMeta(listNumbersKey) as { win: DocRange | null } | undefined;
            if (!tr.docChanged) return moved ? { ...prev, win: moved.win, drawn: within(state.doc, prev.all, moved.win) } : prev;
            const win = moved ? moved.win : prev.win && { from: tr.mapping.map(prev.win.from, -1), to: tr.mapping.map(prev.win.to, 1) };
            // an edit inside text leaves every list as it was: map the numbers along
            const text = !moved && tr.steps.every((st, i) => textOnly(st, tr.docs[i]));
            if (text) return { all: prev.all.map(tr.mapping, state.doc), win, drawn: prev.drawn.map(tr.mapping, state.doc) };
            const all = number(state.doc);
            return { all, win, drawn: within(state.doc, all, win) };
          },
        },
        props: { decorations: (state) => listNumbersKey.getState(state)?.drawn },
        view: (view) => {
          // the drawn range follows the screen, and is moved only once the screen comes near its edge
          const follow = () => {
            const { all, win } = listNumbersKey.getState(view.state)!;
            if (all === DecorationSet.empty) return;
            if (win && covers(win, visibleWindow(view, REDRAW_AT))) return;
            const next = visibleWindow(view, MARGIN);
            const whole = next.from === 0 && next.to === view.state.doc.content.size;
            if (whole && win === null) return;
            view.dispatch(view.state.tr.setMeta(listNumbersKey, { win: whole ? null : next }).setMeta('addToHistory', false));
          };
          // looked up once laid out, and again when the page's content drawn whole is replaced
          let frame = 0;
          const soon = () => {
            if (!frame) frame = requestAnimationFrame(() => ((frame = 0), !view.isDestroyed && follow()));
          };
          soon();
          const stop = onViewMoved(view, () => listNumbersKey.getState(view.state)!.all !== DecorationSet.empty, follow);
          return {
            update(v, prevState) {
              const s = listNumbersKey.getState(v.state)!;
              if (v.state.doc !== prevState.doc && s.win === null && s.all !== DecorationSet.empty) soon();
            },
            destroy() {
              if (frame) cancelAnimationFrame(frame);
              stop();
            },
          };
        },
      }),
    ];
  },
});
