// Page documents written as Markdown: the trail export's files and the clipboard's
// "text/markdown". The text must read back as what it was, both through this program's own
// reader and through any CommonMark reader: so text that would start a block at the start of a
// line is escaped, code spans are written raw inside a fence longer than any backtick run they
// hold, and pin references have a form of their own.

import type { DocNode } from '../doc/types';
import { readStoredDoc } from '../doc/document';
import { hasLegacyNodes, normaliseLegacyNodes } from '../doc/legacy';
import { derivedIdsOf, fillDerivedIds } from '../doc/blockIds';
import { diagramOf } from '../charts/diagram';
import { Literal, frontMatterEntry, type FmValue } from './frontMatter';

export type BlockLines = true | false | 'clipboard';

export interface MdPage {
  id: string;
  date: string;
  page_number: number;
  what_matters_now?: string | null;
  created_at?: string | null;
  updated_at?: string | null;
  content_json?: string | object | null;
}

export interface MdTrail {
  id: string;
  name?: string;
}

export interface MdPin {
  id: string;
  object_type?: string | null;
  title?: string | null;
  content?: unknown;
  auto_insert?: boolean | null;
  lineage_id?: string | null;
  scope?: string | null;
  position?: number | null;
}

const KIND: Record<string, string> = { decisionBlock: 'decision', qaBlock: 'qa', recipeBlock: 'recipe', table: 'table', chart: 'chart', codeBlock: 'code' };
const FIELD = /^[A-Za-z0-9_.:-]+$/;
const PIN_REF_ID = /^[A-Za-z0-9_.:-]+$/;

interface Ctx {
  mode: BlockLines;
  pins: ReadonlySet<string>;
  /** Derived ids of the nodes that need one, in place of their own `blockId`. */
  ids?: ReadonlyMap<DocNode, string>;
}

/** Inline text escaped so that nothing in it reads as markup. */
export function escapeText(s: string): string {
  // Most text holds none of the characters that are escaped: one scan finds that out.
  if (!ESCAPED_ANY.test(s)) return s;
  return s.replace(/[\\`*_{}[\]<>~]/g, (c) => `\\${c}`).replace(/&(?=#?[A-Za-z0-9]+;)/g, '\\&');
}

/** Any character that escapeText may put a backslash before. */
const ESCAPED_ANY = /[\\`*_{}[\]<>~&]/;
/** The same, and a line break. */
const ESCAPED_OR_BREAK = /[\\`*_{}[\]<>~&\n]/;

/**
 * Text at the start of a line that a reader would take as the start of a block (a list item,
 * heading, quote, table row or rule) gets a backslash in front of its marker.
 */
function escapeLineStart(line: string): string {
  // Most lines start with a character that is no white space, no marker and no digit.
  const c = line.charCodeAt(0);
  if (line === '' || (c < 128 && c !== 32 && (c < 9 || c > 13) && !LINE_MARKER[c])) return line;
  const [, lead, rest] = /^(\s*)(.*)$/s.exec(line)!;
  if (/^[-+#|=]/.test(rest)) return `${lead}\\${rest}`;
  const ord = /^(\d{1,9})([.)])/.exec(rest);
  if (ord) return `${lead}${ord[1]}\\${rest.slice(ord[1].length)}`;
  return line;
}

/** The ASCII characters that can open a block at the start of a line: - + # | = and digits. */
const LINE_MARKER: boolean[] = Array.from({ length: 128 }, (_, c) => '-+#|='.includes(String.fromCharCode(c)) || (c >= 48 && c <= 57));

function codeSpan(text: string): string {
  const runs = text.match(/`+/g) ?? [];
  const longest = runs.reduce((n, r) => Math.max(n, r.length), 0);
  const fence = '`'.repeat(longest + 1);
  const pad = text.startsWith('`') || text.endsWith('`') || (/^ .*[^ ].* $/s.test(text)) ? ' ' : '';
  return `${fence}${pad}${text}${pad}${fence}`;
}

/** A link target that cannot end early: brackets and white space percent-encoded. */
function hrefText(href: unknown): string {
  return String(href ?? '').replace(/[()<>\s]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`);
}

function fileName(path: unknown): string {
  const s = typeof path === 'string' ? path : '';
  const seg = s.split(/[\\/]/).filter((x) => x !== '').pop() ?? '';
  return seg === '' ? 'image' : seg;
}

export function exportImageName(blobHash: unknown, filename: unknown): string {
  const h = typeof blobHash === 'string' && blobHash !== '' ? blobHash.slice(0, 8) : 'blob';
  const f = typeof filename === 'string' && filename !== '' ? filename : 'image';
  const cleaned = f.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^[-.]+/, '').replace(/-+$/, '');
  return `${h}-${cleaned === '' ? 'image' : cleaned}`;
}

// While a page is written for an export, the link of each image node; null keeps the default.
let imageHref: ((n: DocNode) => string | null) | null = null;

function inlineNode(n: DocNode): string {
  switch (n.type) {
    case 'text': {
      const text = n.text ?? '';
      // Most text carries no marks.
      if (n.marks == null || (Array.isArray(n.marks) && n.marks.length === 0)) return escapeText(text);
      const marks = n.marks;
      const isCode = marks.some((m) => m.type === 'code');
      let out = isCode ? codeSpan(text) : escapeText(text);
      for (const m of marks) {
        if (m.type === 'bold') out = `**${out}**`;
        else if (m.type === 'italic') out = `*${out}*`;
        else if (m.type === 'strike') out = `~~${out}~~`;
        else if (m.type === 'underline') out = `<u>${out}</u>`;
        else if (m.type === 'link') out = `[${out}](${hrefText(m.attrs?.href)})`;
      }
      return out;
    }
    case 'hardBreak':
      return '  \n';
    case 'pageRef':
      return `[[${String(n.attrs?.labelSnapshot ?? n.attrs?.targetId ?? '?')}]]`;
    case 'pinRef': {
      const id = n.attrs?.pinId;
      const label = String(n.attrs?.labelSnapshot ?? id ?? '?');
      return typeof id === 'string' && PIN_REF_ID.test(id) ? `[[pin:${id}|${label}]]` : escapeText(label);
    }
    case 'localImage': {
      const href = imageHref?.(n);
      if (href != null) return `![${escapeText(String(n.attrs?.alt ?? ''))}](${href})`;
      return `![${escapeText(String(n.attrs?.alt ?? ''))}](../images/${encodeURI(fileName(n.attrs?.localPath ?? n.attrs?.src))})`;
    }
    case 'attachment': {
      if (n.attrs?.kind !== 'image') return '';
      const href = imageHref?.(n);
      if (href != null) return `![${escapeText(String(n.attrs?.filename ?? ''))}](${href})`;
      return `![${escapeText(String(n.attrs?.filename ?? ''))}](../images/${encodeURI(exportImageName(n.attrs?.blob_hash, n.attrs?.filename))})`;
    }
    default:
      return '';
  }
}

function inline(n: DocNode | undefined): string {
  const content = n?.content ?? [];
  if (content.length === 1) return inlineNode(content[0]);
  let out = '';
  for (const c of content) out += inlineNode(c);
  return out;
}

/** A paragraph's text, with every line start that would open a block escaped. */
function paragraphText(n: DocNode | undefined): string {
  const text = inline(n);
  if (!text.includes('\n')) return escapeLineStart(text);
  return escapeLines(text);
}

function escapeLines(text: string): string {
  return text
    .split('\n')
    .map((l) => escapeLineStart(l))
    .join('\n');
}

/** Whether a paragraph with these attributes is written as its text alone, with no block line or title. */
function plainParagraph(a: DocNode['attrs']): boolean {
  return a == null || (typeof a.blockTitle !== 'string' && typeof a.pinId !== 'string');
}

function commentLine(n: DocNode, ctx: Ctx): string | null {
  if (ctx.mode === false) return null;
  const a = n.attrs ?? {};
  const kind = KIND[n.type];
  let state: string | null = null;
  if (n.type === 'decisionBlock') state = a.blockState === 'superseded' ? 'superseded' : 'standing';
  if (n.type === 'qaBlock') {
    const open = (n.content ?? []).some((p) => {
      const [q, ans] = p.content ?? [];
      return textOf(q).trim() !== '' && textOf(ans).trim() === '';
    });
    if (open) state = 'open';
  }
  const clip = ctx.mode === 'clipboard';
  const pin = !clip && typeof a.pinId === 'string' && ctx.pins.has(a.pinId) ? a.pinId : null;
  if (clip ? state === null : !kind && !pin && state === null) return null;
  const fields: [string, unknown][] = [
    ['id', clip ? null : (ctx.ids?.get(n) ?? a.blockId)],
    ['kind', kind],
    ['state', state],
    ['at', n.type === 'decisionBlock' ? a.blockStateAt : null],
    ['pin', pin],
  ];
  const parts = fields.filter(([, v]) => typeof v === 'string' && FIELD.test(v)).map(([k, v]) => ` ${k}=${v}`);
  return `<!-- velbrin block${parts.join('')} -->`;
}

function textOf(n: DocNode | undefined): string {
  if (!n) return '';
  if (n.type === 'text') return n.text ?? '';
  return (n.content ?? []).map(textOf).join('');
}

function children(n: DocNode, ctx: Ctx): string {
  return (n.content ?? []).map((c) => block(c, ctx)).filter((s) => s !== '').join('\n\n');
}

function prefixLines(text: string, first: string, rest: string): string {
  return text
    .split('\n')
    .map((l, i) => (i === 0 ? first + l : l === '' ? '' : rest + l))
    .join('\n');
}

function sections(n: DocNode, heads: string[], ctx: Ctx): string {
  return heads.map((h, i) => `${h}\n${block(n.content?.[i] ?? { type: 'paragraph' }, ctx)}`).join('\n\n');
}

/** A table cell's blocks are written without block lines. */
const CELL: Ctx = { mode: false, pins: new Set() };

function cell(n: DocNode): string {
  return (n.content ?? [])
    .map((c) => blockBody(c, CELL))
    .filter((s) => s !== '')
    .join(' ')
    .replace(/\|/g, '\\|')
    .replace(/\n/g, ' ');
}

function blockBody(n: DocNode, ctx: Ctx): string {
  const a = n.attrs ?? {};
  switch (n.type) {
    case 'paragraph':
      return paragraphText(n);
    case 'heading': {
      const level = Math.min(6, Math.max(1, Number(a.level) || 1));
      return `${'#'.repeat(level)} ${inline(n)}`;
    }
    case 'blockquote':
      return children(n, ctx)
        .split('\n')
        .map((l) => (l === '' ? '>' : `> ${l}`))
        .join('\n');
    case 'list': {
      let count = 0;
      return (n.content ?? [])
        .map((item) => {
          const m = item.attrs?.marker;
          let prefix: string;
          if (m === 'task') {
            prefix = item.attrs?.checked ? '- [x] ' : '- [ ] ';
            count = 0;
          } else if (m === 'ordered') prefix = `${++count}. `;
          else {
            prefix = '- ';
            count = 0;
          }
          const body = children(item, ctx);
          if (body === '') return prefix.trimEnd();
          return prefixLines(body, prefix, ' '.repeat(prefix.length));
        })
        .join('\n');
    }
    case 'table': {
      const rows = (n.content ?? []).map((r) => r.content ?? []);
      const width = rows.reduce((w, r) => Math.max(w, r.length), 0);
      if (width === 0) return '';
      const line = (cells: string[]) => `| ${cells.join(' | ')} |`;
      const pad = (cells: string[]) => [...cells, ...Array(width - cells.length).fill('')];
      const headerRow = rows.length > 0 && rows[0].length > 0 && rows[0].every((c) => c.type === 'tableHeader');
      const header = headerRow ? pad(rows[0].map(cell)) : Array(width).fill('');
      const body = (headerRow ? rows.slice(1) : rows).map((r) => line(pad(r.map(cell))));
      return [line(header), line(Array(width).fill('---')), ...body].join('\n');
    }
    case 'codeBlock': {
      const lang = typeof a.language === 'string' ? a.language.trim() : '';
      const code = textOf(n);
      const runs = code.match(/^`{3,}/gm) ?? [];
      const fence = '`'.repeat(Math.max(3, ...runs.map((r) => r.length + 1)));
      return `${fence}${lang}\n${code.endsWith('\n') ? code : `${code}\n`}${fence}`;
    }
    case 'chart': {
      const json = JSON.stringify({ kind: a.kind ?? 'flowchart', source: a.source ?? null }).replace(/-->/g, '--\\u003e');
      const text = diagramOf(a.kind, a.source).text;
      const body = text.trim() === '' ? `${String(a.kind ?? 'flowchart')}\n  (empty)` : text;
      return `<!-- velbrin:chart-source:${json} -->\n\`\`\`mermaid\n${body}\n\`\`\``;
    }
    case 'recipeBlock':
      return sections(n, ['### Given', '### Steps', '### Result'], ctx);
    case 'decisionBlock':
      return sections(n, ['### Considered', '### Chose', '### Because'], ctx);
    case 'qaBlock':
      return (n.content ?? []).map((p) => block(p, ctx)).filter((s) => s !== '').join('\n\n');
    case 'qaPair': {
      const [q, ans] = n.content ?? [];
      return `**Q:** ${inline(q)}\n\n**A:** ${inline(ans)}`;
    }
    case 'dayMarker': {
      const date = String(a.date ?? '');
      const what = String(a.whatMatters ?? '');
      if (!date && !what) return '';
      return `## ${date}${what ? ` — ${escapeText(what)}` : ''}`;
    }
    case 'horizontalRule':
      return '---';
    default:
      return '';
  }
}

function block(n: DocNode, ctx: Ctx): string {
  const comment = n.type === 'listItem' || n.type === 'qaPair' ? null : commentLine(n, ctx);
  const title = typeof n.attrs?.blockTitle === 'string' ? n.attrs.blockTitle.trim() : '';
  const body = blockBody(n, ctx);
  // Most blocks are their body alone.
  if (!comment && !title) return body;
  const lines: string[] = [];
  if (comment) lines.push(comment);
  if (title) lines.push(`**${escapeText(title)}**`);
  if (body !== '') lines.push(body);
  return lines.join('\n');
}

/** The body of a document: its blocks joined by empty lines, ending in one newline. */
export function documentToMarkdown(
  doc: DocNode,
  mode: BlockLines,
  pins: Iterable<string> = [],
  ids?: ReadonlyMap<DocNode, string>,
): string {
  return bodyText(doc, { mode, pins: new Set(pins), ids });
}

function bodyText(doc: DocNode, ctx: Ctx): string {
  let text = '';
  // Whether a block may hold a line break: only then can the text hold a run of empty lines.
  let breaks = false;
  for (const c of doc.type === 'doc' ? doc.content ?? [] : [doc]) {
    let b: string;
    // Most blocks are paragraphs of one line, written as their text.
    if (c.type === 'paragraph' && plainParagraph(c.attrs)) {
      // The commonest of all: one text without marks, nothing in it escaped and no line break.
      const only = c.content?.length === 1 ? c.content[0] : undefined;
      if (only?.type === 'text' && typeof only.text === 'string' && only.marks == null && !ESCAPED_OR_BREAK.test(only.text)) {
        b = escapeLineStart(only.text);
      } else {
        const line = inline(c);
        if (line.includes('\n')) {
          b = escapeLines(line);
          breaks = true;
        } else b = escapeLineStart(line);
      }
    } else {
      b = block(c, ctx);
      breaks = true;
    }
    if (b === '') continue;
    text = text === '' ? b : `${text}\n\n${b}`;
  }
  // (The blocks' own texts may hold runs of empty lines; trimEnd drops what \s+$ matches.)
  if (breaks && text.includes('\n\n\n')) text = text.replace(/\n{3,}/g, '\n\n');
  return `${text.trimEnd()}\n`;
}

function pinContent(content: unknown): string | null {
  if (content === null || content === undefined) return null;
  let v: unknown = content;
  if (typeof content === 'string') {
    const t = content.trim();
    if (t === '') return null;
    if (t.startsWith('{') || t.startsWith('[')) {
      try {
        v = JSON.parse(t);
      } catch {
        v = content;
      }
    }
  }
  if (v && typeof v === 'object' && !Array.isArray(v) && typeof (v as DocNode).type === 'string') {
    return documentToMarkdown(v as DocNode, false).trimEnd();
  }
  return String(typeof v === 'string' ? v : JSON.stringify(v)).trimEnd();
}

/**
 * The whole Markdown file of a page: front matter, then body. `images`, when given, chooses the
 * link of every image node (null for a node keeps the default link).
 */
export function pageToMarkdown(
  page: MdPage,
  trail: MdTrail | null,
  trailPath: string[] | null,
  pins: MdPin[],
  mode: BlockLines,
  images?: (n: DocNode) => string | null,
): string {
  const outer = imageHref;
  imageHref = images ?? null;
  try {
    return pageFile(page, trail, trailPath, pins, mode);
  } finally {
    imageHref = outer;
  }
}

function pageFile(page: MdPage, trail: MdTrail | null, trailPath: string[] | null, pins: MdPin[], mode: BlockLines): string {
  // A document without legacy nodes is read as it is: the writer never changes it.
  const stored = readStoredDoc(page.content_json ?? null);
  let doc = hasLegacyNodes(stored) ? normaliseLegacyNodes(stored) : stored;
  // The derived ids are looked up by node rather than written into a copy of the document, and
  // only for a document with a block line that may write one: most pages have none.
  const pinIds: ReadonlySet<string> = pins.length ? new Set(pins.map((p) => p.id)) : NO_PINS;
  let ids: Map<DocNode, string> | undefined;
  if (mode === true && mayWriteIds(doc, pinIds)) {
    const derived = derivedIdsOf(doc, page.id);
    if (derived) ids = derived;
    else doc = fillDerivedIds(doc, page.id);
  }
  // The front matter is written entry by entry, in this order (and before the body, so that the
  // images of the pins' contents are asked for first).
  const fm =
    '---\nvelbrin: 1\nformat: 2\n' +
    frontMatterEntry('page_id', page.id) +
    frontMatterEntry('lineage_id', trail?.id ?? null) +
    frontMatterEntry('lineage_path', trailPath && trailPath.length ? trailPath.join(' › ') : null) +
    frontMatterEntry('date', page.date) +
    frontMatterEntry('page_number', page.page_number) +
    frontMatterEntry('focus', page.what_matters_now ? page.what_matters_now : null) +
    frontMatterEntry('created_at', page.created_at ?? null) +
    frontMatterEntry('updated_at', page.updated_at ?? null) +
    frontMatterEntry('pins', pins.length ? pins.map(pinEntry) : null) +
    '---\n\n';
  return fm + bodyText(doc, { mode, pins: pinIds, ids });
}

const NO_PINS: ReadonlySet<string> = new Set();

function pinEntry(p: MdPin): FmValue {
  const content = pinContent(p.content);
  return {
    id: p.id,
    object_type: p.object_type || 'notes',
    title: p.title ? p.title : null,
    auto_insert: !!p.auto_insert,
    scope: p.lineage_id || p.scope === 'trail' ? 'trail' : 'global',
    position: p.position ?? 0,
    content: content === null || content === '' ? null : new Literal(content),
  };
}

/**
 * Whether any node below `doc` may get a block line that names its id: a block of a kind with
 * a line of its own, or one whose pin is on the page.
 */
function mayWriteIds(n: DocNode, pins: ReadonlySet<string>): boolean {
  const content = n.content;
  if (!Array.isArray(content)) return false;
  for (let i = 0; i < content.length; i++) {
    const c = content[i];
    if (KIND[c.type] !== undefined) return true;
    const pin = c.attrs?.pinId;
    if (typeof pin === 'string' && pins.has(pin)) return true;
    if (mayWriteIds(c, pins)) return true;
  }
  return false;
}

/** A selection's Markdown: clipboard comments, no front matter (starts with an empty line). */
export function selectionToMarkdown(doc: DocNode): string {
  const whole = pageToMarkdown({ id: 'selection', date: '1970-01-01', page_number: 1, what_matters_now: null, created_at: '', updated_at: '', content_json: doc }, null, null, [], 'clipboard');
  const close = whole.indexOf('\n---\n');
  return whole.slice(close + 5);
}
