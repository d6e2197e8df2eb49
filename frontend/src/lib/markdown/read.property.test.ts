// The Markdown reader on generated text: it fails on nothing but a malformed percent sequence in
// an image target, what it reads is a document the editor's schema takes, and no link it reads
// points at an address a link may not hold.
import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { getSchema } from '@tiptap/core';
import { editorExtensions } from '../editor/extensions';
import { isAllowedLinkAddress } from '../doc/linkAddress';
import type { DocNode } from '../doc/types';
import { markdown, params } from '../paste/pasteArbitraries';
import { markdownToDocument } from './read';
import { selectionToMarkdown } from './write';

const schema = getSchema(editorExtensions({ getPageId: () => 'pg', placeholder: '' }));

// Whole lines of the forms the writer writes, so the block readers (tables, structured blocks,
// comments, day markers, front matter) are reached as often as the inline ones.
const LINES = [
  '---', 'velbrin: 1', 'page_id: p', '# Head', '### Considered', '### Chose', '### Because', '### Given', '### Steps',
  '### Result', 'Q: why', 'A: because', '| a | b |', '| --- | --- |', '| 1 \\| 2 | x |', '```js', '```', '> quote',
  '- [ ] open', '- [x] done', '  - inner', '1. one', '---', '<!-- velbrin block id=b1 kind=decision state=superseded pin=p1 -->',
  '<!-- velbrin block kind=recipe -->', '<!-- velbrin block kind=qa -->', '<!-- velbrin:pin:p2 -->',
  '<!-- velbrin:chart-source:{"kind":"flowchart","source":{"direction":"LR","nodes":[],"edges":[]}} -->',
  '<!-- velbrin:chart-source:{bad -->', '## 2024-05-01 — rain', '![cat](../images/a%20b.png)', '![cat](%E0%A4%A)', '',
];
const text = fc
  .array(fc.oneof({ weight: 2, arbitrary: fc.constantFrom(...LINES) }, { weight: 3, arbitrary: markdown }), { maxLength: 12 })
  .map((l) => l.join('\n'));

function links(n: DocNode, out: string[] = []): string[] {
  for (const m of n.marks ?? []) if (m.type === 'link') out.push(String(m.attrs?.href ?? ''));
  for (const c of n.content ?? []) links(c, out);
  return out;
}

/** Each block as the paste inserts it: a node of the schema, whole. */
function checkBlocks(doc: DocNode, md: string) {
  expect(doc.type, md).toBe('doc');
  for (const b of doc.content ?? []) expect(() => schema.nodeFromJSON(b).check(), `${md}\n${JSON.stringify(b)}`).not.toThrow();
}

/** The document, or the error the read failed with. */
function read(md: string): DocNode | Error {
  try {
    return markdownToDocument(md);
  } catch (e) {
    return e as Error;
  }
}

describe('Markdown reader, generated text', () => {
  // Found by the properties below: inline code under another mark, and a mark inside a mark of its
  // own type, read as text the schema refuses (a code mark excludes every other mark, a text holds
  // one mark of each type), so the whole paste fell back to plain text.
  it.each([
    ['*`x`*', '"code"'],
    ['**`x`**', '"code"'],
    ['~~`x`~~', '"code"'],
    ['[`x`](https://e.x)', '"code"'],
    ['*` `\n**', '"code"'],
    ['*a ** **b*', '"italic"'],
    ['*https://example.org/x\n** **\n*', '"italic"'],
    ['[a [b](https://b.x) c](https://a.x)', 'https://b.x'],
  ])('reads %j into blocks the schema takes', (md, kept) => {
    const doc = markdownToDocument(md);
    checkBlocks(doc, md);
    expect(JSON.stringify(doc)).toContain(kept);
    checkBlocks(markdownToDocument(selectionToMarkdown(doc)), md);
  });

  it('fails only on a malformed percent sequence in an image target, and reads blocks the schema takes', () => {
    fc.assert(
      fc.property(text, (md) => {
        const doc = read(md);
        if (doc instanceof Error) {
          expect(doc, md).toBeInstanceOf(URIError);
          expect(md, md).toMatch(/!\[/);
          return;
        }
        checkBlocks(doc, md);
        expect(links(doc).filter((h) => !isAllowedLinkAddress(h)), md).toEqual([]);
      }),
      params,
    );
  });

  it('reads what the copy writes of a document it read into blocks the schema takes', () => {
    fc.assert(
      fc.property(text, (md) => {
        const doc = read(md);
        if (doc instanceof Error) return;
        const again = read(selectionToMarkdown(doc));
        if (again instanceof Error) return; // an image target written as it was read
        checkBlocks(again, md);
      }),
      params,
    );
  });
});
