// The front end's own Markdown writer (frontend/src/lib/markdown/write.ts, loaded through vite)
// on a corpus of page documents: the hand-written cases of a corpus file, then `count` documents
// drawn from every node and mark type by a seeded generator. Prints one JSON array of
// {name, page_id, content_json, markdown}, where markdown is the body of the page's file (the
// text after its front matter), for the native writer to match byte for byte.
//
//   node markdown_reference.mjs FRONTEND_DIR CORPUS.json COUNT SEED
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [frontend, corpusFile, countText, seedText] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(frontend), 'package.json'));
const { runnerImport } = await import(pathToFileURL(require.resolve('vite')).href);
const { module: write } = await runnerImport(path.resolve(frontend, 'src/lib/markdown/write.ts'), {
  configFile: false,
  logLevel: 'silent',
});

function body(pageId, contentJson) {
  const whole = write.pageToMarkdown({ id: pageId, date: '2024-05-01', page_number: 1, content_json: contentJson }, null, null, [], true);
  const close = whole.indexOf('\n---\n\n', 3);
  if (!whole.startsWith('---\n') || close < 0) throw new Error(`no front matter in ${JSON.stringify(whole)}`);
  return whole.slice(close + 6);
}

// mulberry32: the same documents on every run for one seed.
let state = Number(seedText) >>> 0;
function rand() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(rand() * list.length)];
const chance = (p) => rand() < p;
const times = (lo, hi, f) => Array.from({ length: lo + Math.floor(rand() * (hi - lo + 1)) }, f);

// Pieces of text that the writer escapes, fences, encodes or trims, beside ordinary words.
const PIECES = ['walk', 'river', 'the light', ' kept ', 'Åsa', 'straße', '日記', '😀', 'e\u0301', '\\', '`', '``', '```', '*', '**', '_',
  '{', '}', '[', ']', '<', '>', '~', '~~', '&amp;', '&#12;', '&x', '& ;', '- ', '+ ', '# ', '1. ', '12) ', '1234567890. ', '|', '=',
  '\u00a0', '\u3000', '\u2028', '\ufeff', '\u0085', '\t', '\n', '\r\n', '  ', '-->', '"', "'", '(', ')', '%', '/', ':', '#quot;', '!', '0'];
function words() {
  return times(1, 5, () => pick(PIECES)).join(chance(0.5) ? '' : ' ');
}
const MARKS = ['bold', 'italic', 'strike', 'underline', 'code', 'link'];
const HREFS = ['https://example.org/a b', 'https://example.org/(x)', 'mailto:me@example.org', 'velbrin://page/1', '../x\u00a0y', '<z>', 42];
function textNode() {
  const n = { type: 'text', text: words() };
  if (chance(0.5)) {
    n.marks = times(1, 3, () => pick(MARKS)).filter((m, i, all) => all.indexOf(m) === i).map((m) =>
      m === 'link' ? { type: 'link', attrs: { href: pick(HREFS), target: '_blank', rel: 'noopener noreferrer nofollow', class: null, title: null } } : { type: m });
  }
  return n;
}
const IDS = ['p1', 'd1hoy06xtv0a', 'abc', 'a b', 'x/y', '', null, 7];
function blockAttrs(extra = {}) {
  const attrs = { ...extra };
  if (chance(0.4)) attrs.blockId = pick(IDS);
  if (chance(0.2)) attrs.blockTitle = pick(['Plan', '  spaced  ', '**bold**', '', 'a|b']);
  if (chance(0.1)) attrs.pinId = pick(['pin-1', null]);
  return attrs;
}
function inlineNode() {
  const r = rand();
  if (r < 0.6) return textNode();
  if (r < 0.67) return { type: 'hardBreak' };
  if (r < 0.74) return { type: 'pageRef', attrs: { targetId: pick(['t1', null, '']), labelSnapshot: pick(['Garden:walk', null, '[x]', 5]) } };
  if (r < 0.81) return { type: 'pinRef', attrs: { pinId: pick(['pin-1', 'pin 2', null, 'a:b.c']), labelSnapshot: pick(['my pin', null, '*p*']) } };
  if (r < 0.9) return { type: 'localImage', attrs: { src: pick(['asset://x/a b.png', null]), alt: pick(['a *cat*', null, '']), localPath: pick(['/home/me/Pictures/été 1.png', 'C:\\pics\\x.jpg', '/tmp/', null, 9]), display: 'block' } };
  return { type: 'attachment', attrs: { kind: pick(['image', 'file']), blob_hash: pick(['0123456789abcdef', '', null]), filename: pick(['photo (1).png', '..hidden--', '日記.png', '', null]), size_bytes: 3, display: 'block' } };
}
function inlines(lo = 0, hi = 4) {
  return times(lo, hi, inlineNode);
}
function paragraph() {
  const content = inlines();
  return content.length ? { type: 'paragraph', attrs: blockAttrs(), content } : { type: 'paragraph', attrs: blockAttrs() };
}
function chartSource(kind) {
  if (kind === 'flowchart') {
    return { direction: pick(['TB', 'LR', 'x']), nodes: times(0, 3, (_, i) => ({ id: pick(['a', 'b 1', 'é-ñ', i, '']), label: pick(['start', ' "q" ', 'a<b>', 'x\ny', '', null, 3.5]), shape: pick(['rect', 'rounded', 'diamond', 'circle', 'blob']) })),
      edges: times(0, 2, () => ({ from: 'a', to: pick(['b', 'c-d']), label: pick(['', 'yes', ' --> ', null]) })) };
  }
  if (kind === 'mindmap') {
    const branch = (d) => ({ id: 'b', label: pick(['idea', '', ' x ', null]), children: d > 0 && chance(0.6) ? times(0, 2, () => branch(d - 1)) : [] });
    return { central: pick(['', 'core', ' c "q" ']), branches: times(0, 3, () => branch(3)) };
  }
  return { title: pick(['', 'Year', 7]), events: times(0, 3, () => ({ date: pick(['2024', '', ' 1 ']), label: pick(['met', '', 'a>b']), kind: pick(['event', 'milestone']) })) };
}
function block(depth) {
  const r = rand();
  const deeper = depth > 0;
  if (r < 0.3 || !deeper) return paragraph();
  if (r < 0.38) return { type: 'heading', attrs: blockAttrs({ level: pick([1, 2, 3, 4, 7, 0, '2', null, 2.5]) }), content: inlines(1, 3) };
  if (r < 0.46) {
    return { type: 'list', attrs: blockAttrs(), content: times(1, 4, () => ({ type: 'listItem', attrs: { marker: pick(['bullet', 'ordered', 'task', 'plain']), checked: pick([true, false, 1, 0]) },
      content: [paragraph(), ...times(0, 1, () => (chance(0.5) ? block(depth - 1) : paragraph()))] })) };
  }
  if (r < 0.52) return { type: 'blockquote', attrs: blockAttrs(), content: times(1, 3, () => block(depth - 1)) };
  if (r < 0.58) {
    const code = times(1, 3, () => pick(['let x = 1;', '```', '````js', '  indented', '', 'a\r```', '`'])).join('\n');
    return { type: 'codeBlock', attrs: blockAttrs({ language: pick([null, 'js', ' py ', '']) }), content: chance(0.9) ? [{ type: 'text', text: code + (chance(0.3) ? '\n' : '') }] : undefined };
  }
  if (r < 0.66) {
    const cellType = () => (chance(0.7) ? 'tableCell' : 'tableHeader');
    const header = chance(0.5);
    return { type: 'table', attrs: blockAttrs(), content: times(0, 3, (_, i) => ({ type: 'tableRow', content: times(0, 3, () => ({
      type: header && i === 0 ? 'tableHeader' : cellType(), attrs: { colspan: 1, rowspan: 1, colwidth: null, align: null }, content: times(1, 2, () => (chance(0.8) ? paragraph() : block(0))) })) })) };
  }
  if (r < 0.69) return { type: 'horizontalRule' };
  if (r < 0.74) {
    const kind = pick(['flowchart', 'mindmap', 'timeline', 'other', null]);
    return { type: 'chart', attrs: blockAttrs({ kind, source: chance(0.85) ? chartSource(kind) : pick([null, 'text', [1]]), size: null, width: null, height: null }) };
  }
  if (r < 0.79) return { type: 'recipeBlock', attrs: blockAttrs(), content: times(0, 3, () => block(depth - 1)) };
  if (r < 0.84) return { type: 'decisionBlock', attrs: blockAttrs({ blockState: pick(['standing', 'superseded', 'other', null]), blockStateAt: pick(['2024-03-02', null, 'bad date']) }), content: times(0, 3, () => paragraph()) };
  if (r < 0.89) return { type: 'qaBlock', attrs: blockAttrs(), content: times(1, 3, () => ({ type: 'qaPair', content: [paragraph(), paragraph()] })) };
  if (r < 0.93) return { type: 'dayMarker', attrs: { date: pick(['2024-05-01', null, '']), whatMatters: pick(['', 'ship *it*', null]) } };
  if (r < 0.95) return { type: 'dateSeparator', attrs: { date: '2024-05-02', pageId: null } };
  // documents of earlier versions
  const legacy = pick(['bulletList', 'orderedList', 'taskList', 'algorithmBlock', 'qaBlock']);
  if (legacy === 'algorithmBlock') return { type: 'algorithmBlock', content: times(0, 3, () => paragraph()) };
  if (legacy === 'qaBlock') {
    return { type: 'qaBlock', content: times(1, 4, () => (chance(0.7) ? { type: 'paragraph', content: [{ type: 'text', text: pick(['Q: why', 'A: because', 'Q: ', 'plain']) }] } : block(0))) };
  }
  const item = legacy === 'taskList' ? 'taskItem' : 'listItem';
  return { type: legacy, attrs: chance(0.5) ? { start: 3, itemTypeName: item } : undefined, content: times(1, 3, () => ({ type: item, attrs: chance(0.5) ? { checked: chance(0.5) } : undefined, content: [paragraph()] })) };
}

const out = [];
for (const c of JSON.parse(readFileSync(corpusFile, 'utf8'))) {
  const contentJson = typeof c.content_json === 'string' ? c.content_json : JSON.stringify(c.doc);
  out.push({ name: c.name, page_id: c.page_id ?? 'p1', content_json: contentJson, markdown: body(c.page_id ?? 'p1', contentJson) });
}
for (let i = 0; i < Number(countText); i++) {
  const doc = { type: 'doc', content: times(1, 6, () => block(3)) };
  const contentJson = JSON.stringify(doc);
  const pageId = pick(['p1', '6f1c7c1e-2f5a-4b1e-9a7e-3c5d2b1a0f9e', 'ünï']);
  out.push({ name: `generated ${i}`, page_id: pageId, content_json: contentJson, markdown: body(pageId, contentJson) });
}
process.stdout.write(JSON.stringify(out));
