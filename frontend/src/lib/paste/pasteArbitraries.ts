// Generators of hostile pastes for the property tests of the HTML filter and the paste routes,
// and the checks of what comes out: the allow-list of the filter restated, so that a test can
// tell what may never land. FC_RUNS and FC_SEED widen or vary a run (the defaults keep `npm test`
// within seconds; a long run also wants vitest's --testTimeout=0).
import fc from 'fast-check';
import { JSDOM } from 'jsdom';
import type { Node as PMNode } from '@tiptap/pm/model';
import { isAllowedLinkAddress } from '../doc/linkAddress';
import { LOCAL_FILE_PREFIX } from '../host/app';
import { ALLOWED_TAGS } from './sanitize';

const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
export const runs = Number(env.FC_RUNS ?? 100);
const seed = env.FC_SEED === undefined ? 20260317 : Number(env.FC_SEED);
export const params = { numRuns: runs, seed };

const KEEP: Record<string, string[]> = {
  a: ['href', 'title'],
  img: ['src', 'alt'],
  ul: ['data-type', 'data-list'],
  ol: ['data-type', 'data-list'],
  li: ['data-type', 'data-marker', 'data-checked'],
  div: ['data-type'],
  th: ['colspan', 'rowspan', 'colwidth'],
  td: ['colspan', 'rowspan', 'colwidth'],
};
const allowedTags = new Set([...ALLOWED_TAGS, 'body']);

// Frames, objects and style sheet links are left out: the test DOM would try to load them.
const TAGS = [
  ...ALLOWED_TAGS, 'script', 'style', 'template', 'noscript', 'svg', 'math', 'mi', 'mglyph', 'malignmark', 'foreignObject',
  'desc', 'title', 'textarea', 'xmp', 'noembed', 'noframes', 'form', 'input', 'button', 'select', 'option', 'details',
  'summary', 'dialog', 'article', 'section', 'font', 'center', 'video', 'audio', 'source', 'picture', 'base', 'html',
  'head', 'body', 'SCRIPT', 'ScRiPt', 'caption', 'colgroup', 'col', 'tfoot',
];
export const ADDRESSES = [
  'https://example.org/x', 'http://e.x/', 'mailto:a@e.x', 'velbrin://page/1', 'javascript:window.__pwned=1',
  ' JaVaScRiPt:alert(1)', 'java\tscript:alert(1)', 'java&#x09;script:alert(1)', '&#106;avascript:alert(1)',
  'jav&#x0A;ascript:alert(1)', 'javascript&colon;alert(1)', '\u0000javascript:alert(1)', 'data:text/html,<script>1</script>',
  'vbscript:msgbox(1)', 'file:///etc/passwd', '//evil.example/x', 'x', '#top', LOCAL_FILE_PREFIX + 'p.png',
  `${location.origin}${LOCAL_FILE_PREFIX}p.png`, `${location.origin}/elsewhere.png`, '"><script>1</script>',
  'https://e.x/" onmouseover="1',
];
const ATTRS = [
  ...new Set(Object.values(KEEP).flat()), 'onclick', 'onerror', 'onload', 'ONMOUSEOVER', 'onfocus', 'style', 'class', 'id',
  'srcset', 'formaction', 'action', 'xlink:href', 'xmlns', 'data-velbrin-block', 'data-track', 'is', 'target', 'autofocus',
  'background', 'poster', 'lowsrc', 'dynsrc', 'name',
];

const value = fc.oneof(fc.constantFrom(...ADDRESSES), fc.string({ maxLength: 12 }), fc.constantFrom('true', '2', '40,60', 'taskList', 'task'));
const attr = fc.tuple(fc.constantFrom(...ATTRS), value, fc.constantFrom('"', "'", '')).map(([n, v, q]) =>
  q === '' ? ` ${n}=${v.replace(/[\s>]/g, '')}` : ` ${n}=${q}${v.replaceAll(q, '&quot;')}${q}`,
);
const text = fc.oneof(
  fc.string({ maxLength: 10 }),
  fc.constantFrom('safe', ' ', '\n', '\n  ', '&lt;script&gt;', '&amp;', '<!-- c -->', '<![CDATA[x]]>', '</p>', '<', '>', '<img src=x onerror=1>'),
);
export const html: fc.Arbitrary<string> = fc.letrec<{ node: string; nodes: string }>((tie) => ({
  node: fc.oneof(
    { depthSize: 'small', withCrossShrink: true },
    text,
    fc
      .tuple(fc.constantFrom(...TAGS), fc.array(attr, { maxLength: 3 }), tie('nodes'), fc.boolean())
      .map(([t, a, inner, close]) => `<${t}${a.join('')}>${inner}${close ? `</${t}>` : ''}`),
  ),
  nodes: fc.array(tie('node'), { maxLength: 4 }).map((l) => l.join('')),
})).nodes;

/**
 * The same pages as a browser's clipboard holds them: read by a browser-like parser (jsdom's) and
 * written out again, so implied and misplaced tags are settled before the test DOM of the editor
 * suites (happy-dom) reads them. That DOM reads some broken markup unlike browsers do (a "<"
 * before a tag as part of its name, CDATA sections, table parts outside a table), and a style
 * element its filter walk lets through makes the editor's own clipboard reader throw there, so
 * pages with those are left to the filter's own suite under jsdom (sanitize.property.test.ts),
 * which takes every page raw.
 */
const browserParser = new new JSDOM('').window.DOMParser();
export const htmlReadAlike = html
  .filter((h) => !/<(?![a-zA-Z/!])|<!\[CDATA/.test(h))
  .map((h) => browserParser.parseFromString(h, 'text/html').body.innerHTML)
  .filter((h) => !/<style/i.test(h));

/** Every element and attribute of a filtered tree that the allow-list would not let through. */
export function breaches(root: Element): string[] {
  const out: string[] = [];
  for (const el of [root, ...root.querySelectorAll('*')]) {
    const tag = el.localName.toLowerCase();
    if (!allowedTags.has(tag)) out.push(`<${tag}>`);
    for (const { name, value: v } of [...el.attributes]) {
      if (!(KEEP[tag] ?? []).includes(name)) out.push(`${tag}[${name}]`);
      if (tag === 'a' && name === 'href' && !isAllowedLinkAddress(v)) out.push(`href=${v}`);
      if (tag === 'img' && name === 'src' && !v.trim().startsWith(LOCAL_FILE_PREFIX) && !v.trim().startsWith(location.origin + LOCAL_FILE_PREFIX))
        out.push(`src=${v}`);
    }
  }
  return out;
}

/**
 * Link marks and address attributes of editor nodes that point anywhere they may not, and with
 * `pictures` image sources from outside. (A Markdown image keeps its target as written:
 * the editor's image view loads only the program's own addresses.)
 */
export function badNodes(nodes: Iterable<PMNode>, pictures = true): string[] {
  const out: string[] = [];
  const visit = (n: PMNode) => {
    for (const m of n.marks) if (m.type.name === 'link' && !isAllowedLinkAddress(String(m.attrs.href ?? ''))) out.push(`link ${m.attrs.href}`);
    const src = n.attrs?.src;
    if (pictures && typeof src === 'string' && src !== '' && !src.includes(LOCAL_FILE_PREFIX)) out.push(`${n.type.name} src ${src}`);
    const href = n.attrs?.href;
    if (typeof href === 'string' && !isAllowedLinkAddress(href)) out.push(`${n.type.name} href ${href}`);
    n.forEach(visit);
  };
  for (const n of nodes) visit(n);
  return out;
}

/** The markup written out again, read by a fresh parser as a browser would read it. */
export function reparsed(markup: string): HTMLElement {
  return new DOMParser().parseFromString(`<body>${markup}</body>`, 'text/html').body;
}


/** Markdown-like text: the reader's signs, addresses and loose characters. */
export const markdown = fc
  .array(
    fc.oneof(
      fc.constantFrom('# ', '- ', '- [x] ', '1. ', '> ', '```\n', '\n', '**', '*', '[a](', ')', '![p](', '[[', ']]', 'pin:x|', '<u>', '</u>', '`'),
      fc.constantFrom(...ADDRESSES),
      fc.string({ maxLength: 6 }),
    ),
    { maxLength: 14 },
  )
  .map((l) => l.join(''));
