// The numbers of ordered list items, drawn from a `data-ordinal` attribute instead of a style
// counter: a style counter makes the engine revisit every counted item of the page on each
// keystroke. An item's number counts the ordered items before it in its own list (an item with
// another marker does not count); nested lists count on their own. An edit of text only maps the
// numbers along; any other edit counts again.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { AddMarkStep, RemoveMarkStep, ReplaceStep, type Step } from '@tiptap/pm/transform';
import type { Node as PMNode } from '@tiptap/pm/model';

export const listNumbersKey = new PluginKey<DecorationSet>('listNumbers');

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
      new Plugin<DecorationSet>({
        key: listNumbersKey,
        state: {
          init: (_, state) => number(state.doc),
          apply: (tr, prev, _old, state) => {
            if (!tr.docChanged) return prev;
            // an edit inside text leaves every list as it was: map the numbers along
            const text = tr.steps.every((st, i) => textOnly(st, tr.docs[i]));
            return text ? prev.map(tr.mapping, state.doc) : number(state.doc);
          },
        },
        props: { decorations: (state) => listNumbersKey.getState(state) },
      }),
    ];
  },
});
