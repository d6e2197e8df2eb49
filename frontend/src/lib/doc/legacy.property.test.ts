// The legacy document conversion on generated documents of the older forms (lists of the three
// old types, task items, items without a marker, the old recipe name, question blocks of loose
// paragraphs): the result holds none of the old forms, the editor's schema takes it, converting
// it again changes nothing, the document given is never changed, and a current document comes
// back as the same object. Any stored value is read as a document or refused with the reason the
// page shows.
import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { getSchema } from '@tiptap/core';
import { editorExtensions } from '../editor/extensions';
import { params } from '../paste/pasteArbitraries';
import { readStoredDoc, unreadableReason } from './document';
import { hasLegacyNodes, normaliseLegacyNodes } from './legacy';
import type { DocNode } from './types';

const schema = getSchema(editorExtensions({ getPageId: () => 'pg', placeholder: '' }));

const words = fc.constantFrom('a', 'Q: why', 'A: so', 'Q: ', 'A: ', 'step', 'x y');
const para: fc.Arbitrary<DocNode> = fc.option(words, { nil: undefined }).map((t) => (t ? { type: 'paragraph', content: [{ type: 'text', text: t }] } : { type: 'paragraph' }));

const qa = fc.array(para, { minLength: 1, maxLength: 5 }).map((content): DocNode => ({ type: 'qaBlock', content }));

const old: fc.Arbitrary<DocNode> = fc.letrec<{ block: DocNode; list: DocNode; inItem: DocNode }>((tie) => ({
  block: fc.oneof(
    { depthSize: 'small', withCrossShrink: true },
    para,
    tie('list'),
    qa,
    fc.tuple(fc.constantFrom('algorithmBlock', 'recipeBlock'), para, tie('block'), para).map(([type, ...content]) => ({ type, content })),
    fc.array(tie('block'), { minLength: 1, maxLength: 3 }).map((content) => ({ type: 'blockquote', content })),
  ),
  list: fc
    .tuple(
      fc.constantFrom('bulletList', 'orderedList', 'taskList', 'list'),
      fc.option(fc.record({ start: fc.nat(9), itemTypeName: fc.constant('listItem'), blockTitle: fc.constantFrom('todo', null) }), { nil: undefined }),
      fc.array(
        fc.tuple(fc.constantFrom('listItem', 'taskItem'), fc.constantFrom(undefined, null, 'bullet', 'task', 'ordered'), fc.boolean(), fc.array(tie('inItem'), { maxLength: 2 })),
        { minLength: 1, maxLength: 3 },
      ),
    )
    .map(([type, attrs, items]) => ({
      type,
      ...(attrs ? { attrs } : {}),
      content: items.map(([itemType, marker, checked, rest]) => ({
        type: itemType,
        ...(marker === undefined && itemType === 'listItem' ? {} : { attrs: { ...(marker === undefined ? {} : { marker }), checked } }),
        content: [{ type: 'paragraph', content: [{ type: 'text', text: 'item' }] }, ...rest],
      })),
    })),
  // what a list item holds after its first paragraph
  inItem: fc.oneof({ depthSize: 'small' }, para, tie('list'), qa),
})).block;
const oldDoc = fc.array(old, { minLength: 1, maxLength: 4 }).map((content): DocNode => ({ type: 'doc', content }));

function types(n: DocNode, out: Set<string> = new Set()): Set<string> {
  out.add(n.type);
  for (const c of n.content ?? []) types(c, out);
  return out;
}
function unmarked(n: DocNode): boolean {
  return (n.type === 'listItem' && (n.attrs?.marker === undefined || n.attrs?.marker === null)) || (n.content ?? []).some(unmarked);
}
const deepFreeze = <T>(v: T): T => {
  if (v && typeof v === 'object') {
    Object.values(v).forEach(deepFreeze);
    Object.freeze(v);
  }
  return v;
};

describe('legacy documents, generated', () => {
  it('convert to the current forms, once and for all, without touching the stored tree', () => {
    fc.assert(
      fc.property(oldDoc, (doc) => {
        const before = JSON.stringify(doc);
        const out = normaliseLegacyNodes(deepFreeze(doc));
        expect(JSON.stringify(doc)).toBe(before);
        const seen = types(out);
        for (const t of ['bulletList', 'orderedList', 'taskList', 'taskItem', 'algorithmBlock']) expect(seen.has(t), before).toBe(false);
        expect(unmarked(out), before).toBe(false);
        expect(() => schema.nodeFromJSON(out).check(), `${before}\n${JSON.stringify(out)}`).not.toThrow();
        expect(normaliseLegacyNodes(out), before).toEqual(out);
        if (!hasLegacyNodes(doc)) expect(out).toBe(doc);
      }),
      params,
    );
  });

  it('read any stored value as a document, or say why it cannot be opened', () => {
    const reasons = ['its stored text is not a page document', 'its content does not fit the page format of this version'];
    fc.assert(
      fc.property(fc.oneof(fc.json(), fc.string({ maxLength: 40 }), fc.jsonValue().map((v) => ({ type: 'doc', content: v }))), (stored) => {
        const doc = readStoredDoc(stored as string | object);
        expect(doc.type).toBe('doc');
        try {
          normaliseLegacyNodes(doc);
        } catch (e) {
          expect(e).toBeInstanceOf(Error);
          expect(reasons).toContain(unreadableReason(e));
        }
      }),
      params,
    );
  });
});
