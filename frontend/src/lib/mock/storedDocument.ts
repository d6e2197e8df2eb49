// Walking a stored page document (the editor's JSON) without the editor.

export interface DocNode {
  type?: string;
  text?: string;
  attrs?: Record<string, unknown>;
  content?: DocNode[];
  marks?: unknown[];
}

export function parseDoc(contentJson: string | null | undefined): DocNode | null {
  if (!contentJson) return null;
  try {
    const v = JSON.parse(contentJson);
    return v && typeof v === 'object' ? (v as DocNode) : null;
  } catch {
    return null;
  }
}

/** Visits every node depth first, in document order. */
export function walk(node: DocNode | null | undefined, visit: (n: DocNode) => void): void {
  if (!node || typeof node !== 'object') return;
  visit(node);
  if (Array.isArray(node.content)) for (const c of node.content) walk(c, visit);
}

const TEXT_ATTRS = ['blockTitle', 'filename', 'alt'] as const;

/**
 * The searchable text of a document: every text node's text and every non-blank blockTitle,
 * filename and alt attribute (trimmed), in document order, joined with single spaces. A document
 * that cannot be parsed counts as its raw text; an empty one as "".
 */
export function documentText(contentJson: string | null | undefined): string {
  if (!contentJson) return '';
  const doc = parseDoc(contentJson);
  if (!doc) return contentJson;
  const parts: string[] = [];
  walk(doc, (n) => {
    if (n.attrs) {
      for (const key of TEXT_ATTRS) {
        const v = n.attrs[key];
        if (typeof v === 'string' && v.trim() !== '') parts.push(v.trim());
      }
    }
    if (typeof n.text === 'string' && n.text !== '') parts.push(n.text);
  });
  return parts.join(' ');
}

/** Sentences for previews: split after a full stop followed by white space. */
export function sentences(text: string): string[] {
  return text
    .split(/(?<=\.)\s+/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

/** The ids that the document refers to through nodes of `type` under the attribute `attr`. */
export function referencedIds(contentJson: string | null | undefined, type: string, attr: string): Set<string> {
  const ids = new Set<string>();
  walk(parseDoc(contentJson), (n) => {
    if (n.type === type && n.attrs && typeof n.attrs[attr] === 'string') ids.add(n.attrs[attr] as string);
  });
  return ids;
}

/** A copy of the document without pin markers on its nodes (for a page cloned to a new day). */
export function withoutPinMarkers(contentJson: string | null | undefined): string | null {
  const doc = parseDoc(contentJson);
  if (!doc) return contentJson ?? null;
  walk(doc, (n) => {
    if (n.attrs && 'pinId' in n.attrs) n.attrs.pinId = null;
  });
  return JSON.stringify(doc);
}
