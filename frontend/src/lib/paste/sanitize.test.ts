import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import { editorExtensions } from '../editor/extensions';
import { parsePastedHtml, sanitizePastedHtml } from './sanitize';

const schema = getSchema(editorExtensions({ getPageId: () => 'pg', placeholder: '' }));
/** The parsed paste as compact JSON (block ids left out: they are set when the blocks land). */
const parsed = (html: string) => {
  const frag = parsePastedHtml(html, schema);
  if (!frag) return null;
  type J = { type: string; text?: string; marks?: { attrs?: { href?: string } }[]; attrs?: Record<string, unknown>; content?: J[] };
  const strip = (n: J): J => {
    const { attrs, content, ...rest } = n;
    const kept = attrs && Object.fromEntries(Object.entries(attrs).filter(([k, v]) => k !== 'blockId' && v !== null && v !== ''));
    return { ...rest, ...(kept && Object.keys(kept).length ? { attrs: kept } : {}), ...(content ? { content: content.map(strip) } : {}) };
  };
  return (frag.toJSON() as J[]).map(strip);
};
const text = (html: string) => {
  const frag = parsePastedHtml(html, schema);
  return frag ? frag.textBetween(0, frag.size, '|', ' ') : null;
};

describe('pasted HTML filter', () => {
  it.each([
    ['nothing but a script', '<script>alert(1)</script>', null],
    ['only blanks and a remote picture without alt', '<p> \n </p><img src="https://e.x/a.png">', null],
    ['inline text gets a paragraph', 'loose <b>words</b>', 'loose words'],
    ['a remote picture becomes its alt text', '<p>a <img src="https://e.x/p.png" alt=" cat "> b</p>', 'a cat b'],
    ['source layout between blocks and tags is dropped', '<p>one</p>\n<p><b>x</b>\n<i>y</i></p>\n  <p>two</p>', 'one|xy|two'],
    ['other whitespace still separates words', '<p><b>x</b> \n<i>y</i></p>', 'x y'],
    ['an unknown wrapper is unwrapped, its children kept', '<article><h2>t</h2><p>body</p></article>', 't|body'],
  ])('%s', (_n, html, want) => {
    expect(text(html)).toBe(want);
  });

  it('keeps only the attributes each tag may carry, links to allowed addresses, pictures from the program', () => {
    const html =
      '<p title="t" class="c" style="color:red" onclick="x()" data-track="1">' +
      '<a href="https://e.x/" title="w" target="_blank" onmouseover="x()">web</a> ' +
      '<a href=" java\u0000script:alert(1)">bad</a> <a href="mailto:a@e.x">mail</a> ' +
      `<img src="${location.origin}/__local/p.png" alt="mine" width="9"></p>`;
    const clean = sanitizePastedHtml(html)!;
    expect(clean).toBe(
      `<p><a href="https://e.x/" title="w">web</a> <a>bad</a> <a href="mailto:a@e.x">mail</a> <img src="${location.origin}/__local/p.png" alt="mine"></p>`,
    );
    const marks = parsed(html)![0].content!;
    expect(marks.filter((t) => t.marks?.length).map((t) => [t.text, t.marks![0].attrs?.href])).toEqual([
      ['web', 'https://e.x/'],
      ['mail', 'mailto:a@e.x'],
    ]);
  });

  it('the text filter and the parsed paste read the same structure', () => {
    const html = '<h2 id="s">Head <a href="#s">¶</a></h2><ul><li>a <em>b</em></li></ul><table><tr><th colspan="2">h</th></tr><tr><td>1</td><td>2</td></tr></table><blockquote><p>q</p></blockquote><hr>';
    expect(parsed(html)).toEqual(parsed(sanitizePastedHtml(html)!));
    expect(parsed(html)!.map((n) => n.type)).toEqual(['heading', 'list', 'table', 'blockquote', 'horizontalRule']);
  });
});
