// The Yjs form of a page document: a Y.Doc whose XML fragment "prosemirror" holds the document
// in the y-prosemirror mapping, stored as one version-1 update.

import * as Y from 'yjs';
import { prosemirrorJSONToYDoc, yDocToProsemirror } from '@tiptap/y-tiptap';
import type { Schema } from '@tiptap/pm/model';
import type { DocNode } from './types';
import { canonicalJson } from './document';

export const FRAGMENT = 'prosemirror';

export function yDocFromJson(schema: Schema, doc: DocNode): Y.Doc {
  return prosemirrorJSONToYDoc(schema, doc, FRAGMENT);
}

export function encodeYDoc(ydoc: Y.Doc): number[] {
  return Array.from(Y.encodeStateAsUpdate(ydoc));
}

export function yDocFromState(state: ArrayLike<number>): Y.Doc {
  const ydoc = new Y.Doc();
  Y.applyUpdate(ydoc, Uint8Array.from(state as ArrayLike<number>));
  return ydoc;
}

/** The document held by a Y.Doc, with the schema's defaults filled in. */
export function jsonFromYDoc(schema: Schema, ydoc: Y.Doc): DocNode {
  return yDocToProsemirror(schema, ydoc).toJSON() as DocNode;
}

/**
 * The Y.Doc to bind for a page. The stored state is used only while it still holds the page's
 * document: trail saves and pin write-backs refresh `content_json` alone, so a state that
 * decodes to something else is stale and would write old text back on the next save.
 */
export function yDocForPage(
  schema: Schema,
  normalised: DocNode,
  state: ArrayLike<number> | null | undefined,
  onUnconvertible?: (e: unknown) => void,
): Y.Doc {
  const fromJson = () => {
    try {
      return yDocFromJson(schema, normalised);
    } catch (e) {
      console.warn('yjs: could not build the shared document:', e);
      onUnconvertible?.(e);
      return new Y.Doc();
    }
  };
  if (!state || state.length === 0) return fromJson();
  try {
    const ydoc = yDocFromState(state);
    const expected = canonicalJson(schema.nodeFromJSON(normalised).toJSON());
    if (canonicalJson(jsonFromYDoc(schema, ydoc)) === expected) return ydoc;
    console.warn('yjs: stored state differs from the page content; rebuilding it from the content');
  } catch (e) {
    console.warn('yjs: stored state unreadable; rebuilding it from the content:', e);
  }
  return fromJson();
}
