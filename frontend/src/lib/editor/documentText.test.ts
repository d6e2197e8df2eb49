import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import { documentExtensions } from '../doc/schema';
import { documentText } from './documentText';

const schema = getSchema(documentExtensions());
const t = (text: string, marks?: object[]) => ({ type: 'text', text, ...(marks ? { marks } : {}) });

describe('documentText', () => {
  // the text a save sends must be exactly JSON.stringify(doc.toJSON())
  const CASES: [string, object][] = [
    ['one empty paragraph', { type: 'doc', content: [{ type: 'paragraph' }] }],
    ['marks, attributes and escapes', { type: 'doc', content: [
      { type: 'heading', attrs: { level: 2, blockId: 'd1' }, content: [t('a "q" \\ \u2028', [{ type: 'bold' }, { type: 'link', attrs: { href: 'https://x' } }])] },
      { type: 'list', attrs: { blockTitle: 'T' }, content: [{ type: 'listItem', attrs: { marker: 'task', checked: true }, content: [{ type: 'paragraph', content: [t('i')] }] }] },
      { type: 'codeBlock', attrs: { language: 'rust' }, content: [t('let a\n')] },
    ] }],
  ];
  it.each(CASES)('%s', (_name, json) => {
    const doc = schema.nodeFromJSON(json);
    expect(documentText(doc)).toBe(JSON.stringify(doc.toJSON()));
    // after an edit of one block the kept texts of the others still add up to the whole
    const edited = doc.copy(doc.content.replaceChild(0, doc.child(0).type.create(doc.child(0).attrs, schema.text('new'))));
    expect(documentText(edited)).toBe(JSON.stringify(edited.toJSON()));
  });
});
