// What a pin is to the eye: its kind and family, its shown title and snippet, the text the panel
// searches, and how a pin turns back into nodes for a page.
import type { DocNode } from '../doc/types';
import type { SharedObject } from '../commands/types';

export const STRUCTURED_TYPES = new Set(['artifact', 'board', 'table', 'file']);
export const TITLED_TYPES = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'table', 'chart', 'codeBlock']);
export const FAMILIES = ['text', 'lists', 'structure', 'charts', 'code', 'files'] as const;
export type Family = (typeof FAMILIES)[number];

type PinLike = Pick<SharedObject, 'object_type' | 'content' | 'title'>;

/** A text that looks like a serialised node or document. */
export function looksSerialised(text: string | null | undefined): boolean {
  const t = (text ?? '').trim();
  return t.length >= 2 && (t[0] === '{' || t[0] === '[');
}

export function parseJson(text: string | null | undefined): unknown {
  if (!looksSerialised(text)) return undefined;
  try {
    return JSON.parse((text ?? '').trim());
  } catch {
    return undefined;
  }
}

/** The pin's document: its content parsed, for a structured pin only. */
export function pinDoc(pin: PinLike): DocNode | null {
  if (!STRUCTURED_TYPES.has(pin.object_type)) return null;
  const v = parseJson(pin.content);
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as DocNode) : null;
}

function walk(n: DocNode | null | undefined, f: (n: DocNode) => void) {
  if (!n) return;
  f(n);
  for (const c of n.content ?? []) walk(c, f);
}

function hasText(doc: DocNode): boolean {
  let found = false;
  walk(doc, (n) => {
    if (n.type === 'text' && (n.text ?? '').trim() !== '') found = true;
  });
  return found;
}

function firstAttachment(doc: DocNode | null, image: boolean): DocNode | null {
  let out: DocNode | null = null;
  walk(doc, (n) => {
    if (out) return;
    const isImage = n.type === 'localImage' || (n.type === 'attachment' && n.attrs?.kind === 'image');
    const isFile = n.type === 'attachment' && n.attrs?.kind !== 'image';
    if (image ? isImage : isFile) out = n;
  });
  return out;
}

function kindOfNode(n: DocNode): string {
  switch (n.type) {
    case 'table':
      return 'table';
    case 'qaBlock':
      return 'q&a';
    case 'blockquote':
      return 'outline';
    case 'recipeBlock':
    case 'algorithmBlock':
      return 'recipe';
    case 'decisionBlock':
      return 'decision';
    case 'codeBlock':
      return 'code';
    case 'chart': {
      const k = String(n.attrs?.kind ?? '');
      return ['flowchart', 'mindmap', 'timeline'].includes(k) ? k : 'chart';
    }
    case 'taskList':
      return 'tasks';
    case 'orderedList':
      return 'numbered';
    case 'bulletList':
      return 'list';
    case 'list': {
      const m = n.content?.[0]?.attrs?.marker;
      return m === 'task' ? 'tasks' : m === 'ordered' ? 'numbered' : 'list';
    }
    default:
      return 'board';
  }
}

/** The kind label: "image", "file", "text", "table", "tasks", ... or "board". */
export function pinKind(pin: PinLike): string {
  const doc = pinDoc(pin);
  if (doc && !hasText(doc)) {
    if (firstAttachment(doc, true)) return 'image';
    if (firstAttachment(doc, false)) return 'file';
  }
  if (!doc && pin.object_type === 'file') return 'file';
  if (!STRUCTURED_TYPES.has(pin.object_type)) return 'text';
  if (!doc) return 'board';
  const top = doc.type === 'doc' ? (doc.content ?? []) : [doc];
  if (top.length !== 1) return 'board';
  return kindOfNode(top[0]);
}

const FAMILY_OF: Record<string, Family> = {
  text: 'text',
  tasks: 'lists',
  numbered: 'lists',
  list: 'lists',
  outline: 'structure',
  'q&a': 'structure',
  recipe: 'structure',
  decision: 'structure',
  table: 'structure',
  chart: 'charts',
  flowchart: 'charts',
  mindmap: 'charts',
  timeline: 'charts',
  code: 'code',
  file: 'files',
  image: 'files',
};

export function familyOf(kind: string): Family | null {
  return FAMILY_OF[kind] ?? null;
}

/** "artifact" for a structured pin or one whose content is a JSON object; else "note". */
export function editorTypeOf(pin: PinLike, live = false): 'artifact' | 'note' {
  if (live || STRUCTURED_TYPES.has(pin.object_type)) return 'artifact';
  const v = parseJson(pin.content);
  return v && typeof v === 'object' && !Array.isArray(v) ? 'artifact' : 'note';
}

/** Text nodes concatenated, siblings joined with a space. */
export function docText(n: DocNode | null | undefined): string {
  if (!n) return '';
  if (n.type === 'text') return n.text ?? '';
  return (n.content ?? []).map(docText).filter((t) => t !== '').join(' ');
}

export function pinText(pin: PinLike): string {
  if (!looksSerialised(pin.content)) return pin.content ?? '';
  const v = parseJson(pin.content);
  if (v === undefined) return pin.content ?? '';
  const nodes = Array.isArray(v) ? v : [v];
  return nodes.map((n) => docText(n as DocNode)).join(' ').trim();
}

const cut = (t: string, n: number) => (t.length > n ? t.slice(0, n) + '…' : t);

/** The shown title, or null ("untitled"). */
export function displayTitle(pin: PinLike): string | null {
  const kind = pinKind(pin);
  const title = (pin.title ?? '').trim();
  if (kind === 'file' || kind === 'image') {
    if (title) return title;
    const att = firstAttachment(pinDoc(pin), kind === 'image');
    const name = String(att?.attrs?.filename ?? '').trim();
    return name || kind;
  }
  if (title && !looksSerialised(title)) return cut(title, 60);
  const first = pinText(pin).split('\n')[0].trim();
  return first ? cut(first, 60) : null;
}

export function sizeText(bytes: number | null | undefined): string {
  const b = typeof bytes === 'number' ? bytes : -1;
  if (!(b >= 0)) return '0 B';
  if (b < 1024) return `${b} B`;
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(1)} KB`;
  return `${(b / (1024 * 1024)).toFixed(1)} MB`;
}

/** The line under the title, or "" when it would say nothing new. */
export function snippetOf(pin: PinLike, blobs?: Map<string, boolean> | null): string {
  const kind = pinKind(pin);
  let s: string;
  if (kind === 'file' || kind === 'image') {
    const att = firstAttachment(pinDoc(pin), kind === 'image');
    s = sizeText(att?.attrs?.size as number | undefined);
    const hash = att?.attrs?.blobHash as string | undefined;
    if (hash && blobs && blobs.get(hash) === false) s += ' — not on this device';
  } else {
    s = cut(pinText(pin).split('\n')[0].trim(), 220);
  }
  return s !== '' && s !== displayTitle(pin) ? s : '';
}

export function searchableText(pin: PinLike): string {
  const parts: string[] = [];
  const title = (pin.title ?? '').trim();
  if (title && !looksSerialised(title)) parts.push(title);
  const doc = pinDoc(pin);
  if (doc) {
    walk(doc, (n) => {
      if (n.type === 'text' && n.text) parts.push(n.text);
      for (const k of ['blockTitle', 'filename', 'alt']) {
        const v = n.attrs?.[k];
        if (typeof v === 'string' && v.trim() !== '') parts.push(v.trim());
      }
    });
  } else if (!looksSerialised(pin.content)) parts.push(pin.content ?? '');
  return parts.join(' ');
}

function strip(n: DocNode, keepPinIds: boolean): DocNode {
  const out: DocNode = { ...n };
  if (n.attrs) {
    const attrs = { ...n.attrs };
    delete attrs.blockId;
    if (!keepPinIds && n.type !== 'pinRef') delete attrs.pinId;
    out.attrs = attrs;
  }
  if (n.content) out.content = n.content.map((c) => strip(c, keepPinIds));
  return out;
}

/**
 * A pin as nodes for a page. Carry-forward strips pin ids; so does "put on page", or the one pin
 * would gain a second source block. Block ids are always dropped (the page gives new ones).
 */
export function pinToNodes(pin: PinLike, keepPinIds = false): DocNode[] {
  const text = (pin.content ?? '').trim();
  if (text === '') return [];
  let nodes: DocNode[] | null = null;
  const v = parseJson(text);
  if (Array.isArray(v)) nodes = v as DocNode[];
  else if (v && typeof v === 'object') {
    const o = v as DocNode;
    if (o.type === 'doc') nodes = o.content ?? [];
    else if (typeof o.type === 'string') nodes = [o];
    else if (Array.isArray(o.content)) nodes = o.content;
  }
  if (!nodes) nodes = [{ type: 'paragraph', content: [{ type: 'text', text }] }];
  nodes = nodes.filter((n) => n && typeof n === 'object' && typeof n.type === 'string').map((n) => strip(n, keepPinIds));
  const title = (pin.title ?? '').trim();
  if (title && nodes.length > 0) {
    const i = nodes.findIndex((n) => TITLED_TYPES.has(n.type));
    if (i >= 0) {
      if (!String(nodes[i].attrs?.blockTitle ?? '').trim()) nodes[i] = { ...nodes[i], attrs: { ...(nodes[i].attrs ?? {}), blockTitle: title } };
    } else nodes.unshift({ type: 'paragraph', content: [{ type: 'text', text: title, marks: [{ type: 'bold' }] }] });
  }
  return nodes;
}

/** A pin is edited as a node when its live block (else its document's first node) is titled. */
export function editedAsNode(pin: PinLike, live?: DocNode | null): boolean {
  const first = live ? (live.type === 'doc' ? live.content?.[0] : live) : (() => {
    const d = pinDoc(pin) ?? (parseJson(pin.content) as DocNode | undefined);
    return d && typeof d === 'object' ? (d.type === 'doc' ? d.content?.[0] : d) : undefined;
  })();
  return !!first && TITLED_TYPES.has(first.type);
}
