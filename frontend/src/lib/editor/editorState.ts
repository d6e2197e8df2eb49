// Module-level state shared by every editor: the `enable_yjs` flag and the snapshot type.

import { getSetting, setSetting } from '../commands';

let yjsFlag: Promise<boolean> | null = null;

/** On unless the stored value is "false" or "0"; a failed read counts as on. Read once. */
export function yjsEnabled(): Promise<boolean> {
  yjsFlag ??= getSetting('enable_yjs')
    .then((v) => v !== 'false' && v !== '0')
    .catch(() => true);
  return yjsFlag;
}

export async function setYjsEnabled(on: boolean): Promise<void> {
  await setSetting('enable_yjs', on ? 'true' : 'false');
  yjsFlag = Promise.resolve(on);
}

export interface ActiveBlock {
  type: string;
  pos: number;
  isBoard: boolean;
  isTitled: boolean;
  isEmpty: boolean;
}

export interface EditorSnapshot {
  selectionEmpty: boolean;
  from: number;
  to: number;
  canUndo: boolean;
  canRedo: boolean;
  activeBlock: ActiveBlock | null;
  query: { kind: 'slash' | 'mention'; text: string } | null;
  inListItem: boolean;
  canIndent: boolean;
  canOutdent: boolean;
}

export const EMPTY_SNAPSHOT: EditorSnapshot = {
  selectionEmpty: true,
  from: 0,
  to: 0,
  canUndo: false,
  canRedo: false,
  activeBlock: null,
  query: null,
  inListItem: false,
  canIndent: false,
  canOutdent: false,
};

const BOARDS = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'table', 'chart', 'codeBlock']);

import type { Editor } from '@tiptap/core';
import { NodeSelection } from '@tiptap/pm/state';
import { liftListItem, sinkListItem } from '@tiptap/pm/schema-list';

/** The text typed after an open "/" or "@", read from the menus' storage. */
function menuQuery(editor: Editor): EditorSnapshot['query'] {
  const st = editor.storage as unknown as Record<string, { query?: string | null } | undefined>;
  const slash = st.slashCommands?.query;
  if (typeof slash === 'string') return { kind: 'slash', text: slash };
  const mention = st.mentionCommand?.query;
  if (typeof mention === 'string') return { kind: 'mention', text: mention };
  return null;
}

export function takeSnapshot(editor: Editor): EditorSnapshot {
  const { state } = editor;
  const sel = state.selection;
  let active: ActiveBlock | null = null;
  const mk = (node: import('@tiptap/pm/model').Node, pos: number, selected: boolean): ActiveBlock => ({
    type: node.type.name,
    pos,
    isBoard: BOARDS.has(node.type.name),
    isTitled: typeof node.attrs.blockTitle === 'string' && node.attrs.blockTitle.trim() !== '',
    isEmpty: selected ? false : node.content.size === 0,
  });
  if (sel instanceof NodeSelection && sel.$from.depth === 0) active = mk(sel.node, sel.from, true);
  else if (sel.$from.depth >= 1) active = mk(sel.$from.node(1), sel.$from.before(1), false);
  else {
    const b = sel.$from.nodeBefore ?? sel.$from.nodeAfter;
    if (b) active = mk(b, sel.$from.nodeBefore ? sel.from - b.nodeSize : sel.from, false);
  }
  const li = state.schema.nodes.listItem;
  let inList = false;
  for (let d = sel.$from.depth; d > 0; d--) if (sel.$from.node(d).type === li) inList = true;
  const can = editor.can();
  return {
    selectionEmpty: sel.empty,
    from: sel.from,
    to: sel.to,
    canUndo: typeof (can as unknown as { undo?: () => boolean }).undo === 'function' ? can.undo() : false,
    canRedo: typeof (can as unknown as { redo?: () => boolean }).redo === 'function' ? can.redo() : false,
    activeBlock: active,
    query: menuQuery(editor),
    inListItem: inList,
    canIndent: inList && sinkListItem(li)(state),
    canOutdent: inList && liftListItem(li)(state),
  };
}
