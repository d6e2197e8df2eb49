// What the block action sheet offers and how a block turns into another kind of block. Works on
// the document's JSON form, so the rules read the same in the editor and in tests.

import type { DocNode } from '../doc/types';

export type BlockAction = 'pin' | 'copy' | 'title' | 'convert' | 'insert-below' | 'delete';

export const ACTION_FACES: Record<BlockAction, { label: string; glyph: string; danger?: boolean }> = {
  pin: { label: 'pin', glyph: '↗' },
  copy: { label: 'copy', glyph: '⎘' },
  title: { label: 'title', glyph: 'T' },
  convert: { label: 'convert to…', glyph: '⇄' },
  'insert-below': { label: 'insert below', glyph: '+' },
  delete: { label: 'delete', glyph: '×', danger: true },
};

export interface BlockFacts {
  isBoard: boolean;
  hasTitleSlot: boolean;
  canPin: boolean;
  isEmpty: boolean;
  canConvert: boolean;
  /** Whether the editor may change the page; a read-only page offers only what leaves it alone. */
  editable?: boolean;
  canInsert?: boolean;
}

export function blockActionsFor(facts: BlockFacts): BlockAction[] {
  if ('hasTitle' in (facts as object)) throw new TypeError('blockActionsFor: hasTitle is retired, pass hasTitleSlot');
  const editable = facts.editable !== false;
  const out: BlockAction[] = [];
  if (facts.canPin && !facts.isEmpty) out.push('pin');
  if (editable && !facts.isEmpty) out.push('copy');
  if (facts.hasTitleSlot) out.push('title');
  if (editable && facts.isBoard && facts.canConvert) out.push('convert');
  if (editable && facts.canInsert !== false && facts.isEmpty && !facts.isBoard) out.push('insert-below');
  if (editable && (!facts.isEmpty || facts.isBoard)) out.push('delete');
  return out;
}

export type ConvertTarget = 'bullet' | 'ordered' | 'task' | 'blockquote' | 'qaBlock' | 'codeBlock' | 'paragraphs';

export const TARGET_LABELS: Record<ConvertTarget, string> = {
  bullet: 'bullet list',
  ordered: 'numbered list',
  task: 'task list',
  blockquote: 'outline',
  qaBlock: 'q&a',
  codeBlock: 'code block',
  paragraphs: 'plain paragraphs',
};

const ALL_TARGETS: ConvertTarget[] = ['bullet', 'ordered', 'task', 'blockquote', 'qaBlock', 'codeBlock', 'paragraphs'];
const CONVERTIBLE = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'codeBlock']);

export const canConvert = (type: string) => CONVERTIBLE.has(type);

export function targetsFor(node: DocNode): ConvertTarget[] {
  switch (node.type) {
    case 'list': {
      const own = (node.content?.[0]?.attrs?.marker as string | undefined) ?? 'bullet';
      return ALL_TARGETS.filter((t) => t !== own);
    }
    case 'blockquote':
    case 'qaBlock':
    case 'codeBlock':
      return ALL_TARGETS.filter((t) => t !== node.type);
    case 'recipeBlock':
    case 'decisionBlock':
      return [...ALL_TARGETS];
    default:
      return [];
  }
}

const para = (content?: DocNode[], attrs?: Record<string, unknown>): DocNode => ({
  type: 'paragraph',
  ...(attrs && Object.keys(attrs).length ? { attrs } : {}),
  ...(content && content.length ? { content } : {}),
});

const textOf = (n: DocNode): string =>
  n.type === 'text' ? (n.text ?? '') : n.type === 'hardBreak' ? '\n' : (n.content ?? []).map(textOf).join('');

function prefixed(p: DocNode, prefix: string): DocNode {
  if (!p.content || p.content.length === 0) return p;
  return { ...p, content: [{ type: 'text', text: prefix }, ...p.content] };
}

const PART_PREFIXES: Record<string, string[]> = {
  recipeBlock: ['given: ', 'do: ', 'result: '],
  decisionBlock: ['considered: ', 'chose: ', 'because: '],
};

const pinOnly = (attrs: Record<string, unknown> | undefined) => (attrs?.pinId ? { pinId: attrs.pinId } : undefined);

/** The block as a run of paragraphs, or null when it holds something that cannot be one. */
export function flatten(n: DocNode): DocNode[] | null {
  switch (n.type) {
    case 'paragraph':
      return [n];
    case 'horizontalRule':
      return [para([{ type: 'text', text: '---' }])];
    case 'codeBlock':
      return textOf(n)
        .split('\n')
        .map((line) => para(line ? [{ type: 'text', text: line }] : undefined));
    case 'qaPair': {
      const [q, a] = n.content ?? [];
      const out: DocNode[] = [];
      for (const [part, prefix] of [[q, 'Q: '], [a, 'A: ']] as const) {
        if (!part) continue;
        const f = flatten(part);
        if (!f) return null;
        out.push(...f.map((p, i) => (i === 0 ? prefixed(p, prefix) : p)));
      }
      return out;
    }
    case 'recipeBlock':
    case 'decisionBlock': {
      const out: DocNode[] = [];
      const prefixes = PART_PREFIXES[n.type];
      for (const [i, part] of (n.content ?? []).entries()) {
        const f = flatten(part);
        if (!f) return null;
        if (f.every((p) => !p.content?.length)) continue;
        out.push(...f.map((p, k) => (k === 0 ? prefixed(p, prefixes[i] ?? '') : p)));
      }
      return out;
    }
    case 'list':
    case 'listItem':
    case 'blockquote':
    case 'qaBlock': {
      const out: DocNode[] = [];
      for (const c of n.content ?? []) {
        const f = flatten(c);
        if (!f) return null;
        out.push(...f);
      }
      return out;
    }
    default: {
      const kids = n.content ?? [];
      const inline = kids.length > 0 && kids.every((c) => c.type === 'text' || c.type === 'hardBreak' || INLINE_ATOMS.has(c.type));
      return inline ? [para(kids, pinOnly(n.attrs))] : null;
    }
  }
}

const INLINE_ATOMS = new Set(['pageRef', 'pinRef', 'attachment', 'localImage']);

function withMarker(list: DocNode, marker: string): DocNode {
  return {
    ...list,
    content: (list.content ?? []).map((item) =>
      item.type !== 'listItem'
        ? item
        : {
            ...item,
            attrs: { ...item.attrs, marker, checked: marker === 'task' ? Boolean(item.attrs?.checked) : false },
            content: (item.content ?? []).map((c) => (c.type === 'list' ? withMarker(c, marker) : c)),
          },
    ),
  };
}

/** The text of a block as lines, without the prefixes the flattening would add. */
function lines(n: DocNode): string[] {
  switch (n.type) {
    case 'codeBlock':
      return textOf(n).split('\n');
    case 'horizontalRule':
      return ['---'];
    case 'paragraph':
    case 'heading':
      return [textOf(n)];
    default:
      return (n.content ?? []).flatMap(lines);
  }
}

/**
 * The block converted to `target`, or null when it cannot be. The converted block keeps the old
 * block's title and pin id, so a pinned block stays pinned; new inner items carry no ids.
 */
export function convertBlock(node: DocNode, target: ConvertTarget): DocNode[] | null {
  const keep: Record<string, unknown> = {};
  if (node.attrs?.blockTitle) keep.blockTitle = node.attrs.blockTitle;
  if (node.attrs?.pinId) keep.pinId = node.attrs.pinId;
  const withKeep = (n: DocNode): DocNode => (Object.keys(keep).length ? { ...n, attrs: { ...(n.attrs ?? {}), ...keep } } : n);
  const isList = target === 'bullet' || target === 'ordered' || target === 'task';
  if (node.type === 'list' && isList) return [withMarker(node, target)];
  if (target === 'codeBlock') {
    const text = lines(node).join('\n');
    return [withKeep({ type: 'codeBlock', attrs: { language: null }, ...(text ? { content: [{ type: 'text', text }] } : {}) })];
  }
  const flat = flatten(node);
  if (!flat) return null;
  const paras = flat.map((p) => ({ ...p, attrs: p.attrs?.pinId ? { pinId: p.attrs.pinId } : undefined }));
  const clean = (p: DocNode) => para(p.content);
  if (isList) {
    const items = (paras.length ? paras : [para()]).map((p) => ({ type: 'listItem', attrs: { marker: target, checked: false }, content: [clean(p)] }));
    return [withKeep({ type: 'list', content: items })];
  }
  if (target === 'blockquote') return [withKeep({ type: 'blockquote', content: (paras.length ? paras : [para()]).map(clean) })];
  if (target === 'qaBlock') {
    const pairs: DocNode[] = [];
    for (let i = 0; i < Math.max(paras.length, 1); i += 2) {
      pairs.push({ type: 'qaPair', content: [clean(paras[i] ?? para()), clean(paras[i + 1] ?? para())] });
    }
    return [withKeep({ type: 'qaBlock', content: pairs })];
  }
  if (paras.length === 0) return null;
  // plain paragraphs: the old block's pin goes with the first paragraph that has none of its own
  const out = paras.map((p) => (p.attrs ? p : clean(p)));
  if (keep.pinId && !out.some((p) => p.attrs?.pinId === keep.pinId)) out[0] = { ...out[0], attrs: { ...(out[0].attrs ?? {}), pinId: keep.pinId } };
  return out;
}
