// Keyboard rules around blocks: lists and their markers, leaving containers with Enter and
// Escape, moving out of a container with the arrow keys, Tab kept inside the editor, the
// decision state and blocks moved with Alt and the arrows.

import { Extension, InputRule, type Editor } from '@tiptap/core';
import { Selection, TextSelection, NodeSelection, type EditorState, type Transaction } from '@tiptap/pm/state';
import type { Node as PMNode, ResolvedPos } from '@tiptap/pm/model';
import { liftListItem, sinkListItem, splitListItem } from '@tiptap/pm/schema-list';
import { today } from '../dates/localDate';
import { titleSlotOf } from './blockViews';

const EXITABLE_BY_ENTER = new Set(['blockquote', 'codeBlock', 'recipeBlock', 'decisionBlock']);
const ESC_CONTAINERS = new Set(['list', 'blockquote', 'codeBlock', 'recipeBlock', 'decisionBlock', 'qaBlock']);
const TITLED = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'codeBlock', 'table', 'chart']);
const MOVABLE_INNER = new Set(['tableRow', 'listItem']);
const MOVABLE_NESTED = new Set(['list', 'blockquote', 'qaBlock', 'table']);
const PARENT_UNITS = new Set(['list', 'blockquote', 'qaBlock', 'table', 'listItem']);

/** Depth of the innermost ancestor whose type is in `types`, or -1. */
function innermost($pos: ResolvedPos, types: Set<string>): number {
  for (let d = $pos.depth; d > 0; d--) if (types.has($pos.node(d).type.name)) return d;
  return -1;
}

function emptyCaret(state: EditorState): ResolvedPos | null {
  const { selection } = state;
  if (!selection.empty || !(selection instanceof TextSelection) || !selection.$from.parent.isTextblock) return null;
  return selection.$from;
}

/** Puts the caret right after the node ending at `after`: into the next text block, else a new paragraph. */
function caretAfter(editor: Editor, after: number, tr = editor.state.tr): boolean {
  const next = tr.doc.resolve(after).nodeAfter;
  if (next && next.isTextblock) {
    tr.setSelection(TextSelection.create(tr.doc, after + 1));
  } else {
    tr.insert(after, editor.schema.nodes.paragraph.create());
    tr.setSelection(TextSelection.create(tr.doc, after + 1));
  }
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

/** Enter in an empty last text block of a blockquote, code block, recipe or decision leaves it. */
function enterExit(editor: Editor): boolean {
  const $c = emptyCaret(editor.state);
  if (!$c || $c.parent.content.size > 0) return false;
  const d = innermost($c, EXITABLE_BY_ENTER);
  if (d < 0) return false;
  const container = $c.node(d);
  const end = $c.end(d);
  if ($c.after() !== end && container.type.name !== 'codeBlock') return false;
  const tr = editor.state.tr;
  const start = $c.before(d);
  if (container.type.name === 'codeBlock') {
    tr.replaceWith(start, $c.after(d), editor.schema.nodes.paragraph.create());
    tr.setSelection(TextSelection.create(tr.doc, start + 1));
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  // drop the empty line when the container's content allows it
  const blockStart = $c.before();
  let after = $c.after(d);
  try {
    const t2 = editor.state.tr.delete(blockStart, $c.after());
    t2.doc.check();
    tr.delete(blockStart, $c.after());
    after = tr.mapping.map(after);
  } catch {
    /* the container needs the line: keep it */
  }
  tr.insert(after, editor.schema.nodes.paragraph.create());
  tr.setSelection(TextSelection.create(tr.doc, after + 1));
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

function escExit(editor: Editor): boolean {
  const { state } = editor;
  const $c = state.selection.$from;
  const d = innermost($c, ESC_CONTAINERS);
  if (d < 0) return false;
  const node = $c.node(d);
  const tr = state.tr;
  if (node.type.name === 'list' && d > 1 && $c.node(d - 1).type.name === 'listItem') {
    const itemDepth = d + 1;
    const item = $c.node(itemDepth);
    if (item && item.textContent === '' && item.childCount === 1) return liftListItem(state.schema.nodes.listItem)(state, editor.view.dispatch);
    const parentItem = $c.node(d - 1);
    const at = $c.after(d - 1);
    tr.insert(at, state.schema.nodes.listItem.create({ marker: parentItem.attrs.marker }, state.schema.nodes.paragraph.create()));
    tr.setSelection(TextSelection.create(tr.doc, at + 2));
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  let after = $c.after(d);
  if (node.type.name === 'list' && node.childCount > 1 && $c.depth > d) {
    const item = $c.node(d + 1);
    if (item.textContent === '' && item.childCount === 1) {
      tr.delete($c.before(d + 1), $c.after(d + 1));
      after = tr.mapping.map(after);
    }
  }
  return caretAfter(editor, after, tr);
}

/** Escape in a table (no other container around the caret): continue below it, or add an item. */
function escTitled(editor: Editor): boolean {
  const $c = editor.state.selection.$from;
  const d = innermost($c, TITLED);
  if (d < 0) return false;
  return caretAfter(editor, $c.after(d));
}

/** ArrowDown at the very end of a container moves past it (a paragraph is added at the end). */
function arrowDownOut(editor: Editor): boolean {
  const $c = emptyCaret(editor.state);
  if (!$c || $c.parentOffset !== $c.parent.content.size) return false;
  const d = innermost($c, TITLED);
  if (d < 0) return false;
  if ($c.pos + 1 !== $c.end(d) && !(($c.after() === $c.end(d)) && isLastTextblock($c, d))) return false;
  return caretAfter(editor, $c.after(d));
}

function isLastTextblock($c: ResolvedPos, d: number): boolean {
  let last = -1;
  $c.node(d).descendants((n, pos) => {
    if (n.isTextblock) last = pos;
    return !n.isTextblock;
  });
  return $c.before() === $c.start(d) + last;
}

function listEnter(editor: Editor): boolean {
  const { state } = editor;
  const $c = emptyCaret(state);
  if (!$c) return false;
  const itemDepth = innermost($c, new Set(['listItem']));
  if (itemDepth < 0) return false;
  const item = $c.node(itemDepth);
  const list = $c.node(itemDepth - 1);
  const emptyItem = item.childCount === 1 && item.textContent === '' && $c.parent === item.firstChild;
  if (!emptyItem) {
    // split; the new item copies the item's attributes (marker and checked state)
    return splitListItem(state.schema.nodes.listItem, { ...item.attrs, blockTitle: null, pinId: null })(state, editor.view.dispatch);
  }
  const lastItem = $c.index(itemDepth - 1) === list.childCount - 1;
  const nested = itemDepth - 1 > 1 && $c.node(itemDepth - 2).type.name === 'listItem';
  if (nested && lastItem) {
    const parentMarker = $c.node(itemDepth - 2).attrs.marker;
    if (!liftListItem(state.schema.nodes.listItem)(state, editor.view.dispatch)) return true;
    if (parentMarker !== 'bullet') {
      const s = editor.state;
      const d = innermost(s.selection.$from, new Set(['listItem']));
      if (d > 0) editor.view.dispatch(s.tr.setNodeMarkup(s.selection.$from.before(d), undefined, { ...s.selection.$from.node(d).attrs, marker: parentMarker, checked: false }));
    }
    return true;
  }
  if (lastItem && !nested) {
    const at = $c.after(itemDepth);
    const tr = state.tr.insert(at, state.schema.nodes.listItem.create({ marker: item.attrs.marker, checked: false }, state.schema.nodes.paragraph.create()));
    tr.setSelection(TextSelection.create(tr.doc, at + 2));
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  return true;
}

function listBackspace(editor: Editor): boolean {
  const { state } = editor;
  const $c = emptyCaret(state);
  if (!$c || $c.parentOffset !== 0 || $c.parent.content.size > 0) return false;
  const itemDepth = $c.depth - 1;
  if (itemDepth < 1 || $c.node(itemDepth).type.name !== 'listItem' || $c.node(itemDepth).childCount !== 1) return false;
  const listDepth = itemDepth - 1;
  const list = $c.node(listDepth);
  const index = $c.index(listDepth);
  const tr = state.tr;
  if (index === 0) {
    if (listDepth === 1 && $c.before(listDepth) === 0) return liftListItem(state.schema.nodes.listItem)(state, editor.view.dispatch);
    const from = list.childCount === 1 ? $c.before(listDepth) : $c.before(itemDepth);
    const to = list.childCount === 1 ? $c.after(listDepth) : $c.after(itemDepth);
    const before = $c.before(listDepth);
    tr.delete(from, to);
    const sel = TextSelection.near(tr.doc.resolve(Math.max(0, before)), -1);
    tr.setSelection(sel);
    if (tr.doc.childCount === 0) return false;
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  const start = $c.before(itemDepth);
  tr.delete(start, $c.after(itemDepth));
  tr.setSelection(TextSelection.near(tr.doc.resolve(start), -1));
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

function inside(state: EditorState, type: string): boolean {
  return innermost(state.selection.$from, new Set([type])) >= 0;
}

/**
 * A command whose work dispatches its own transactions. The transaction the command runner
 * made before it is stale by then and is not sent (sending it would apply a transaction to a
 * state it was not made from).
 */
const own = (run: (editor: Editor) => boolean) => ({ editor, tr }: { editor: Editor; tr: Transaction }) => {
  tr.setMeta('preventDispatch', true);
  return run(editor);
};

function toggleBlockState(editor: Editor, pos?: number): boolean {
  if (!editor.isEditable) return false;
  const { state } = editor;
  let at = pos;
  if (at === undefined) {
    const sel = state.selection;
    if (sel instanceof NodeSelection && sel.node.type.name === 'decisionBlock') at = sel.from;
    else {
      const d = innermost(sel.$from, new Set(['decisionBlock']));
      if (d < 0) return false;
      at = sel.$from.before(d);
    }
  }
  const node = state.doc.nodeAt(at);
  if (!node || node.type.name !== 'decisionBlock') return false;
  const next = node.attrs.blockState === 'superseded' ? 'standing' : 'superseded';
  editor.view.dispatch(state.tr.setNodeMarkup(at, undefined, { ...node.attrs, blockState: next, blockStateAt: today() }));
  return true;
}

/** Swaps the node at `pos` with its previous or next sibling; answers its new position. */
function swapNode(tr: Transaction, pos: number, dir: 'up' | 'down'): number | null {
  if (pos < 0 || pos >= tr.doc.content.size) return null;
  const $p = tr.doc.resolve(pos);
  const node = $p.nodeAfter;
  if (!node) return null;
  const index = $p.index();
  const other = dir === 'up' ? index - 1 : index + 1;
  if (other < 0 || other >= $p.parent.childCount) return null;
  const sibling = $p.parent.child(other);
  tr.delete(pos, pos + node.nodeSize);
  const target = dir === 'up' ? pos - sibling.nodeSize : pos + sibling.nodeSize;
  tr.insert(target, node);
  return target;
}

/** Depth of the unit Alt-arrows move: a table row, list item or nested container, else the top-level block. */
function unitDepth($c: ResolvedPos): number {
  for (let i = $c.depth; i > 0; i--) {
    const t = $c.node(i).type.name;
    if (MOVABLE_INNER.has(t) || (i > 1 && MOVABLE_NESTED.has(t))) return i;
  }
  return Math.min(1, $c.depth);
}

/** Moves the node at depth `d` around the caret; the caret keeps its offset inside it. */
function moveAtDepth(editor: Editor, d: number, dir: 'up' | 'down'): boolean {
  const { state } = editor;
  const $c = state.selection.$from;
  if (d < 1 || $c.depth < d) return false;
  const start = $c.before(d);
  const offset = state.selection.from - start;
  const tr = state.tr;
  const target = swapNode(tr, start, dir);
  if (target === null) return false;
  tr.setSelection(TextSelection.near(tr.doc.resolve(Math.min(target + offset, tr.doc.content.size))));
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

function moveUnit(editor: Editor, dir: 'up' | 'down'): boolean {
  return moveAtDepth(editor, unitDepth(editor.state.selection.$from), dir);
}

/** Moves the list, blockquote, q&a block, table or list item right around the caret's unit. */
function moveParentUnit(editor: Editor, dir: 'up' | 'down'): boolean {
  const $c = editor.state.selection.$from;
  for (let i = unitDepth($c) - 1; i > 0; i--) {
    if (PARENT_UNITS.has($c.node(i).type.name)) return moveAtDepth(editor, i, dir);
  }
  return false;
}

/** Moves the node at `pos` one place among its siblings; answers its new position or null. */
export function moveBlockAt(editor: Editor, pos: number, dir: 'up' | 'down'): number | null {
  const tr = editor.state.tr;
  const target = swapNode(tr, pos, dir);
  if (target === null) return null;
  editor.view.dispatch(tr.scrollIntoView());
  return target;
}

/** Moves the node at `pos` to `index` among its siblings (clamped); the caret goes to its start. */
function moveBlockTo(editor: Editor, pos: number, index: number): boolean {
  const { state } = editor;
  if (pos < 0 || pos >= state.doc.content.size) return false;
  const $p = state.doc.resolve(pos);
  const node = $p.nodeAfter;
  if (!node) return false;
  const parent = $p.parent;
  const from = $p.index();
  const to = Math.max(0, Math.min(parent.childCount - 1, Math.trunc(index)));
  if (to === from) return false;
  const tr = state.tr.delete(pos, pos + node.nodeSize);
  let target = $p.start();
  for (let i = 0, seen = 0; seen < to; i++) {
    if (i === from) continue;
    target += parent.child(i).nodeSize;
    seen++;
  }
  tr.insert(target, node);
  tr.setSelection(Selection.near(tr.doc.resolve(target + 1)));
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    blockKeys: {
      toggleBlockState: (pos?: number) => ReturnType;
      setMarker: (marker: string) => ReturnType;
      setMarkerWithChecked: (marker: string, checked: boolean) => ReturnType;
      toggleTaskList: () => ReturnType;
      toggleBulletList: () => ReturnType;
      toggleOrderedList: () => ReturnType;
      splitListItemAtCursor: () => ReturnType;
      liftListItemOnce: () => ReturnType;
      sinkListItemOnce: () => ReturnType;
      moveUnit: (direction: 'up' | 'down') => ReturnType;
      moveParentUnit: (direction: 'up' | 'down') => ReturnType;
      moveBlockAt: (position: number, direction: 'up' | 'down') => ReturnType;
      moveBlockTo: (position: number, index: number) => ReturnType;
    };
  }
}

function setMarker(editor: Editor, marker: string, checked = false, exact = false): boolean {
  const { state } = editor;
  const $c = state.selection.$from;
  const d = innermost($c, new Set(['listItem']));
  if (d > 0) {
    const list = $c.node(d - 1);
    if (marker === 'none' || (marker === 'plain' && list.childCount === 1)) return liftListItem(state.schema.nodes.listItem)(state, editor.view.dispatch);
    const item = $c.node(d);
    editor.view.dispatch(state.tr.setNodeMarkup($c.before(d), undefined, { ...item.attrs, marker, checked: marker === 'task' ? (exact ? checked : checked || item.attrs.checked) : false }));
    return true;
  }
  if (marker === 'none' || marker === 'plain') return false;
  return editor.chain().wrapIn('list').command(({ tr }) => {
    const $p = tr.selection.$from;
    const di = innermost($p, new Set(['listItem']));
    if (di > 0) tr.setNodeMarkup($p.before(di), undefined, { ...$p.node(di).attrs, marker, checked: marker === 'task' && checked });
    return true;
  }).run();
}

export const BlockTabNoop = Extension.create({
  name: 'blockTabNoop',
  addKeyboardShortcuts() {
    const tab = (dir: 'in' | 'out') => () => {
      const s = this.editor.state;
      if (inside(s, 'listItem')) {
        const li = s.schema.nodes.listItem;
        (dir === 'in' ? sinkListItem(li) : liftListItem(li))(s, this.editor.view.dispatch);
        return true;
      }
      if (inside(s, 'tableCell') || inside(s, 'tableHeader')) return false;
      return true;
    };
    return { Tab: tab('in'), 'Shift-Tab': tab('out') };
  },
});

export const BlockState = Extension.create({
  name: 'blockState',
  priority: 200,
  addCommands: () => ({
    toggleBlockState: (pos?: number) => own((editor) => toggleBlockState(editor, pos)),
  }),
  addKeyboardShortcuts() {
    return { 'Mod-Enter': () => toggleBlockState(this.editor) };
  },
});

export const BlockEscExit = Extension.create({
  name: 'blockEscExit',
  addKeyboardShortcuts() {
    return { Escape: () => escExit(this.editor) || escTitled(this.editor) };
  },
});

/**
 * Opens a title slot and gives it the focus, with the caret at `column` or its end. A closed slot
 * is not drawn at all (a page of thousands of blocks would otherwise carry a field per block), so
 * it cannot take the focus until its row is marked open; the slot's own blur closes it again.
 */
export function enterTitleSlot(slot: HTMLInputElement, column?: number): boolean {
  const row = slot.parentElement;
  row?.classList.add('is-open');
  slot.focus();
  if (document.activeElement !== slot) {
    row?.classList.remove('is-open');
    return false;
  }
  const at = Math.min(column ?? slot.value.length, slot.value.length);
  slot.setSelectionRange(at, at);
  return true;
}

/**
 * Puts the focus into the title slot standing before the top-level block at `pos` (next frame);
 * a shell at rest gets its live controls first.
 */
export function focusTitleSlot(editor: Editor, pos: number, column?: number): boolean {
  const slot = titleSlotOf(editor.view, pos);
  if (!slot || slot.disabled) return false;
  requestAnimationFrame(() => enterTitleSlot(slot, column));
  return true;
}

/** ArrowUp at the very start of a titled container selects it and enters its title slot. */
function arrowUpIntoTitle(editor: Editor): boolean {
  const $c = emptyCaret(editor.state);
  if (!$c) return false;
  const d = innermost($c, TITLED);
  if (d !== 1) return false;
  const start = $c.before(d);
  if ($c.node(d).type.name === 'codeBlock') {
    if ($c.parent.textContent.slice(0, $c.parentOffset).includes('\n')) return false;
  } else if ($c.pos !== firstTextPos($c.node(d), start)) return false;
  if (!focusTitleSlot(editor, start)) return false;
  editor.view.dispatch(editor.state.tr.setSelection(NodeSelection.create(editor.state.doc, start)));
  return true;
}

function firstTextPos(node: PMNode, start: number): number {
  let at = -1;
  node.descendants((n, p) => {
    if (at < 0 && n.isTextblock) at = start + 1 + p + 1;
    return at < 0;
  });
  return at;
}

/** ArrowDown at the end of a top-level text block goes into the next container's title slot. */
function arrowDownIntoTitle(editor: Editor): boolean {
  const $c = emptyCaret(editor.state);
  if (!$c || $c.depth !== 1 || $c.parentOffset !== $c.parent.content.size) return false;
  const next = editor.state.doc.resolve($c.after()).nodeAfter;
  if (!next || !TITLED.has(next.type.name)) return false;
  return focusTitleSlot(editor, $c.after());
}

const LEAVABLE_LINES = new Set(['blockquote', 'recipeBlock', 'decisionBlock']);

/** Number of text blocks inside `node`. */
function textblockCount(node: PMNode): number {
  let n = 0;
  node.descendants((c) => {
    if (c.isTextblock) n++;
    return !c.isTextblock;
  });
  return n;
}

/**
 * Backspace in an empty line of a blockquote, recipe or decision that is not its first removes
 * the line (when the container may lose it); in the empty only line at a titled container's
 * start it enters the title slot instead of deleting the block.
 */
function backspaceEdge(editor: Editor): boolean {
  const { state } = editor;
  const $c = emptyCaret(state);
  if (!$c || $c.parentOffset !== 0 || $c.parent.content.size > 0 || $c.parent.type.name === 'codeBlock') return false;
  const d = innermost($c, TITLED);
  if (d < 0) return false;
  const container = $c.node(d);
  const first = $c.before() === firstTextPos(container, $c.before(d)) - 1;
  if (!first && LEAVABLE_LINES.has(container.type.name)) {
    const tr = state.tr.delete($c.before(), $c.after());
    try {
      tr.doc.check();
    } catch {
      return false; // the container needs the line
    }
    tr.setSelection(Selection.near(tr.doc.resolve(tr.mapping.map($c.before(), -1)), -1));
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  if (first && container.type.name !== 'list' && d === 1 && textblockCount(container) <= 1) {
    return focusTitleSlot(editor, $c.before(d));
  }
  return false;
}

/** What the `blockTitle` extension keeps: the block whose slot takes the focus once its view exists. */
export interface BlockTitleStorage {
  pendingFocusPos: number | null;
}

export const BlockEdges = Extension.create<Record<string, never>, BlockTitleStorage>({
  name: 'blockTitle',
  addStorage: () => ({ pendingFocusPos: null }),
  addKeyboardShortcuts() {
    return {
      Enter: () => enterExit(this.editor),
      Backspace: () => backspaceEdge(this.editor),
      ArrowDown: () => arrowDownIntoTitle(this.editor) || arrowDownOut(this.editor),
      ArrowUp: () => arrowUpIntoTitle(this.editor),
    };
  },
});

/** Enter in q&a blocks, recipes and decisions moves from slot to slot. */
function slotEnter(editor: Editor): boolean {
  const { state } = editor;
  const $c = emptyCaret(state);
  if (!$c) return false;
  const schema = state.schema;
  const pairDepth = innermost($c, new Set(['qaPair']));
  const slotHost = innermost($c, new Set(['recipeBlock', 'decisionBlock']));
  if (pairDepth > 0 && pairDepth > slotHost) {
    if ($c.depth !== pairDepth + 1) return false;
    const index = $c.index(pairDepth);
    const pairStart = $c.before(pairDepth);
    if (index === 0) {
      const answerStart = pairStart + 1 + $c.node(pairDepth).child(0).nodeSize + 1;
      editor.view.dispatch(state.tr.setSelection(TextSelection.create(state.doc, answerStart)).scrollIntoView());
      return true;
    }
    const at = $c.after(pairDepth);
    const tr = state.tr.insert(at, schema.nodes.qaPair.create(null, [schema.nodes.paragraph.create(), schema.nodes.paragraph.create()]));
    tr.setSelection(TextSelection.create(tr.doc, at + 2));
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  if (slotHost < 0) return false;
  const host = $c.node(slotHost);
  const slotIndex = $c.index(slotHost);
  const listSlot = host.type.name === 'recipeBlock' ? 1 : 0;
  if (slotIndex === listSlot && $c.depth > slotHost + 1) {
    const itemDepth = innermost($c, new Set(['listItem']));
    const list = $c.node(slotHost + 1);
    const item = itemDepth > 0 ? $c.node(itemDepth) : null;
    const lastItem = itemDepth === slotHost + 2 && $c.index(slotHost + 1) === list.childCount - 1;
    if (!item || item.textContent !== '' || !lastItem) return false; // the list rules apply
    const tr = state.tr;
    if (list.childCount > 1) tr.delete($c.before(itemDepth), $c.after(itemDepth));
    const nextSlot = tr.mapping.map($c.after(slotHost + 1));
    tr.setSelection(TextSelection.near(tr.doc.resolve(nextSlot + 1)));
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  if ($c.depth !== slotHost + 1) return false;
  if ($c.parent.content.size > 0) return editor.commands.setHardBreak();
  if (slotIndex < host.childCount - 1) {
    const next = $c.after();
    editor.view.dispatch(state.tr.setSelection(TextSelection.near(state.doc.resolve(next + 1))).scrollIntoView());
    return true;
  }
  return caretAfter(editor, $c.after(slotHost));
}

/** Backspace at the start of an empty question or answer of a q&a block. */
function qaBackspace(editor: Editor): boolean {
  const { state } = editor;
  const $c = emptyCaret(state);
  if (!$c || $c.parentOffset !== 0 || $c.parent.content.size > 0) return false;
  const pairDepth = $c.depth - 1;
  if (pairDepth < 2 || $c.node(pairDepth).type.name !== 'qaPair') return false;
  const blockDepth = pairDepth - 1;
  const block = $c.node(blockDepth);
  const pair = $c.node(pairDepth);
  const pairIndex = $c.index(blockDepth);
  const inQuestion = $c.index(pairDepth) === 0;
  const tr = state.tr;
  const pairStart = $c.before(pairDepth);
  const removePair = () => tr.delete(pairStart, $c.after(pairDepth));
  /** The caret at the end of the previous pair's answer (the pair before `pairStart`). */
  const toPreviousAnswer = () => tr.setSelection(Selection.near(tr.doc.resolve(pairStart - 2), -1));
  const blockToParagraph = () => {
    const start = $c.before(blockDepth);
    tr.replaceWith(start, $c.after(blockDepth), state.schema.nodes.paragraph.create());
    tr.setSelection(TextSelection.create(tr.doc, start + 1));
  };
  if (inQuestion) {
    if (pairIndex > 0) {
      removePair();
      toPreviousAnswer();
    } else if (block.childCount === 1 && pair.child(1).content.size === 0) {
      blockToParagraph();
    } else {
      return false;
    }
  } else if (pair.child(0).content.size === 0) {
    if (block.childCount === 1) blockToParagraph();
    else if (pairIndex === 0) {
      removePair();
      tr.setSelection(Selection.near(tr.doc.resolve(Math.min(pairStart + 2, tr.doc.content.size)), 1));
    } else {
      removePair();
      toPreviousAnswer();
    }
  } else {
    tr.setSelection(Selection.near(tr.doc.resolve($c.before() - 1), -1));
  }
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

export const SlotKeys = Extension.create({
  name: 'slotKeys',
  addKeyboardShortcuts() {
    return {
      Enter: () => slotEnter(this.editor),
      Backspace: () => qaBackspace(this.editor),
      'Shift-Enter': () => inside(this.editor.state, 'qaBlock') && this.editor.commands.setHardBreak(),
    };
  },
});

export const BlockMovement = Extension.create({
  name: 'blockMovement',
  addCommands: () => ({
    moveUnit: (dir: 'up' | 'down') => own((editor) => moveUnit(editor, dir)),
    moveParentUnit: (dir: 'up' | 'down') => own((editor) => moveParentUnit(editor, dir)),
    moveBlockAt: (pos: number, dir: 'up' | 'down') => own((editor) => moveBlockAt(editor, pos, dir) !== null),
    moveBlockTo: (pos: number, index: number) => own((editor) => moveBlockTo(editor, pos, index)),
  }),
  addKeyboardShortcuts() {
    return {
      'Alt-ArrowUp': () => moveUnit(this.editor, 'up'),
      'Alt-ArrowDown': () => moveUnit(this.editor, 'down'),
      'Alt-Shift-ArrowUp': () => moveParentUnit(this.editor, 'up'),
      'Alt-Shift-ArrowDown': () => moveParentUnit(this.editor, 'down'),
    };
  },
});

export const ListKeys = Extension.create({
  name: 'listKeys',
  addCommands: () => ({
    setMarker: (m: string) => own((editor) => setMarker(editor, m)),
    setMarkerWithChecked: (m: string, checked: boolean) => own((editor) => setMarker(editor, m, m === 'task' && checked, true)),
    toggleTaskList: () => own((editor) => setMarker(editor, 'task')),
    toggleBulletList: () => own((editor) => setMarker(editor, 'bullet')),
    toggleOrderedList: () => own((editor) => setMarker(editor, 'ordered')),
    splitListItemAtCursor: () =>
      own((editor) => {
        const { state } = editor;
        const d = innermost(state.selection.$from, new Set(['listItem']));
        if (d < 1) return false;
        const item = state.selection.$from.node(d);
        return splitListItem(state.schema.nodes.listItem, { ...item.attrs, blockTitle: null, pinId: null })(state, editor.view.dispatch);
      }),
    liftListItemOnce: () => own((editor) => liftListItem(editor.schema.nodes.listItem)(editor.state, editor.view.dispatch)),
    sinkListItemOnce: () => own((editor) => sinkListItem(editor.schema.nodes.listItem)(editor.state, editor.view.dispatch)),
  }),
  addKeyboardShortcuts() {
    return {
      Enter: () => listEnter(this.editor),
      Backspace: () => listBackspace(this.editor),
      'Shift-Enter': () => inside(this.editor.state, 'listItem') && this.editor.commands.setHardBreak(),
    };
  },
  addInputRules() {
    const rule = (find: RegExp, marker: (m: RegExpMatchArray) => [string, boolean]) =>
      new InputRule({
        find,
        handler: ({ state, range, match }) => {
          const $s = state.doc.resolve(range.from);
          if ($s.parentOffset !== 0 || inside(state, 'codeBlock')) return null;
          state.tr.delete(range.from, range.to);
          const [m, checked] = marker(match);
          const ed = this.editor;
          queueMicrotask(() => setMarker(ed, m, checked));
        },
      });
    return [
      rule(/^\[( |x|X)?\]\s$/, (m) => ['task', m[1] === 'x' || m[1] === 'X']),
      rule(/^[-*]\s$/, () => ['bullet', false]),
      rule(/^1\.\s$/, () => ['ordered', false]),
    ];
  },
});

export type { PMNode };
