// Documents written before lists had markers, before recipes had their name, and before
// question blocks held pairs, are brought to the current form when loaded.

import type { DocNode } from './types';

const LEGACY_LISTS = new Set(['bulletList', 'orderedList', 'taskList']);

// Each pass answers the node itself when neither it nor anything below it changes, so a current
// document (the usual case) is walked without being copied; a changed node is a fresh object and
// the nodes on its way up are copied, never the stored ones.

/** `list` mapped by `f`: the same array when `f` gave back every element unchanged. */
function mapShared(list: DocNode[], f: (n: DocNode) => DocNode): DocNode[] {
  if (!Array.isArray(list)) return (list as DocNode[]).map(f);
  let out: DocNode[] | null = null;
  for (let i = 0; i < list.length; i++) {
    const m = f(list[i]);
    if (out) out.push(m);
    else if (m !== list[i]) {
      out = list.slice(0, i);
      out.push(m);
    }
  }
  return out ?? list;
}

function convertLists(n: DocNode): DocNode {
  const content = n.content ? mapShared(n.content, convertLists) : undefined;
  const legacy =
    LEGACY_LISTS.has(n.type) ||
    n.type === 'taskItem' ||
    (n.type === 'listItem' && (n.attrs?.marker === undefined || n.attrs?.marker === null));
  if (!legacy && content === n.content) return n;
  const out: DocNode = { ...n, ...(content ? { content } : {}) };
  if (LEGACY_LISTS.has(n.type)) {
    const { itemTypeName: _i, start: _s, ...rest } = n.attrs ?? {};
    out.type = 'list';
    if (Object.keys(rest).length) out.attrs = rest;
    else delete out.attrs;
  } else if (n.type === 'taskItem') {
    out.type = 'listItem';
    out.attrs = { ...(n.attrs ?? {}), marker: 'task', checked: n.attrs?.checked === true };
  } else if (n.type === 'listItem' && (n.attrs?.marker === undefined || n.attrs?.marker === null)) {
    out.attrs = { marker: 'bullet', checked: false, ...(n.attrs ?? {}) };
    if (out.attrs.marker === null) out.attrs.marker = 'bullet';
  }
  return out;
}

function renameAlgorithm(n: DocNode): DocNode {
  const content = n.content ? mapShared(n.content, renameAlgorithm) : undefined;
  if (n.type !== 'algorithmBlock' && content === n.content) return n;
  return { ...n, ...(n.type === 'algorithmBlock' ? { type: 'recipeBlock' } : {}), ...(content ? { content } : {}) };
}

function stripPrefix(p: DocNode | undefined, prefix: string): DocNode {
  const para: DocNode = p ? { ...p } : { type: 'paragraph' };
  const first = para.content?.[0];
  if (first?.type === 'text' && typeof first.text === 'string' && first.text.startsWith(prefix)) {
    const rest = first.text.slice(prefix.length);
    const content = rest === '' ? para.content!.slice(1) : [{ ...first, text: rest }, ...para.content!.slice(1)];
    if (content.length) para.content = content;
    else delete para.content;
  }
  return para;
}

function stripPair(pair: DocNode): DocNode {
  const [q, a, ...more] = pair.content ?? [];
  return { ...pair, content: [stripPrefix(q, 'Q: '), stripPrefix(a, 'A: '), ...more] };
}

function regroupQa(n: DocNode): DocNode {
  const content = n.content ? mapShared(n.content, regroupQa) : undefined;
  if (n.type !== 'qaBlock' || !content) return content === n.content ? n : { ...n, ...(content ? { content } : {}) };
  const node: DocNode = { ...n, content };
  if (content.every((c) => c.type === 'qaPair')) return { ...node, content: content.map(stripPair) };
  const out: DocNode[] = [];
  let pending: DocNode | null = null;
  const closePending = () => {
    if (pending) out.push(stripPair({ type: 'qaPair', content: [pending, { type: 'paragraph' }] }));
    pending = null;
  };
  for (const c of content) {
    if (c.type === 'qaPair') {
      closePending();
      out.push(stripPair(c));
    } else if (c.type === 'paragraph') {
      if (pending) {
        out.push(stripPair({ type: 'qaPair', content: [pending, c] }));
        pending = null;
      } else pending = c;
    } else {
      closePending();
      out.push(c);
    }
  }
  closePending();
  return { ...node, content: out };
}

/**
 * Whether `normaliseLegacyNodes` would change anything in `doc`: a node of a legacy type, a list
 * item without a marker or a question block (whose pairs it rewrites), or a node it cannot read
 * as a plain object with a list of children. A reader that only reads the result can skip the
 * copy for a document without any.
 */
export function hasLegacyNodes(n: unknown): boolean {
  if (n === null || typeof n !== 'object' || Array.isArray(n)) return true;
  const node = n as DocNode;
  const t = node.type;
  if (LEGACY_LISTS.has(t) || t === 'taskItem' || t === 'algorithmBlock' || t === 'qaBlock') return true;
  if (t === 'listItem' && (node.attrs?.marker === undefined || node.attrs?.marker === null)) return true;
  const content: unknown = node.content;
  if (content === undefined || content === null) return false;
  if (!Array.isArray(content)) return true;
  for (let i = 0; i < content.length; i++) if (!(i in content) || hasLegacyNodes(content[i])) return true;
  return false;
}

/**
 * The document with legacy node types converted; a current document comes back unchanged (the
 * same object). The document given is never changed.
 */
export function normaliseLegacyNodes(doc: DocNode): DocNode {
  return regroupQa(renameAlgorithm(convertLists(doc)));
}
