// The front matter of Markdown files: a small YAML subset written by one writer, and a
// tolerant reader of the same subset.

export type FmValue = null | undefined | boolean | number | string | FmValue[] | { [k: string]: FmValue } | Literal;

/** A string written as a literal block ("key: |" and indented lines). */
export class Literal {
  constructor(readonly text: string) {}
}

const RESERVED = new Set(['true', 'false', 'null', 'yes', 'no']);

/**
 * Printable ASCII characters that do not make a scalar quoted by being its first: all but the
 * markers of the rules below and "-" (digits are, when the whole text is a number).
 */
const PLAIN_START: boolean[] = Array.from({ length: 128 }, (_, c) => c > 32 && c < 127 && !`:#&*!|>'"%@\`,[]{}?-`.includes(String.fromCharCode(c)));

/**
 * Whether a scalar is written quoted, by the rules of `needsQuotesByRules`; text that starts and
 * ends with a printable ASCII character (the common case) takes them in one scan.
 */
function needsQuotes(s: string): boolean {
  const n = s.length;
  const first = n > 0 ? s.charCodeAt(0) : 0;
  const last = n > 0 ? s.charCodeAt(n - 1) : 0;
  if (first < 128 && PLAIN_START[first] && last > 32 && last < 127) {
    // No white space at either end and no marker first: a line break, ": " (any white space
    // after the colon), a reserved word or a number is left to look for.
    for (let i = 0; i < n; i++) {
      const c = s.charCodeAt(i);
      if (c === 10) return true;
      if (c === 58 && i + 1 < n && WHITE.test(s[i + 1])) return true;
    }
    if (n <= 5 && RESERVED.has(s)) return true;
    return first >= 48 && first <= 57 && NUMBER.test(s);
  }
  return needsQuotesByRules(s);
}

const NUMBER = /^-?\d+(\.\d+)?$/;
const WHITE = /\s/;

function needsQuotesByRules(s: string): boolean {
  return (
    s === '' ||
    s.includes('\n') ||
    /^\s|\s$/.test(s) ||
    /^[:#&*!|>'"%@`,[\]{}?-]/.test(s) ||
    /:\s/.test(s) ||
    RESERVED.has(s) ||
    /^-?\d+(\.\d+)?$/.test(s)
  );
}

export function scalar(v: boolean | number | string): string {
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') return String(v);
  if (!needsQuotes(v)) return v;
  return `"${v.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n')}"`;
}

const isMap = (v: FmValue): v is { [k: string]: FmValue } => !!v && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Literal);

function entries(map: { [k: string]: FmValue }, indent: string): string[] {
  const out: string[] = [];
  for (const [k, v] of Object.entries(map)) {
    if (v === null || v === undefined) continue;
    // Most entries are one scalar line.
    if (typeof v !== 'object') out.push(`${indent}${k}: ${scalar(v)}`);
    else out.push(...entry(k, v, indent));
  }
  return out;
}

function entry(k: string, v: FmValue, indent: string): string[] {
  if (v instanceof Literal) return [`${indent}${k}: |`, ...v.text.split('\n').map((l) => (l === '' ? '' : `${indent}  ${l}`))];
  if (Array.isArray(v)) {
    if (v.length === 0) return [`${indent}${k}: []`];
    const out = [`${indent}${k}:`];
    for (const item of v) {
      if (isMap(item)) {
        const inner = entries(item, `${indent}  `);
        if (inner.length === 0) out.push(`${indent}- {}`);
        else out.push(`${indent}- ${inner[0].slice(indent.length + 2)}`, ...inner.slice(1));
      } else if (item !== null && item !== undefined && !(item instanceof Literal) && !Array.isArray(item)) out.push(`${indent}- ${scalar(item)}`);
    }
    return out;
  }
  if (isMap(v)) return [`${indent}${k}:`, ...entries(v, `${indent}  `)];
  return [`${indent}${k}: ${scalar(v as boolean | number | string)}`];
}

/** "---", the entries, "---" and one empty line. */
export function writeFrontMatter(map: { [k: string]: FmValue }): string {
  let out = '---\n';
  for (const k of Object.keys(map)) out += frontMatterEntry(k, map[k]);
  return `${out}---\n\n`;
}

/** The lines of one top-level entry, each ending in a line break; none for null or undefined. */
export function frontMatterEntry(k: string, v: FmValue): string {
  if (v === null || v === undefined) return '';
  // Most entries are one scalar line.
  if (typeof v !== 'object') return `${k}: ${scalar(v)}\n`;
  let out = '';
  for (const line of entry(k, v, '')) out += `${line}\n`;
  return out;
}

function readScalar(t: string): FmValue {
  const s = t.trim();
  if (s === 'null' || s === '~' || s === '') return null;
  if (s === 'true') return true;
  if (s === 'false') return false;
  if (s === '[]') return [];
  if (/^-?\d+(\.\d+)?$/.test(s)) return Number(s);
  if (s.startsWith('"') && s.endsWith('"') && s.length >= 2) {
    return s.slice(1, -1).replace(/\\(.)/g, (_m, c: string) => (c === 'n' ? '\n' : c));
  }
  return s;
}

/** Reads what the writer writes; anything it does not understand is skipped. */
export function readFrontMatter(text: string): Record<string, FmValue> {
  const lines = text.split('\n');
  let i = 0;
  const indentOf = (l: string) => l.length - l.trimStart().length;
  const block = (indent: number): Record<string, FmValue> => {
    const out: Record<string, FmValue> = {};
    while (i < lines.length) {
      const l = lines[i];
      if (l.trim() === '') {
        i++;
        continue;
      }
      if (indentOf(l) < indent) break;
      const m = /^\s*([^:\s][^:]*):(?:\s(.*))?$/.exec(l);
      i++;
      if (!m) continue;
      const key = m[1];
      const rest = (m[2] ?? '').trim();
      if (rest === '|') {
        const body: string[] = [];
        while (i < lines.length && (lines[i] === '' || indentOf(lines[i]) >= indent + 2)) body.push(lines[i++].slice(indent + 2));
        while (body.length && body[body.length - 1] === '') body.pop();
        out[key] = body.join('\n');
      } else if (rest !== '') out[key] = readScalar(rest);
      else if (i < lines.length && lines[i].trimStart().startsWith('- ') && indentOf(lines[i]) === indent) {
        const items: FmValue[] = [];
        while (i < lines.length && indentOf(lines[i]) === indent && lines[i].trimStart().startsWith('-')) {
          const itemText = lines[i].trimStart().slice(1).trim();
          if (itemText === '{}') {
            items.push({});
            i++;
          } else if (/^[^:\s"][^:]*:(\s|$)/.test(itemText)) {
            lines[i] = ' '.repeat(indent + 2) + itemText;
            items.push(block(indent + 2));
          } else {
            items.push(readScalar(itemText));
            i++;
          }
        }
        out[key] = items;
      } else out[key] = block(indent + 2);
    }
    return out;
  };
  return block(0);
}
