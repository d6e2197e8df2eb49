// Writing an edited pin back where it lives: into the open editor, into its stored source page,
// or only into the pin's row, in that order.
import type { DocNode } from '../doc/types';
import { saveQueue } from '../editor/saveQueue.svelte';

export type WriteTarget = 'editor' | 'source' | 'row';

export interface PinWriteSteps {
  /** The open editor takes the node in place of the pinned block; true when it did. */
  editorTake?: (pinId: string, node: DocNode) => boolean;
  beforePageWrite?: (pageId: string) => Promise<void> | void;
  pageWritten?: (pageId: string) => void;
  loadPage: (pageId: string) => Promise<string | null | undefined>;
  savePage: (pageId: string, contentJson: string) => Promise<unknown>;
  updateRow: (id: string, content: string, title: string | null) => Promise<unknown>;
}

export interface PinWrite {
  pin: { id: string; source_page_id: string | null };
  /** The new node for the open editor, when the pin's block is live there. */
  editorNode?: DocNode | null;
  /** Turns the pin's current node into the new one; null means the edit cannot be written. */
  nodeFn: (current: DocNode) => DocNode | null;
  rowContent: string;
  rowTitle: string | null;
}

/** A pinned paragraph or heading holding the edited text, line breaks kept; null for other blocks. */
export function blockWithText(n: DocNode, text: string): DocNode | null {
  if (n.type !== 'paragraph' && n.type !== 'heading') return null;
  const content: DocNode[] = [];
  text.split('\n').forEach((line, i) => {
    if (i > 0) content.push({ type: 'hardBreak' });
    if (line !== '') content.push({ type: 'text', text: line });
  });
  return content.length ? { ...n, content } : { type: n.type, attrs: n.attrs };
}

const isPinned = (n: DocNode, id: string) => n.type !== 'pinRef' && n.attrs?.pinId === id;

/** The nodes carrying the pin id, not searching inside a found node. */
export function pinnedNodes(doc: DocNode, id: string): DocNode[] {
  const out: DocNode[] = [];
  const walk = (n: DocNode) => {
    if (isPinned(n, id)) return void out.push(n);
    n.content?.forEach(walk);
  };
  walk(doc);
  return out;
}

const emptyPara = (n: DocNode) => n.type === 'paragraph' && !(n.content ?? []).some((c) => c.type !== 'text' || (c.text ?? '') !== '');

/** The node(s) as a list, empty paragraphs at both ends dropped, each carrying the pin id. */
export function stampedNodes(node: DocNode | DocNode[], id: string): DocNode[] {
  let list = Array.isArray(node) ? node : node.type === 'doc' ? (node.content ?? []) : [node];
  while (list.length && emptyPara(list[0])) list = list.slice(1);
  while (list.length && emptyPara(list[list.length - 1])) list = list.slice(0, -1);
  return list.map((n) => ({ ...n, attrs: { ...(n.attrs ?? {}), pinId: id } }));
}

/**
 * The document with the pin's nodes replaced by `nodes` at the place of the first one; the other
 * pinned nodes of the pin are removed. A document that is itself the pinned node is replaced whole.
 */
export function replacePinned(doc: DocNode, id: string, nodes: DocNode[]): DocNode {
  if (isPinned(doc, id)) return { type: 'doc', content: nodes };
  let placed = false;
  const walk = (n: DocNode): DocNode => {
    if (!n.content) return n;
    const content: DocNode[] = [];
    for (const c of n.content) {
      if (isPinned(c, id)) {
        if (!placed) content.push(...nodes);
        placed = true;
      } else content.push(walk(c));
    }
    return { ...n, content };
  };
  return walk(doc);
}

function parseDoc(text: string | null | undefined): DocNode {
  if (!text || text.trim() === '') return { type: 'doc', content: [] };
  return JSON.parse(text) as DocNode;
}

/**
 * Runs until nothing of the page waits in the save queue: a change still in the editor's wait
 * goes first (the caller flushes it), a kept failure is retried at once. Throws when the page
 * still has writing that could not be saved: writing the page now would lose it, and the kept
 * save would later overwrite the edit.
 */
export async function settlePageSaves(pageId: string): Promise<void> {
  if (!saveQueue.holds(pageId)) return;
  if (saveQueue.pendingPages().includes(pageId)) saveQueue.retryNow();
  await saveQueue.idle();
  if (saveQueue.holds(pageId)) throw new Error('the page has writing that is not saved yet');
}

/** Writes the edit; answers where it landed, or null when nowhere. */
export async function writePinEdit(w: PinWrite, steps: PinWriteSteps): Promise<WriteTarget | null> {
  const id = w.pin.id;
  if (w.editorNode && steps.editorTake) {
    try {
      if (steps.editorTake(id, w.editorNode)) return 'editor';
      console.warn('pin edit: the open editor did not take it; writing the stored page');
    } catch (e) {
      console.error('pin edit: writing to editor failed:', e);
    }
  }
  const pageId = w.pin.source_page_id;
  if (pageId) {
    try {
      await steps.beforePageWrite?.(pageId);
      const doc = parseDoc(await steps.loadPage(pageId));
      const found = isPinned(doc, id) ? [doc] : pinnedNodes(doc, id);
      if (found.length > 0) {
        const current = found.length === 1 ? found[0] : { type: 'doc', content: found };
        const node = w.nodeFn(current);
        if (!node) return null;
        const nodes = stampedNodes(node, id);
        await steps.savePage(pageId, JSON.stringify(replacePinned(doc, id, nodes)));
        steps.pageWritten?.(pageId);
        return 'source';
      }
    } catch (e) {
      // the page holds the pin and was not written: the row alone would be overwritten by
      // the next refresh of the pin from that page
      console.error('pin edit: writing to source failed:', e);
      return null;
    }
  }
  try {
    await steps.updateRow(id, w.rowContent, w.rowTitle);
    return 'row';
  } catch (e) {
    console.error('pin edit: writing to row failed:', e);
    return null;
  }
}
