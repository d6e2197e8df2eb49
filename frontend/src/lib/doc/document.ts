// Reading stored page documents and the rules the rest of the program relies on.

import type { DocNode } from './types';

export const EMPTY_DOC: DocNode = { type: 'doc', content: [{ type: 'paragraph' }] };

/**
 * Stored text for readers that must not fail: empty, non-JSON or oddly shaped text reads as an
 * empty document; an object whose `type` is another node type reads as a document holding it.
 */
export function readStoredDoc(stored: string | object | null | undefined): DocNode {
  let v: unknown = stored;
  if (typeof stored === 'string') {
    if (stored.trim() === '') return structuredClone(EMPTY_DOC);
    try {
      v = JSON.parse(stored);
    } catch {
      return structuredClone(EMPTY_DOC);
    }
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return structuredClone(EMPTY_DOC);
  const n = v as DocNode;
  if (typeof n.type !== 'string') return structuredClone(EMPTY_DOC);
  if (n.type !== 'doc') return { type: 'doc', content: [n] };
  return n;
}

// White space as the native store trims it: the same code points on both sides, so that both
// call the same pages empty.
const BLANK = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/u;

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

/** A paragraph holding nothing but white-space text and line breaks. */
function isEmptyParagraph(n: Record<string, unknown>): boolean {
  if (n.type !== 'paragraph') return false;
  if (!Array.isArray(n.content)) return true;
  return n.content.every(
    (c) => !isObject(c) || c.type === 'hardBreak' || (c.type === 'text' && (typeof c.text !== 'string' || BLANK.test(c.text))),
  );
}

/**
 * Empty: every block of the document is an empty paragraph. Any other block counts as writing:
 * a chart, a table, a rule or a code block, empty or not, and every image or file. The native
 * blank-page rule is the same for every document, so a page the editor calls empty is the page
 * the store may remove.
 */
export function isEmptyDocument(doc: DocNode | null | undefined): boolean {
  if (!isObject(doc) || typeof doc.type !== 'string') return true;
  if (doc.type !== 'doc') return isEmptyParagraph(doc as unknown as Record<string, unknown>);
  const blocks: unknown[] = Array.isArray(doc.content) ? doc.content : [];
  return blocks.every((b) => !isObject(b) || isEmptyParagraph(b));
}

/** JSON text with every object's keys sorted; arrays keep their order. */
export function canonicalJson(v: unknown): string {
  return JSON.stringify(v, (_k, val) =>
    val && typeof val === 'object' && !Array.isArray(val)
      ? Object.fromEntries(Object.keys(val).sort().map((k) => [k, (val as Record<string, unknown>)[k]]))
      : val,
  );
}

export interface LabelTrail {
  id: string;
  name: string;
  mode?: string | null;
  parent_id?: string | null;
}

export interface LabelPage {
  date?: string | null;
  what_matters_now?: string | null;
  lineage_id?: string | null;
}

function shortPath(names: string[]): string {
  return names.length <= 3 ? names.join(':') : [names[0], '...', names[names.length - 2], names[names.length - 1]].join(':');
}

export function pageRefLabel(page: LabelPage, trails: LabelTrail[]): string {
  const w = (page.what_matters_now ?? '').trim();
  const byId = new Map(trails.map((t) => [t.id, t]));
  const trail = page.lineage_id ? byId.get(page.lineage_id) : undefined;
  const date = page.date ?? '';
  if (!trail) return w ? `${date}:${w}` : date;
  const names: string[] = [];
  let cur: LabelTrail | undefined = trail;
  for (let steps = 0; cur && steps <= 1000; steps++) {
    names.unshift(cur.name);
    cur = cur.parent_id ? byId.get(cur.parent_id) : undefined;
  }
  const path = shortPath(names);
  if (trail.mode === 'continuous') return path;
  return `${path}:${w || date}`;
}

export function pinRefLabel(pin: { title?: string | null }): string {
  return (pin.title ?? '').trim() || 'untitled pin';
}

/**
 * Why a stored document cannot be opened, in the words the page shows: a document written by a
 * newer version (an unknown node or mark), damaged text, or content that breaks the rules.
 */
export function unreadableReason(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  const unknown = /^(?:Unknown node type|There is no mark type|Unknown mark type):?\s*(\S+)/i.exec(text);
  if (unknown) return `it holds "${unknown[1].replace(/[.,]$/, '')}", which this version does not know`;
  if (e instanceof SyntaxError) return 'its stored text is not a page document';
  return 'its content does not fit the page format of this version';
}
