import { describe, expect, it } from 'vitest';
import { getSchema } from '@tiptap/core';
import { DOMParser as ModelParser, Fragment, type Node as PMNode } from '@tiptap/pm/model';
import { editorExtensions } from '../editor/extensions';
import { parsePastedHtml, sanitizePastedDom, sanitizePastedHtml } from './sanitize';
import hostileText from '../../../e2e/fixtures/hostile-pastes.json?raw';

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

  it("reads every structure as the parser's own rule matching does", () => {
    const hostile = JSON.parse(hostileText) as { run: string; cases: [string, string][] };
    const local = `${location.origin}/__local/p.png`;
    const pages = [
      // (the frame case left out: the test DOM would try to load the frame)
      ...hostile.cases.filter(([html]) => !html.includes('<iframe')).map(([html]) => html.replaceAll('{run}', hostile.run).replaceAll('{origin}', 'http://127.0.0.1:9')),
      '<h1>a</h1><h3>b</h3><h4>c <s>d</s> <u>e</u></h4><h6>f</h6><hr><pre><code>let x = 1;\n  y</code></pre><p>g<br>h <code>i</code></p>',
      '<ul data-type="taskList"><li data-type="taskItem" data-checked="true"><p>done</p></li><li data-checked="false">open</li></ul><ol><li>one<ol><li>two</li></ol></li></ol>',
      '<ul data-list><li data-marker="ordered"><p>m</p></li></ul><div data-type="decision-block"><p>x</p></div><div data-type="qa-block"><div data-type="qa-pair"><p>q</p><p>a</p></div></div>',
      '<table><thead><tr><th colspan="2" colwidth="40,60">h</th></tr></thead><tbody><tr><td></td><td rowspan="2"><p>1</p><p>2</p></td></tr><tr><td> </td></tr></tbody></table>',
      `<div class="card"><img src="${local}" alt="mine"><span>loose <em>text</em></span></div><blockquote>bare<p>kept</p></blockquote><article><section><p>deep</p></section></article>`,
    ];
    // the pasted blocks come with fresh ids, which the schema's own reading never gives
    const ids: string[] = [];
    const withoutIds = (frag: Fragment | null | undefined) => {
      const out: PMNode[] = [];
      frag?.forEach((n) => out.push(n));
      const strip = (n: PMNode): PMNode => {
        if (n.isText) return n;
        const kids: PMNode[] = [];
        n.forEach((c) => kids.push(strip(c)));
        const attrs = 'blockId' in n.attrs ? { ...n.attrs, blockId: null } : n.attrs;
        return n.type.create(attrs, kids, n.marks);
      };
      return frag ? Fragment.from(out.map(strip)).toJSON() : null;
    };
    for (const html of pages) {
      const body = sanitizePastedDom(html, true);
      const own = body && ModelParser.fromSchema(schema).parseSlice(body, { preserveWhitespace: false }).content;
      const mine = parsePastedHtml(html, schema);
      expect(withoutIds(mine), html).toEqual(own?.toJSON() ?? null);
      own?.descendants((n) => void expect(n.attrs.blockId ?? null, html).toBeNull());
      mine?.descendants((n) => {
        if (n.type.spec.attrs && 'blockId' in n.type.spec.attrs && n.attrs.blockId) ids.push(n.attrs.blockId);
      });
    }
    expect(ids.length).toBeGreaterThan(20);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids.every((id) => /^[a-z0-9]{12}$/.test(id))).toBe(true);
  });
});
