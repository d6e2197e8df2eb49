// Markdown read back into a page document: what the writer writes comes back as it was, and
// other Markdown comes in as the nearest blocks. The reader never fails except on a malformed
// percent sequence in an image address, which fails the whole read so the paste can fall back.

import type { DocNode } from '../doc/types';
import { isAllowedLinkAddress } from '../doc/linkAddress';
import { readFrontMatter } from './frontMatter';

type Mark = { type: string; attrs?: Record<string, unknown> };

interface Pending {
  pin: string | null;
  title: string | null;
  chart: { kind?: unknown; source?: unknown } | null;
  id: string | null;
  state: string | null;
  at: string | null;
}

const fresh = (): Pending => ({ pin: null, title: null, chart: null, id: null, state: null, at: null });

const OLD_PIN = /^<!-- velbrin:pin:(\S+) -->$/;
const BLOCK_COMMENT = /^<!-- velbrin block((?: [a-z_]+=\S+)*) -->$/;
const CHART_COMMENT = /^<!-- velbrin:chart-source:(.*) -->$/;
const FENCE = /^(`{3,})([^`]*)$/;
const LIST_LINE = /^(- \[[ xX]\] |- |\* |\d+\. )/;
const DAY = /^## (\d{4}-\d{2}-\d{2})(?:\s+—\s+(.*?))?\s*$/;

/** Reads inline Markdown into text and inline nodes. */
export function readInline(src: string, marks: Mark[] = []): DocNode[] {
  const out: DocNode[] = [];
  let buf = '';
  const flush = () => {
    if (buf === '') return;
    const prev = out[out.length - 1];
    if (prev && prev.type === 'text' && sameMarks(prev.marks ?? [], marks)) prev.text += buf;
    else out.push({ type: 'text', text: buf, ...(marks.length ? { marks: [...marks] } : {}) });
    buf = '';
  };
  const push = (nodes: DocNode[]) => {
    flush();
    for (const n of nodes) {
      const prev = out[out.length - 1];
      if (n.type === 'text' && prev?.type === 'text' && sameMarks(prev.marks ?? [], n.marks ?? [])) prev.text += n.text ?? '';
      else out.push(n);
    }
  };
  /** Index of the next unescaped `close` at or after `from`, or -1. */
  const find = (close: string, from: number) => {
    for (let j = from; j <= src.length - close.length; j++) {
      if (src[j] === '\\') {
        j++;
        continue;
      }
      if (src.startsWith(close, j)) return j;
    }
    return -1;
  };
  // the inner nodes keep their own marks first; the enclosing mark comes after them. A text holds
  // one mark of each type (an inner one wins), and inline code no other mark (the page format's
  // code mark excludes every other): "*`x`*" and "[`x`](https://e.x)" read as the code alone.
  const wrap = (inner: string, mark: Mark) =>
    readInline(inner).map((n) =>
      n.type === 'text' && !n.marks?.some((m) => m.type === 'code' || m.type === mark.type)
        ? { ...n, marks: [...(n.marks ?? []), mark] }
        : n,
    );
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (c === '\\' && i + 1 < src.length) {
      buf += src[i + 1];
      i += 2;
      continue;
    }
    if (c === ' ' && src.startsWith('  \n', i)) {
      let j = i;
      while (src[j] === ' ') j++;
      if (src[j] === '\n') {
        push([{ type: 'hardBreak', ...(marks.length ? { marks: [...marks] } : {}) }]);
        i = j + 1;
        continue;
      }
    }
    if (c === '\n') {
      buf += ' ';
      i++;
      continue;
    }
    if (c === '`') {
      let n = 0;
      while (src[i + n] === '`') n++;
      const fence = '`'.repeat(n);
      let j = src.indexOf(fence, i + n);
      while (j >= 0 && src[j + n] === '`') {
        let k = j;
        while (src[k] === '`') k++;
        j = src.indexOf(fence, k);
      }
      if (j >= 0) {
        let code = src.slice(i + n, j).replace(/\n/g, ' ');
        if (code.length >= 2 && code.startsWith(' ') && code.endsWith(' ') && code.trim() !== '') code = code.slice(1, -1);
        push([{ type: 'text', text: code, marks: [...marks, { type: 'code' }] }]);
        i = j + n;
        continue;
      }
      buf += fence;
      i += n;
      continue;
    }
    const pairs: [string, string, Mark][] = [
      ['**', '**', { type: 'bold' }],
      ['~~', '~~', { type: 'strike' }],
      ['<u>', '</u>', { type: 'underline' }],
    ];
    let matched = false;
    for (const [open, close, mark] of pairs) {
      if (!src.startsWith(open, i)) continue;
      // "***" opens italics around bold: the italic rule below takes it
      if (open === '**' && src[i + 2] === '*') break;
      const j = find(close, i + open.length);
      if (j > i + open.length - (open === '<u>' ? 1 : 0)) {
        push(wrap(src.slice(i + open.length, j), mark));
        i = j + close.length;
        matched = true;
      }
      break;
    }
    if (matched) continue;
    if (c === '*' && (src[i + 1] !== '*' || src.startsWith('***', i))) {
      let j = i + 1;
      for (; j < src.length; j++) {
        if (src[j] === '\\') {
          j++;
          continue;
        }
        if (src[j] === '*') {
          if (src[j + 1] === '*') {
            // a bold run inside italics: step over it whole
            const k = find('**', j + 2);
            if (k < 0) break;
            j = k + 1;
            continue;
          }
          break;
        }
      }
      if (j < src.length && src[j] === '*' && j > i + 1) {
        push(wrap(src.slice(i + 1, j), { type: 'italic' }));
        i = j + 1;
        continue;
      }
    }
    if (src.startsWith('![', i)) {
      const close = find('](', i + 2);
      const end = close >= 0 ? src.indexOf(')', close + 2) : -1;
      if (close >= 0 && end >= 0) {
        const target = src.slice(close + 2, end);
        const seg = target.split('/').filter((s) => s !== '').pop() ?? '';
        const path = seg === '' ? 'image' : decodeURIComponent(seg);
        push([{ type: 'localImage', attrs: { src: target, alt: unescape(src.slice(i + 2, close)), localPath: path, display: 'block' } }]);
        i = end + 1;
        continue;
      }
    }
    if (src.startsWith('[[', i)) {
      const end = src.indexOf(']]', i + 2);
      if (end >= 0) {
        const label = src.slice(i + 2, end);
        const pin = /^pin:([A-Za-z0-9_.:-]+)\|(.*)$/s.exec(label);
        push([
          pin
            ? { type: 'pinRef', attrs: { pinId: pin[1], labelSnapshot: pin[2] } }
            : { type: 'pageRef', attrs: { targetId: null, labelSnapshot: label } },
        ]);
        i = end + 2;
        continue;
      }
    }
    if (c === '[') {
      const close = find('](', i + 1);
      const end = close >= 0 ? src.indexOf(')', close + 2) : -1;
      if (close >= 0 && end >= 0) {
        const href = decodeHref(src.slice(close + 2, end));
        // the same addresses as a pasted HTML link may keep; any other link keeps only its words
        const inner = src.slice(i + 1, close);
        push(isAllowedLinkAddress(href) ? wrap(inner, { type: 'link', attrs: { href } }) : readInline(inner));
        i = end + 1;
        continue;
      }
    }
    buf += c;
    i++;
  }
  flush();
  return out;
}

function decodeHref(href: string): string {
  return href.replace(/%(28|29|3C|3E|20|09|0A|0D)/gi, (_m, h: string) => String.fromCharCode(parseInt(h, 16)));
}

function sameMarks(a: Mark[], b: Mark[]): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** Backslash escapes undone once. */
export function unescape(s: string): string {
  return s.replace(/\\(.)/gs, '$1');
}

const para = (text: string): DocNode => {
  const content = readInline(text);
  return content.length ? { type: 'paragraph', content } : { type: 'paragraph' };
};

function startsBlock(l: string): boolean {
  return (
    /^#{1,3} /.test(l) ||
    l.startsWith('> ') ||
    l === '>' ||
    FENCE.test(l) ||
    LIST_LINE.test(l) ||
    l === '---' ||
    OLD_PIN.test(l) ||
    BLOCK_COMMENT.test(l) ||
    CHART_COMMENT.test(l) ||
    l.startsWith('| ') ||
    l.startsWith('|')
  );
}

function readBlocks(lines: string[]): DocNode[] {
  const out: DocNode[] = [];
  let p = fresh();
  let i = 0;
  const apply = (n: DocNode): DocNode => {
    const attrs: Record<string, unknown> = { ...(n.attrs ?? {}) };
    if (p.pin) attrs.pinId = p.pin;
    if (p.title) attrs.blockTitle = p.title;
    if (p.id) attrs.blockId = p.id;
    if (n.type === 'decisionBlock') {
      if (p.state) attrs.blockState = p.state === 'superseded' ? 'superseded' : 'standing';
      if (p.at) attrs.blockStateAt = p.at;
    }
    p = fresh();
    return Object.keys(attrs).length ? { ...n, attrs } : n;
  };
  while (i < lines.length) {
    const l = lines[i];
    if (l.trim() === '') {
      i++;
      continue;
    }
    let m: RegExpExecArray | null;
    if ((m = OLD_PIN.exec(l))) {
      p.pin = m[1];
      i++;
      continue;
    }
    if ((m = BLOCK_COMMENT.exec(l))) {
      for (const f of m[1].trim().split(' ').filter(Boolean)) {
        const eq = f.indexOf('=');
        const [k, v] = [f.slice(0, eq), f.slice(eq + 1)];
        if (k === 'id') p.id = v;
        else if (k === 'state') p.state = v;
        else if (k === 'at') p.at = v;
        else if (k === 'pin') p.pin = v;
      }
      i++;
      continue;
    }
    if ((m = CHART_COMMENT.exec(l))) {
      try {
        const v = JSON.parse(m[1].replace(/--\\u003e/g, '-->'));
        p.chart = v && typeof v === 'object' ? v : null;
      } catch {
        p.chart = null;
      }
      i++;
      continue;
    }
    if (/^\*\*.*\*\*$/.test(l) && l.length >= 4 && !l.slice(2, -2).includes('**') && i + 1 < lines.length && lines[i + 1].trim() !== '') {
      p.title = unescape(l.slice(2, -2));
      i++;
      continue;
    }
    if ((m = FENCE.exec(l))) {
      const fence = m[1];
      const lang = m[2].trim();
      const body: string[] = [];
      i++;
      while (i < lines.length && lines[i] !== fence) body.push(lines[i++]);
      i++;
      if (lang === 'mermaid' && p.chart) {
        const chart = p.chart;
        out.push(apply({ type: 'chart', attrs: { kind: typeof chart.kind === 'string' ? chart.kind : 'flowchart', source: chart.source ?? null } }));
        continue;
      }
      const text = body.join('\n') + '\n';
      out.push(apply({ type: 'codeBlock', attrs: { language: lang === '' ? null : lang }, content: [{ type: 'text', text }] }));
      continue;
    }
    if ((m = DAY.exec(l))) {
      p = fresh();
      out.push({ type: 'dayMarker', attrs: { date: m[1], whatMatters: unescape(m[2] ?? '') } });
      i++;
      continue;
    }
    if (l === '### Given' || l === '### Considered') {
      const heads = l === '### Given' ? ['### Given', '### Steps', '### Result'] : ['### Considered', '### Chose', '### Because'];
      const parts: DocNode[] = [];
      // which of the three parts must be a paragraph
      const paragraphSlot = l === '### Given' ? [true, false, true] : [false, true, true];
      i++;
      for (let s = 0; s < 3; s++) {
        if (s > 0) {
          if (i < lines.length && lines[i] === heads[s]) i++;
          else {
            parts.push({ type: 'paragraph' });
            continue;
          }
        }
        const body: string[] = [];
        // the last part is one paragraph: it ends at the first empty line
        while (i < lines.length && (s < 2 ? lines[i] !== heads[s + 1] : lines[i] !== '')) body.push(lines[i++]);
        while (body.length && body[body.length - 1] === '') body.pop();
        const first = readBlocks(body)[0];
        if (!first) parts.push({ type: 'paragraph' });
        else if (paragraphSlot[s] && first.type !== 'paragraph') parts.push(para(body.join('\n')));
        else parts.push(first);
      }
      while (i < lines.length && lines[i] === '') i++;
      out.push(apply({ type: l === '### Given' ? 'recipeBlock' : 'decisionBlock', content: parts }));
      continue;
    }
    if (l.startsWith('**Q:** ')) {
      const pairs: DocNode[] = [];
      while (i < lines.length && lines[i].startsWith('**Q:** ')) {
        const q = lines[i].slice(7);
        i++;
        while (i < lines.length && lines[i] === '') i++;
        let a = '';
        if (i < lines.length && (lines[i] === '**A:**' || lines[i].startsWith('**A:** '))) {
          a = lines[i].slice(6).replace(/^ /, '');
          i++;
        }
        while (i < lines.length && lines[i] === '') i++;
        pairs.push({ type: 'qaPair', content: [para(q), para(a)] });
      }
      out.push(apply({ type: 'qaBlock', content: pairs }));
      continue;
    }
    if ((m = /^(#{1,6}) (.*)$/.exec(l))) {
      const content = readInline(m[2]);
      out.push(apply({ type: 'heading', attrs: { level: Math.min(3, m[1].length) }, ...(content.length ? { content } : {}) }));
      i++;
      continue;
    }
    if (l === '---') {
      p = fresh();
      out.push({ type: 'horizontalRule' });
      i++;
      continue;
    }
    if (l.startsWith('> ') || l === '>') {
      const body: string[] = [];
      while (i < lines.length && (lines[i].startsWith('> ') || lines[i] === '>')) body.push(lines[i++].slice(2));
      const kids = readBlocks(body);
      out.push(apply({ type: 'blockquote', content: kids.length ? kids : [{ type: 'paragraph' }] }));
      continue;
    }
    if (LIST_LINE.test(l) || /^(- \[[ xX]\]|-|\*|\d+\.)$/.test(l)) {
      const items: DocNode[] = [];
      while (i < lines.length) {
        const line = lines[i];
        const mm = LIST_LINE.exec(line) ?? /^(- \[[ xX]\]|-|\*|\d+\.)$/.exec(line);
        if (!mm) break;
        const prefix = mm[1].endsWith(' ') ? mm[1] : `${mm[1]} `;
        const marker = prefix.startsWith('- [') ? 'task' : /^\d/.test(prefix) ? 'ordered' : 'bullet';
        const checked = marker === 'task' && /\[[xX]\]/.test(prefix);
        const body = [line.slice(mm[1].length)];
        i++;
        const indent = ' '.repeat(prefix.length);
        while (i < lines.length) {
          const next = lines[i];
          if (next.startsWith(indent) && !LIST_LINE.test(next)) body.push(next.slice(indent.length));
          else if (next === '' && i + 1 < lines.length && lines[i + 1].startsWith(indent) && !LIST_LINE.test(lines[i + 1])) body.push('');
          else break;
          i++;
        }
        const kids = readBlocks(body);
        items.push({ type: 'listItem', attrs: { marker, checked }, content: kids.length ? fixItem(kids) : [{ type: 'paragraph' }] });
      }
      out.push(apply({ type: 'list', content: items }));
      continue;
    }
    if (l.startsWith('| ') && i + 1 < lines.length && /^\|\s*[:-]/.test(lines[i + 1])) {
      const header = cells(l).map((c) => ({ type: 'tableHeader', content: [para(c)] }));
      i += 2;
      const rows: DocNode[] = [{ type: 'tableRow', content: header }];
      while (i < lines.length && lines[i].startsWith('| ')) rows.push({ type: 'tableRow', content: cells(lines[i++]).map((c) => ({ type: 'tableCell', content: [para(c)] })) });
      out.push(apply({ type: 'table', content: rows }));
      continue;
    }
    const body = [l];
    i++;
    while (i < lines.length && lines[i].trim() !== '' && !startsBlock(lines[i])) body.push(lines[i++]);
    out.push(apply(para(body.join('\n'))));
  }
  return out;
}

/** A list item's content starts with a paragraph. */
function fixItem(kids: DocNode[]): DocNode[] {
  const allowed = new Set(['paragraph', 'list', 'qaBlock', 'blockquote']);
  const out = kids.filter((k) => allowed.has(k.type));
  if (out[0]?.type !== 'paragraph') out.unshift({ type: 'paragraph' });
  return out;
}

function cells(line: string): string[] {
  let s = line.replace(/^\| /, '');
  s = s.replace(/ \|\s*$/, '').replace(/\|\s*$/, '');
  const out: string[] = [];
  let cur = '';
  for (let i = 0; i < s.length; i++) {
    if (s[i] === '\\' && s[i + 1] === '|') {
      cur += '|';
      i++;
    } else if (s[i] === '\\' && i + 1 < s.length) {
      cur += s[i] + s[i + 1];
      i++;
    } else if (s[i] === '|' && (s[i + 1] === ' ' || i + 1 === s.length)) {
      out.push(cur.trim());
      cur = '';
      i++;
    } else cur += s[i];
  }
  out.push(cur.trim());
  return out;
}

/** A JSON page document from Markdown text; a front matter at the start is split off. */
export function markdownToDocument(text: string): DocNode {
  let body = text.replace(/\n+$/, '');
  if (body.startsWith('---\n')) {
    const lines = body.split('\n');
    const close = lines.indexOf('---', 1);
    if (close > 0) {
      readFrontMatter(lines.slice(1, close).join('\n'));
      body = lines.slice(close + 1).join('\n').replace(/^\n+/, '');
    }
  }
  const content = readBlocks(body === '' ? [] : body.split('\n'));
  return { type: 'doc', content };
}
