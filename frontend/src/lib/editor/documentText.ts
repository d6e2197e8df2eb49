// The JSON text of an editor document, as JSON.stringify(doc.toJSON()) writes it, built from the
// texts of its top-level blocks. A block's text is kept with the (immutable) block, so a save
// after typing in one block stringifies that block alone.

import type { Node as PMNode } from '@tiptap/pm/model';

const blockText = new WeakMap<PMNode, string>();

export function documentText(doc: PMNode): string {
  // toJSON writes type, then attrs, then content, then marks; a document has no marks.
  const head = JSON.stringify(doc.type.create(doc.attrs).toJSON());
  if (doc.childCount === 0 || doc.marks.length > 0) return JSON.stringify(doc.toJSON());
  const parts: string[] = [];
  doc.forEach((block) => {
    let text = blockText.get(block);
    if (text === undefined) blockText.set(block, (text = JSON.stringify(block.toJSON())));
    parts.push(text);
  });
  return `${head.slice(0, -1)},"content":[${parts.join(',')}]}`;
}
