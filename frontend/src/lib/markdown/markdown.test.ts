import { describe, expect, it } from 'vitest';
import { Parser, type Node as CmNode } from 'commonmark';
import type { DocNode } from '../doc/types';
import { documentToMarkdown, pageToMarkdown, selectionToMarkdown } from './write';
import { markdownToDocument } from './read';
import { readFrontMatter, scalar, writeFrontMatter } from './frontMatter';

const t = (text: string, ...marks: (string | { type: string; attrs: Record<string, unknown> })[]): DocNode => ({
  type: 'text',
  text,
  ...(marks.length ? { marks: marks.map((m) => (typeof m === 'string' ? { type: m } : m)) } : {}),
});
const p = (...content: DocNode[]): DocNode => (content.length ? { type: 'paragraph', content } : { type: 'paragraph' });
const doc = (...content: DocNode[]): DocNode => ({ type: 'doc', content });
const item = (marker: string, checked: boolean, ...content: DocNode[]): DocNode => ({ type: 'listItem', attrs: { marker, checked }, content });

/** One of every node and mark. */
const corpus = doc(
  { type: 'heading', attrs: { level: 1 }, content: [t('Garden ')] .concat([t('plan', 'italic')]) },
  p(t('plain, '), t('bold', 'bold'), t(' '), t('both', 'bold', 'italic'), t(' '), t('gone', 'strike'), t(' '), t('under', 'underline'), t(' '), t('site', { type: 'link', attrs: { href: 'https://example.org/a(b)' } })),
  p(t('code '), t('a\\b`c', 'code'), t(' and '), t('x*y', 'code'), { type: 'hardBreak' }, t('second line')),
  p(t('see '), { type: 'pageRef', attrs: { targetId: 'p1', labelSnapshot: 'garden:tomatoes' } }, t(' and '), { type: 'pinRef', attrs: { pinId: 'pin7', labelSnapshot: 'soil recipe' } }),
  { type: 'blockquote', content: [p(t('quoted')), p(t('more'))] },
  { type: 'list', attrs: { blockTitle: 'todo' }, content: [item('task', true, p(t('done'))), item('task', false, p(t('open')))] },
  { type: 'list', content: [item('ordered', false, p(t('one'))), item('ordered', false, p(t('two')), { type: 'list', content: [item('bullet', false, p(t('inner')))] })] },
  { type: 'codeBlock', attrs: { language: 'js' }, content: [t('let a = 1;\n```\nmore\n')] },
  { type: 'table', content: [
    { type: 'tableRow', content: [{ type: 'tableHeader', content: [p(t('k'))] }, { type: 'tableHeader', content: [p(t('v'))] }] },
    { type: 'tableRow', content: [{ type: 'tableCell', content: [p(t('a|b'))] }, { type: 'tableCell', content: [p(t('2'))] }] },
  ] },
  { type: 'decisionBlock', attrs: { blockId: 'd1hoy06xtv0a', blockState: 'superseded', blockStateAt: '2024-03-02' }, content: [p(t('stay')), p(t('go')), p(t('cheaper'))] },
  { type: 'recipeBlock', content: [p(t('flour')), { type: 'list', content: [item('bullet', false, p(t('mix')))] }, p(t('bread'))] },
  { type: 'qaBlock', content: [{ type: 'qaPair', content: [p(t('why?')), p(t('because'))] }, { type: 'qaPair', content: [p(t('when?')), p()] }] },
  { type: 'chart', attrs: { kind: 'flowchart', source: { direction: 'LR', nodes: [{ id: 'a-1', label: 'say "hi" <b>', shape: 'diamond' }], edges: [{ from: 'a-1', to: 'a-1', label: '-->' }] } } },
  { type: 'dayMarker', attrs: { date: '2024-05-01', whatMatters: 'rain*' } },
  p(t('picture '), { type: 'localImage', attrs: { src: 'x', alt: 'a cat', localPath: '/home/u/my cat.png', display: 'block' } }),
  { type: 'horizontalRule' },
  p(t('- not a list')),
  p(t('1. not ordered')),
  p(t('# not a heading')),
  p(t('> not a quote')),
  p(t('| not a table |')),
  p(t('---')),
  p(t('+ nor this')),
);

/** The block kinds commonmark sees at the top level, with a little of their content. */
function cmShape(md: string): string[] {
  const root = new Parser().parse(md);
  const out: string[] = [];
  for (let n: CmNode | null = root.firstChild; n; n = n.next) {
    if (n.type === 'heading') out.push(`heading${n.level}`);
    else if (n.type === 'list') out.push(`list:${n.listType}`);
    else if (n.type === 'code_block') out.push(`code:${n.info}`);
    else if (n.type === 'paragraph') out.push(`p:${text(n)}`);
    else out.push(n.type);
  }
  return out;
}

function text(n: CmNode): string {
  const w = n.walker();
  let s = '';
  for (let e = w.next(); e; e = w.next()) if (e.entering && (e.node.type === 'text' || e.node.type === 'code')) s += e.node.literal;
  return s;
}

function codeSpans(md: string): string[] {
  const w = new Parser().parse(md).walker();
  const out: string[] = [];
  for (let e = w.next(); e; e = w.next()) if (e.entering && e.node.type === 'code') out.push(e.node.literal ?? '');
  return out;
}

describe('Markdown form', () => {
  const md = documentToMarkdown(corpus, true);

  it('reads back as the same document, and writing that again gives the same text', () => {
    const back = markdownToDocument(md);
    expect(documentToMarkdown(back, true)).toBe(md);
    const kinds = back.content!.map((n) => n.type);
    expect(kinds).toEqual(corpus.content!.map((n) => n.type));
    // the known narrowing: a pin reference keeps its pin, a page reference loses its target
    const refs = back.content![3].content!.filter((n) => n.type !== 'text');
    expect(refs).toEqual([
      { type: 'pageRef', attrs: { targetId: null, labelSnapshot: 'garden:tomatoes' } },
      { type: 'pinRef', attrs: { pinId: 'pin7', labelSnapshot: 'soil recipe' } },
    ]);
    expect(back.content![2].content!.filter((n) => n.marks?.[0]?.type === 'code').map((n) => n.text)).toEqual(['a\\b`c', 'x*y']);
    expect(back.content![9].attrs).toEqual({ blockId: 'd1hoy06xtv0a', blockState: 'superseded', blockStateAt: '2024-03-02' });
    expect(back.content!.slice(-7).map((n) => n.content?.[0]?.text)).toEqual(['- not a list', '1. not ordered', '# not a heading', '> not a quote', '| not a table |', '---', '+ nor this']);
    expect(back.content![1]).toEqual(corpus.content![1]);
    expect(back.content![12].attrs).toEqual({ kind: 'flowchart', source: corpus.content![12].attrs!.source });
  });

  it('is read by a CommonMark reader as the same structure', () => {
    const shape = cmShape(md);
    expect(shape.slice(0, 4)).toEqual(['heading1', 'p:plain, bold both ~~gone~~ under site', 'p:code a\\b`c and x*ysecond line', 'p:see [[garden:tomatoes]] and [[pin:pin7|soil recipe]]']);
    expect(shape).toContain('block_quote');
    expect(shape).toContain('list:ordered');
    expect(shape).toContain('code:js');
    expect(shape).toContain('code:mermaid');
    expect(shape.slice(-7)).toEqual(['p:- not a list', 'p:1. not ordered', 'p:# not a heading', 'p:> not a quote', 'p:| not a table |', 'p:---', 'p:+ nor this']);
    expect(codeSpans(md)).toEqual(['a\\b`c', 'x*y']);
  });

  it.each([
    ['a backtick run inside', 'a``b', '```a``b```'],
    ['a leading backtick', '`x', '`` `x ``'],
    ['only backslashes', '\\\\', '`\\\\`'],
  ])('writes inline code with %s raw inside a long enough fence', (_n, code, want) => {
    const out = documentToMarkdown(doc(p(t(code, 'code'))), false).trim();
    expect(out).toBe(want);
    expect(codeSpans(out)).toEqual([code]);
    const back = markdownToDocument(out).content![0].content![0];
    expect(back).toEqual(t(code, 'code'));
  });

  it.each([
    ['a decision block', corpus.content![9], true, '<!-- velbrin block id=d1hoy06xtv0a kind=decision state=superseded at=2024-03-02 -->\n### Considered'],
    ['an id with a slash', { type: 'codeBlock', attrs: { blockId: 'a/b' }, content: [t('abc')] }, true, '<!-- velbrin block kind=code -->\n```\nabc\n```'],
    ['a copied decision', { ...corpus.content![9], attrs: { ...corpus.content![9].attrs, pinId: 'pin1' } }, 'clipboard', '<!-- velbrin block kind=decision state=superseded at=2024-03-02 -->\n### Considered'],
    ['a copied paragraph', p(t('hi')), 'clipboard', 'hi'],
    ['text with a backslash and a star', p(t('a\\*b')), false, 'a\\\\\\*b'],
  ] as const)('writes %s', (_n, node, mode, start) => {
    expect(documentToMarkdown(doc(node as DocNode), mode as true | false | 'clipboard', ['pin1']).startsWith(start)).toBe(true);
  });

  // A page's body where paragraphs meet other blocks: runs of empty lines collapse, a pinned or
  // titled paragraph gets its lines, and a derived id counts every block before it without one.
  it.each([
    ['a line break at a paragraph\'s end', [p(t('a'), { type: 'hardBreak' }), p(t('b'))], 'a  \n\nb\n'],
    ['empty lines at a text\'s end', [p(t('a\n\n')), p(t('b'))], 'a\n\nb\n'],
    [
      'a pinned paragraph without an id',
      [{ type: 'paragraph', attrs: { pinId: 'pin1' }, content: [t('pinned')] }, { type: 'paragraph', attrs: { pinId: 'pin2', blockId: 'b1' }, content: [t('other')] }],
      '<!-- velbrin block id=d10pzl4j7z2o pin=pin1 -->\npinned\n\nother\n',
    ],
    ['a titled paragraph and marked text', [{ type: 'paragraph', attrs: { blockTitle: ' Soil ' }, content: [t('x')] }, p(t('- y', 'bold')), p(t('- z'))], '**Soil**\nx\n\n**- y**\n\n\\- z\n'],
    [
      'a decision after blocks without ids',
      [{ type: 'list', content: [item('bullet', false, p(t('no id')))] }, { type: 'decisionBlock', content: [p(t('a'))] }],
      '- no id\n\n<!-- velbrin block id=dofoz2ezp65 kind=decision state=standing -->\n### Considered\na\n\n### Chose\n\n### Because\n',
    ],
  ] as const)('writes a page body with %s', (_n, blocks, body) => {
    const page = { id: 'pg1', date: '2024-05-01', page_number: 1, content_json: JSON.stringify(doc(...(blocks as readonly DocNode[]))) };
    const out = pageToMarkdown(page, null, null, [{ id: 'pin1' }], true);
    expect(out.slice(out.indexOf('---\n\n') + 5)).toBe(body);
  });

  it('reads the documented cases', () => {
    const read = (md: string) => markdownToDocument(md).content!;
    expect(read('## 2024-05-01')[0]).toEqual({ type: 'dayMarker', attrs: { date: '2024-05-01', whatMatters: '' } });
    expect(read('```\nabc\n```')[0].content![0].text).toBe('abc\n');
    expect(read('a\\\\\\*b')[0].content![0].text).toBe('a\\*b');
    expect(read('1. a\n2. b')[0].content!.map((i) => i.attrs!.marker)).toEqual(['ordered', 'ordered']);
    expect(read('| a |\n| --- |\n| b |')[0].content!.length).toBe(2);
    const noHeader = documentToMarkdown(doc({ type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p(t('x'))] }] }] }), false);
    expect(read(noHeader)[0].content!.map((r) => r.content![0].type)).toEqual(['tableHeader', 'tableCell']);
    expect(read('<!-- velbrin:chart-source:{bad -->\n```mermaid\nflowchart TB\n```')[0]).toMatchObject({ type: 'codeBlock', attrs: { language: 'mermaid' } });
    expect(read('```js\nunterminated\nrest')[0].content![0].text).toBe('unterminated\nrest\n');
    expect(() => markdownToDocument('![x](../images/%E0%A4%A)')).toThrow();
  });

  it.each([
    ['a script address', 'javascript:alert%281%29', false],
    ['a script address in mixed case', 'JaVaScRiPt:alert%281%29', false],
    ['a script address behind a control character', 'java\u0001script:alert%281%29', false],
    ['a script address behind an encoded space', '%20javascript:alert%281%29', false],
    ['a data address', 'data:text/html;base64,PHNjcmlwdD4=', false],
    ['a file address', 'file:///etc/passwd', false],
    ['a relative address', '../notes.md', false],
    ['a web page', 'https://example.org/a', true],
    ['a mail address', 'mailto:a@example.org', true],
    ['a page of the program', 'velbrin://page/p1', true],
  ])('reads a link to %s as %s', (_n, href, kept) => {
    const para = markdownToDocument(`see [the site](${href}) now`).content![0];
    const links = para.content!.flatMap((n) => (n.marks ?? []).filter((m) => m.type === 'link'));
    expect(links).toEqual(kept ? [{ type: 'link', attrs: { href } }] : []);
    // the words stay, as text
    expect(para.content!.map((n) => n.text).join('')).toBe('see the site now');
  });

  it('writes a page with its front matter, and the selection without it', () => {
    const page = { id: 'pg1', date: '2024-05-01', page_number: 2, what_matters_now: 'rain: soon', created_at: '2024-05-01T08:00:00Z', updated_at: '12', content_json: JSON.stringify(doc(p(t('hi')))) };
    const pins = [{ id: 'pin1', title: '', content: JSON.stringify(doc(p(t('two parts compost')))), auto_insert: true, lineage_id: 'tr1', position: 1 }];
    const out = pageToMarkdown(page, { id: 'tr1' }, ['garden', 'beds'], pins, true);
    expect(out).toBe(
      '---\nvelbrin: 1\nformat: 2\npage_id: pg1\nlineage_id: tr1\nlineage_path: garden › beds\ndate: 2024-05-01\npage_number: 2\nfocus: "rain: soon"\ncreated_at: 2024-05-01T08:00:00Z\nupdated_at: "12"\npins:\n- id: pin1\n  object_type: notes\n  auto_insert: true\n  scope: trail\n  position: 1\n  content: |\n    two parts compost\n---\n\nhi\n',
    );
    expect(selectionToMarkdown(doc(p(t('x')), p({ type: 'pageRef', attrs: { labelSnapshot: 'y' } })))).toBe('\nx\n\n[[y]]\n');
    expect(readFrontMatter(out.split('---\n')[1])).toMatchObject({ page_id: 'pg1', focus: 'rain: soon', updated_at: '12', pins: [{ id: 'pin1', content: 'two parts compost' }] });
    expect(writeFrontMatter({ a: 'x:y', b: '', c: [], d: [{}] })).toBe('---\na: x:y\nb: ""\nc: []\nd:\n- {}\n---\n\n');
  });
});

describe('front matter scalars', () => {
  it('quotes exactly the texts a reader would take for something else', () => {
    const quoted = ['', 'true', 'no', 'null', '12', '-3', '12.5', 'a: b', 'a:\tb', 'a:\u00a0b', 'x\ny', 'a ', ' a', 'a\u00a0', '\u2028a', '-a', '#a', ':a', '"a"', '[a]', '`a', '?'];
    const plain = ['a', 'No', 'yes!', '2024-01-01', '2024-01-01T00:00:00.5+00:00', '1.2.3', 'a:b', 'a:', 'a › b', 'é', '_x', '(a)', '3f2c9a1e-8b7d', 'a\tb'];
    expect(quoted.filter((s) => scalar(s) === s)).toEqual([]);
    expect(plain.filter((s) => scalar(s) !== s)).toEqual([]);
    expect(scalar('a: "b"\\')).toBe('"a: \\"b\\"\\\\"');
  });
});
