// Turning the block at a position into another kind of block, in the editor, as one step.
import type { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';
import type { DocNode } from '../doc/types';
import { convertBlock, type ConvertTarget } from './blockConvert';

/** Replaces the block at `pos` with its `target` form and puts the caret at its start; false when
 * there is no block there or it has no such form. Throws when the schema refuses the new nodes. */
export function convertBlockAt(editor: Editor, pos: number, target: ConvertTarget): boolean {
  const node = editor.state.doc.nodeAt(pos);
  if (!node) return false;
  const out = convertBlock(node.toJSON() as DocNode, target);
  if (!out) return false;
  const nodes = out.map((n) => editor.schema.nodeFromJSON(n));
  const tr = editor.state.tr.replaceWith(pos, pos + node.nodeSize, nodes);
  tr.setSelection(TextSelection.near(tr.doc.resolve(pos + 1)));
  editor.view.dispatch(tr.scrollIntoView());
  editor.view.focus();
  return true;
}
