// Decorations that follow the selection and the focus: the accent on selected containers and
// text, the mark on the block holding the caret, and the touch insert handle beside an empty
// line. None of them is part of the document.

import { Extension } from '@tiptap/core';
import { NodeSelection, Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import type { Node as PMNode } from '@tiptap/pm/model';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { ElementEvent } from '../commands/events';

/** The node types whose selection is framed. */
const FRAMED = new Set(['blockquote', 'list', 'codeBlock', 'recipeBlock', 'decisionBlock', 'qaBlock', 'chart', 'attachment', 'table']);

/** Whether the editor has the focus, as the editor's focus and blur transactions report it. */
const focusKey = new PluginKey<boolean>('editorFocus');

function focusPlugin() {
  return new Plugin<boolean>({
    key: focusKey,
    state: {
      init: () => false,
      apply: (tr: Transaction, had: boolean) => (tr.getMeta('focus') ? true : tr.getMeta('blur') ? false : had),
    },
  });
}

const focused = (state: EditorState) => focusKey.getState(state) === true;

/** The top-level block holding the whole selection, or null when it spans two. */
function caretTop(state: EditorState): { node: PMNode; pos: number } | null {
  const { $from, $to, from, to } = state.selection;
  const first = $from.index(0);
  // a selection ending right after a top-level node ends in that node
  const last = $to.depth === 0 && to > from ? $to.index(0) - 1 : $to.index(0);
  if (first !== last || first >= state.doc.childCount) return null;
  return { node: state.doc.child(first), pos: $from.depth >= 1 ? $from.before(1) : from };
}

/** Memoises a decoration set on the state's document and selection. */
function perSelection(build: (state: EditorState) => DecorationSet) {
  let last: { doc: PMNode; sel: unknown; focus: boolean; set: DecorationSet } | null = null;
  return (state: EditorState) => {
    const focus = focused(state);
    if (last && last.doc === state.doc && last.sel === state.selection && last.focus === focus) return last.set;
    const set = build(state);
    last = { doc: state.doc, sel: state.selection, focus, set };
    return set;
  };
}

function accentSet(state: EditorState): DecorationSet {
  const sel = state.selection;
  if (sel.empty) return DecorationSet.empty;
  const out: Decoration[] = [];
  if (sel instanceof NodeSelection) {
    if (FRAMED.has(sel.node.type.name)) out.push(Decoration.node(sel.from, sel.to, { class: 'selection-accent-frame' }));
    return DecorationSet.create(state.doc, out);
  }
  const { from, to } = sel;
  state.doc.nodesBetween(from, to, (node, pos) => {
    const end = pos + node.nodeSize;
    if (FRAMED.has(node.type.name) && ((pos >= from && end <= to) || (pos <= from && end >= to))) {
      out.push(Decoration.node(pos, end, { class: 'selection-accent-frame' }));
    }
    if (!node.isTextblock) return true;
    const start = pos + 1;
    const stop = end - 1;
    let a = Math.max(from, start);
    let b = Math.min(to, stop);
    if (a === b) {
      // a piece that touches the block only at one point still shows as one position
      if (b < stop) b++;
      else if (a > start) a--;
    }
    if (a < b) out.push(Decoration.inline(a, b, { class: 'selection-accent' }));
    return false;
  });
  return DecorationSet.create(state.doc, out);
}

function caretSet(state: EditorState): DecorationSet {
  if (!focused(state)) return DecorationSet.empty;
  const top = caretTop(state);
  if (!top) return DecorationSet.empty;
  const { node, pos } = top;
  return DecorationSet.create(state.doc, [Decoration.node(pos, pos + node.nodeSize, { class: 'block-caret' })]);
}

function handleSet(state: EditorState): DecorationSet {
  if (!focused(state)) return DecorationSet.empty;
  const top = caretTop(state);
  if (!top) return DecorationSet.empty;
  const { node, pos } = top;
  if (!['paragraph', 'heading'].includes(node.type.name) || node.textContent.trim() !== '') return DecorationSet.empty;
  const widget = Decoration.widget(
    pos + node.nodeSize - 1,
    (view) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'touch-block-handle';
      b.contentEditable = 'false';
      b.setAttribute('aria-label', 'insert block');
      b.textContent = '+';
      b.addEventListener('mousedown', (e) => e.preventDefault());
      b.addEventListener('click', (e) => {
        e.preventDefault();
        const at = caretTop(view.state);
        const block = at ? view.nodeDOM(at.pos) : null;
        if (block) block.dispatchEvent(new CustomEvent(ElementEvent.blockInsert, { bubbles: true, detail: { block } }));
      });
      return b;
    },
    // Drawn before the caret: with the caret ahead of an out-of-flow, non-editable button the
    // browser keeps no selection in the empty line, and the first letters typed there are lost.
    { side: -1, key: 'touch-block-handle', ignoreSelection: true, stopEvent: () => true },
  );
  return DecorationSet.create(state.doc, [widget]);
}

const accentKey = new PluginKey('selectionAccentDecorations');
const caretKey = new PluginKey('caretBlock');
const handleKey = new PluginKey('touchBlockHandle');

export const SelectionAccentDecorations = Extension.create({
  name: 'selectionAccentDecorations',
  addProseMirrorPlugins: () => [new Plugin({ key: accentKey, props: { decorations: perSelection(accentSet) } })],
});

export const CaretBlock = Extension.create({
  name: 'caretBlock',
  addProseMirrorPlugins: () => [focusPlugin(), new Plugin({ key: caretKey, props: { decorations: perSelection(caretSet) } })],
});

/** The insert handle reads the focus from `caretBlock` when that is present, else keeps its own. */
export const TouchBlockHandle = Extension.create({
  name: 'touchBlockHandle',
  addProseMirrorPlugins() {
    const own = this.editor.extensionManager.extensions.some((e) => e.name === 'caretBlock') ? [] : [focusPlugin()];
    return [...own, new Plugin({ key: handleKey, props: { decorations: perSelection(handleSet) } })];
  },
});
