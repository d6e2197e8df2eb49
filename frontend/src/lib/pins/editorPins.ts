// Pins made from the page editor: what a block pins as, making a pin and marking its source
// blocks, and the operations through which the pin views reach into the open page.
import type { Editor } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { TextSelection } from '@tiptap/pm/state';
import { createPin, deletePin, updatePinContent } from '../commands';
import type { SharedObject } from '../commands/types';
import type { DocNode } from '../doc/types';
import { stampedNodes } from './writeBack';

export type PinCategory = 'note' | 'board' | 'file';

const TITLED = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'table', 'chart', 'codeBlock']);

const BOARD_TYPES: Record<string, string> = {
  list: 'list', taskList: 'list', bulletList: 'list', orderedList: 'list',
  qaBlock: 'qa', 'qa-block': 'qa', blockquote: 'blockquote', 'recipe-block': 'recipe', recipeBlock: 'recipe',
  'decision-block': 'decision', decisionBlock: 'decision', 'code-block': 'code', codeBlock: 'code', chart: 'chart',
};

/** The kind of board a block element is, or null for a plain block. */
export function boardKind(el: HTMLElement | null, node: PMNode): string | null {
  const dt = el?.getAttribute('data-type') ?? '';
  if (node.type.name === 'table' || el?.matches('table') || el?.querySelector('table')) return 'table';
  if (BOARD_TYPES[dt]) return BOARD_TYPES[dt];
  if (BOARD_TYPES[node.type.name]) return BOARD_TYPES[node.type.name];
  if (el?.matches('ul,ol')) return 'list';
  if (el?.matches('blockquote')) return 'blockquote';
  return null;
}

const isAttachment = (n: PMNode) => n.type.name === 'attachment' || n.type.name === 'localImage';

function attachmentsIn(node: PMNode): PMNode[] {
  const out: PMNode[] = [];
  if (isAttachment(node)) out.push(node);
  node.descendants((n) => {
    if (isAttachment(n)) out.push(n);
    return true;
  });
  return out;
}

export function categoryOf(el: HTMLElement | null, node: PMNode): PinCategory {
  const atts = attachmentsIn(node);
  const board = boardKind(el, node);
  if (atts.length > 0) {
    if (isAttachment(node) || (node.childCount === 1 && isAttachment(node.child(0)))) return 'file';
    return board ? 'board' : 'note';
  }
  return board ? 'board' : 'note';
}

export const docJson = (nodes: PMNode[]) => JSON.stringify({ type: 'doc', content: nodes.map((n) => n.toJSON()) });

/** The board's title: the node's, the element's data-block-title, or its title slot's text. */
export function boardTitle(el: HTMLElement | null, node: PMNode): { title: string; fromSlot: boolean } {
  const own = String(node.attrs.blockTitle ?? '').trim();
  if (own) return { title: own, fromSlot: false };
  const data = (el?.getAttribute('data-block-title') ?? '').trim();
  if (data) return { title: data, fromSlot: false };
  const slot = el?.querySelector<HTMLInputElement>('.board-title-slot');
  const text = (slot?.value ?? slot?.textContent ?? '').trim();
  return { title: text, fromSlot: text !== '' };
}

function defaultBoardTitle(el: HTMLElement | null, node: PMNode, category: PinCategory): string {
  const data = (el?.getAttribute('data-block-title') ?? '').trim();
  if (data) return data.slice(0, 50);
  const kind = boardKind(el, node);
  let t: string;
  if (category === 'file') {
    const a = attachmentsIn(node)[0];
    t = String(a?.attrs.filename ?? '').trim() || 'file';
  } else if (kind === 'table') {
    const rows: PMNode[] = [];
    node.descendants((n) => {
      if (n.type.name === 'tableRow') rows.push(n);
      return n.type.name !== 'tableRow';
    });
    t = `table · ${rows.length}×${rows[0]?.childCount ?? 0}`;
  } else if (kind === 'list') {
    const m = node.firstChild?.attrs.marker ?? (node.type.name === 'taskList' ? 'task' : node.type.name === 'orderedList' ? 'ordered' : '');
    t = m === 'task' ? 'tasks' : m === 'ordered' ? 'numbered' : 'list';
  } else if (kind === 'qa') {
    const q = node.firstChild?.textContent.trim() || 'Q:';
    const a = node.childCount > 1 ? node.child(1).textContent.trim() || 'A:' : 'A:';
    t = `${q} / ${a}`;
  } else if (kind === 'blockquote') t = 'outline';
  else if (attachmentsIn(node).length > 0) t = node.textContent.trim() || 'note';
  else t = node.textContent.trim().slice(0, 30) || 'board';
  return t.slice(0, 50);
}

export interface PendingPin {
  category: PinCategory;
  content: string;
  defaultTitle: string;
  positions: number[];
  /** A board with a title of its own pins at once under it. */
  title: string | null;
}

/** What pinning this top-level block would make. */
export function blockPin(editor: Editor, el: HTMLElement | null, pos: number): PendingPin | null {
  const node = editor.state.doc.nodeAt(pos);
  if (!node) return null;
  const category = categoryOf(el, node);
  const text = node.textContent.trim();
  if (attachmentsIn(node).length === 0 && node.type.name !== 'chart' && text === '') return null;
  if (category === 'note' && attachmentsIn(node).length === 0) {
    return { category, content: text, defaultTitle: text.slice(0, 50), positions: [pos], title: null };
  }
  let title: string | null = null;
  if (boardKind(el, node)) {
    const bt = boardTitle(el, node);
    if (bt.title) {
      title = bt.title;
      if (bt.fromSlot && 'blockTitle' in node.attrs) editor.view.dispatch(editor.state.tr.setNodeAttribute(pos, 'blockTitle', bt.title));
    }
  }
  const fresh = editor.state.doc.nodeAt(pos) ?? node;
  return { category, content: docJson([fresh]), defaultTitle: defaultBoardTitle(el, fresh, category), positions: [pos], title };
}

/** Pin ids carried by the node or inside it, pin references excluded. */
export function pinIdsIn(node: PMNode): string[] {
  const out: string[] = [];
  const take = (n: PMNode) => {
    if (n.type.name !== 'pinRef' && typeof n.attrs.pinId === 'string' && n.attrs.pinId) out.push(n.attrs.pinId);
  };
  take(node);
  node.descendants((n) => {
    take(n);
    return true;
  });
  return out;
}

/** The top-level blocks the selection overlaps. */
export function selectedBlocks(editor: Editor): { pos: number; node: PMNode }[] {
  const { from, to } = editor.state.selection;
  const out: { pos: number; node: PMNode }[] = [];
  editor.state.doc.forEach((node, offset) => {
    if (offset + node.nodeSize > from && offset < to) out.push({ pos: offset, node });
  });
  return out;
}

export function selectionPin(editor: Editor): PendingPin | null {
  const blocks = selectedBlocks(editor);
  if (blocks.length === 0 || editor.state.selection.empty) return null;
  const text = blocks.map((b) => b.node.textContent.trim()).filter((t) => t !== '').join(' ').trim().slice(0, 50);
  return {
    category: 'board',
    content: docJson(blocks.map((b) => b.node)),
    defaultTitle: text || `${blocks.length} blocks`,
    positions: blocks.map((b) => b.pos),
    title: null,
  };
}

/** The already-pinned check: a pin is the block's pin only by id. */
export function pinOfBlock(pins: readonly SharedObject[], pinId: string | null | undefined): SharedObject | null {
  if (!pinId) return null;
  return pins.find((p) => p.id === pinId) ?? null;
}

export interface ConfirmArgs {
  title: string;
  category: PinCategory;
  content: string;
  positions: number[];
  lineageId: string | null;
  pageId: string;
}

/**
 * Makes the pin and marks its source blocks with its id. When the blocks cannot be marked the
 * pin is taken back (an unmarked pin would be orphaned by the next save) and the failure is
 * thrown to the caller, who says so.
 */
export async function confirmPin(editor: Editor, a: ConfirmArgs): Promise<{ pin: SharedObject; content: string } | null> {
  if (!a.content) return null;
  let pin: SharedObject;
  try {
    pin = await createPin(a.lineageId, a.pageId, a.category, a.content, a.title || null);
  } catch (e) {
    console.error('Failed to pin block:', e);
    return null;
  }
  if (!pin?.id) return null;
  let content = a.content;
  if (a.positions.length > 0) {
    try {
      const { state } = editor;
      const tr = state.tr;
      for (const pos of a.positions) {
        const node = tr.doc.nodeAt(pos);
        if (!node || !node.type.spec.attrs || !('pinId' in node.type.spec.attrs)) continue;
        tr.setNodeAttribute(pos, 'pinId', pin.id);
        if (a.title && a.positions.length === 1 && TITLED.has(node.type.name) && 'blockTitle' in node.attrs) tr.setNodeAttribute(pos, 'blockTitle', a.title);
      }
      const stamped = a.positions.map((p) => tr.doc.nodeAt(p)).filter((n): n is PMNode => !!n && n.attrs.pinId === pin.id);
      if (stamped.length === 0) throw new Error('no source block could carry the pin');
      editor.view.dispatch(tr);
      if (a.category !== 'note') {
        content = docJson(stamped);
        await updatePinContent(pin.id, content, a.title || null).catch(() => null);
      }
    } catch (e) {
      console.error('Failed to stamp pinId on source node:', e);
      await deletePin(pin.id).catch((d) => console.error('Failed to take back an unmarked pin:', d));
      throw e;
    }
  }
  return { pin, content };
}

function pinnedRanges(doc: PMNode, id: string): { from: number; to: number; node: PMNode }[] {
  const out: { from: number; to: number; node: PMNode }[] = [];
  doc.descendants((n, pos) => {
    if (n.type.name !== 'pinRef' && n.attrs.pinId === id) {
      out.push({ from: pos, to: pos + n.nodeSize, node: n });
      return false;
    }
    return true;
  });
  return out;
}

/** Replaces the pin's run of blocks by `nodes` at the place of its first block. */
export function spliceNodeAtPinId(editor: Editor | null, id: string, nodes: DocNode | DocNode[] | null): boolean {
  if (!editor || !id || !nodes) return false;
  try {
    const list = stampedNodes(nodes, id);
    if (list.length === 0) return false;
    const ranges = pinnedRanges(editor.state.doc, id);
    if (ranges.length === 0) return false;
    const tr = editor.state.tr;
    for (const r of ranges.slice(1).reverse()) tr.delete(r.from, r.to);
    tr.replaceWith(ranges[0].from, ranges[0].to, list.map((n) => editor.schema.nodeFromJSON(n)));
    editor.view.dispatch(tr);
    return true;
  } catch (e) {
    console.error('replacePinRunInEditor failed:', e);
    return false;
  }
}

export function setBlockTitleAtPinId(editor: Editor | null, id: string, title: string): boolean {
  if (!editor) return false;
  try {
    const r = pinnedRanges(editor.state.doc, id)[0];
    if (!r || !('blockTitle' in r.node.attrs)) return false;
    editor.view.dispatch(editor.state.tr.setNodeAttribute(r.from, 'blockTitle', title));
    return true;
  } catch (e) {
    console.error('setBlockTitleAtPinId failed:', e);
    return false;
  }
}

export function scrollToPinId(editor: Editor | null, id: string): boolean {
  if (!editor) return false;
  const r = pinnedRanges(editor.state.doc, id)[0];
  if (!r) return false;
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.near(editor.state.doc.resolve(r.from + 1))).scrollIntoView());
  const el = editor.view.nodeDOM(r.from);
  if (el instanceof HTMLElement) {
    // The selection's own scroll only acts while the editor holds the focus, which a reveal from
    // outside the page (a launch action, the pins panel) does not give it.
    el.scrollIntoView({ block: 'center' });
    el.style.transition = 'background 250ms';
    el.style.background = 'var(--warm-accent-soft, rgba(196,77,40,0.12))';
    setTimeout(() => {
      el.style.background = '';
      setTimeout(() => (el.style.transition = ''), 300);
    }, 700);
  }
  return true;
}

/** Pin id → live content of the pinned blocks in the open document. */
export function liveBlocks(doc: DocNode | null | undefined): Map<string, DocNode> {
  const groups = new Map<string, DocNode[]>();
  const walk = (n: DocNode) => {
    const id = n.type !== 'pinRef' ? n.attrs?.pinId : null;
    if (typeof id === 'string' && id) return void groups.set(id, [...(groups.get(id) ?? []), n]);
    n.content?.forEach(walk);
  };
  if (doc) walk(doc);
  const out = new Map<string, DocNode>();
  for (const [id, list] of groups) out.set(id, list.length === 1 ? list[0] : { type: 'doc', content: list });
  return out;
}
