// The node and mark set of page documents, as TipTap extensions. The editor, the read-only
// previews and the pin editors all build their schema from these.

import { Extension, Node, mergeAttributes, type AnyExtension } from '@tiptap/core';
import { isAllowedLinkAddress } from './linkAddress';
import StarterKit from '@tiptap/starter-kit';
import CodeBlock from '@tiptap/extension-code-block';
import { Table, TableRow, TableHeader, TableCell, TableView } from '@tiptap/extension-table';
import Link from '@tiptap/extension-link';
import { ID_BEARING } from './blockIds';

export const TITLED = ['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'table', 'chart', 'codeBlock'];

type AttrSpec = Record<string, { default: unknown; parseHTML?: (el: HTMLElement) => unknown; renderHTML?: (a: Record<string, unknown>) => Record<string, unknown> }>;

/** Reads an attribute written under its own name: digits as numbers, "true"/"false" as booleans. */
function plain(name: string, def: unknown): AttrSpec[string] {
  return {
    default: def,
    parseHTML: (el) => {
      const v = el.getAttribute(name);
      if (v === null) return def;
      if (/^\d+$/.test(v)) return Number(v);
      if (v === 'true' || v === 'false') return v === 'true';
      return v;
    },
    renderHTML: (a) => (a[name] === null || a[name] === undefined ? {} : { [name]: String(a[name]) }),
  };
}

function data(name: string, dataName: string, def: unknown = null): AttrSpec[string] {
  return {
    default: def,
    parseHTML: (el) => el.getAttribute(dataName) ?? def,
    renderHTML: (a) => (a[name] === null || a[name] === undefined || a[name] === '' ? {} : { [dataName]: String(a[name]) }),
  };
}

/** `blockId`, `pinId` and `blockTitle` on their families; none of them survives a split. */
export const BlockAttributes = Extension.create({
  name: 'blockAttributes',
  addGlobalAttributes() {
    const ids = [...ID_BEARING];
    return [
      { types: ids, attributes: { blockId: { ...data('blockId', 'data-block-id'), keepOnSplit: false } } },
      {
        types: ids.filter((t) => t !== 'list' && t !== 'attachment'),
        attributes: { pinId: { ...data('pinId', 'data-pin-id'), keepOnSplit: false } },
      },
      {
        types: TITLED.filter((t) => t !== 'list'),
        attributes: {
          blockTitle: {
            default: null,
            keepOnSplit: false,
            parseHTML: (el: HTMLElement) => el.getAttribute('data-block-title') || null,
            renderHTML: (a: Record<string, unknown>) => {
              const t = typeof a.blockTitle === 'string' ? a.blockTitle.trim() : '';
              return t ? { 'data-block-title': t } : {};
            },
          },
        },
      },
    ];
  },
});

const ownTitleAndPin = (): AttrSpec => ({
  blockTitle: {
    default: null,
    parseHTML: (el) => el.getAttribute('data-block-title') || null,
    renderHTML: (a) => (typeof a.blockTitle === 'string' && a.blockTitle.trim() ? { 'data-block-title': a.blockTitle.trim() } : {}),
  },
  pinId: data('pinId', 'data-pin-id'),
});

export const List = Node.create({
  name: 'list',
  group: 'block list',
  content: 'listItem+',
  addAttributes: ownTitleAndPin,
  parseHTML: () => [
    { tag: 'ul[data-list]', priority: 60 },
    { tag: 'ul[data-type="taskList"]', priority: 55 },
    { tag: 'ul[data-type="bulletList"]', priority: 55 },
    { tag: 'ol[data-type="orderedList"]', priority: 55 },
    { tag: 'ul', priority: 51 },
    { tag: 'ol', priority: 51 },
  ],
  renderHTML: ({ HTMLAttributes }) => ['ul', mergeAttributes({ 'data-list': '' }, HTMLAttributes), 0],
});

export const ListItem = Node.create({
  name: 'listItem',
  content: 'paragraph (paragraph | list | qaBlock | blockquote)*',
  defining: true,
  addAttributes: () => ({
    marker: {
      default: 'bullet',
      parseHTML: (el: HTMLElement) => el.getAttribute('data-marker') ?? (el.getAttribute('data-type') === 'taskItem' ? 'task' : 'bullet'),
      renderHTML: (a: Record<string, unknown>) => ({ 'data-marker': a.marker ?? 'bullet' }),
    },
    checked: {
      default: false,
      parseHTML: (el: HTMLElement) => {
        const v = el.getAttribute('data-checked');
        return v === '' || v === 'true' || v === 'checked';
      },
      renderHTML: (a: Record<string, unknown>) => (a.marker === 'task' ? { 'data-checked': a.checked ? 'true' : 'false' } : {}),
    },
    ...ownTitleAndPin(),
  }),
  parseHTML: () => [
    { tag: 'li[data-marker]', priority: 60 },
    { tag: 'li[data-type="taskItem"]', priority: 55 },
    { tag: 'li', priority: 51 },
  ],
  renderHTML: ({ node, HTMLAttributes }) =>
    node.attrs.marker === 'task'
      ? ['li', HTMLAttributes, ['label', { class: 'task-check', contenteditable: 'false' }, ['input', { type: 'checkbox', ...(node.attrs.checked ? { checked: 'checked' } : {}) }]], ['div', 0]]
      : ['li', HTMLAttributes, 0],
});

function divBlock(name: string, dataType: string, content: string, group = 'block', extraAttrs: () => AttrSpec = () => ({}), alsoRead: string[] = []) {
  return Node.create({
    name,
    group,
    content,
    defining: true,
    addAttributes: extraAttrs,
    parseHTML: () => [dataType, ...alsoRead].map((t) => ({ tag: `div[data-type="${t}"]` })),
    renderHTML: ({ HTMLAttributes }) => ['div', mergeAttributes({ 'data-type': dataType, class: dataType }, HTMLAttributes), 0],
  });
}

export const QaBlock = divBlock('qaBlock', 'qa-block', 'qaPair+');
export const QaPair = divBlock('qaPair', 'qa-pair', 'paragraph paragraph');
export const RecipeBlock = divBlock('recipeBlock', 'recipe-block', 'paragraph block paragraph', 'block', () => ({}), ['algorithm-block']);
export const DecisionBlock = divBlock('decisionBlock', 'decision-block', 'block paragraph paragraph', 'block', () => ({
  blockState: {
    default: 'standing',
    parseHTML: (el: HTMLElement) => (el.getAttribute('blockState') === 'superseded' ? 'superseded' : 'standing'),
    renderHTML: (a: Record<string, unknown>) => ({ blockState: a.blockState === 'superseded' ? 'superseded' : 'standing' }),
  },
  blockStateAt: plain('blockStateAt', null),
}));

function positive(v: string | null): number | null {
  const n = v === null ? NaN : Number(v);
  return Number.isFinite(n) && n > 0 ? Math.round(n) : null;
}

function chartLabel(kind: string, source: unknown): string {
  const s = (source ?? null) as Record<string, unknown[]> | null;
  const names: Record<string, [string, string, string, string]> = {
    flowchart: ['flowchart · ', 'nodes', 'node', 'nodes'],
    mindmap: ['mind map · ', 'branches', 'branch', 'branches'],
    timeline: ['timeline · ', 'events', 'event', 'events'],
  };
  const n = names[kind];
  if (!s || !n) return kind;
  const count = Array.isArray(s[n[1]]) ? s[n[1]].length : 0;
  return `${n[0]}${count} ${count === 1 ? n[2] : n[3]}`;
}

export const Chart = Node.create({
  name: 'chart',
  group: 'block',
  atom: true,
  addAttributes: () => ({
    kind: { default: 'flowchart', parseHTML: (el: HTMLElement) => el.getAttribute('data-kind') ?? 'flowchart', renderHTML: (a: Record<string, unknown>) => ({ 'data-kind': a.kind }) },
    source: {
      default: null,
      parseHTML: (el: HTMLElement) => {
        try {
          return JSON.parse(el.getAttribute('data-source') ?? 'null');
        } catch {
          return null;
        }
      },
      renderHTML: (a: Record<string, unknown>) => (a.source ? { 'data-source': JSON.stringify(a.source) } : {}),
    },
    size: { default: null, parseHTML: (el: HTMLElement) => el.getAttribute('data-size'), renderHTML: () => ({}) },
    width: { default: null, parseHTML: (el: HTMLElement) => positive(el.getAttribute('data-width')), renderHTML: (a: Record<string, unknown>) => (a.width ? { 'data-width': a.width } : {}) },
    height: { default: null, parseHTML: (el: HTMLElement) => positive(el.getAttribute('data-height')), renderHTML: (a: Record<string, unknown>) => (a.height ? { 'data-height': a.height } : {}) },
  }),
  parseHTML: () => [{ tag: 'div[data-type="chart"]' }],
  renderHTML: ({ node, HTMLAttributes }) => [
    'div',
    mergeAttributes({ 'data-type': 'chart', class: 'chart-block chart-placeholder' }, HTMLAttributes),
    ['span', { class: 'chart-glyph' }, '◇'],
    ['span', { class: 'chart-label' }, chartLabel(node.attrs.kind, node.attrs.source)],
  ],
});

function atomDiv(name: string, dataType: string, attrs: () => AttrSpec) {
  return Node.create({
    name,
    group: 'block',
    atom: true,
    selectable: true,
    addAttributes: attrs,
    parseHTML: () => [{ tag: `div[data-type="${dataType}"]` }],
    renderHTML: ({ HTMLAttributes }) => ['div', mergeAttributes({ 'data-type': dataType }, HTMLAttributes)],
  });
}

export const DayMarker = atomDiv('dayMarker', 'day-marker', () => ({
  date: data('date', 'data-date'),
  whatMatters: { ...plain('whatMatters', ''), parseHTML: (el: HTMLElement) => el.getAttribute('whatMatters') ?? '' },
}));
export const DateSeparator = atomDiv('dateSeparator', 'date-separator', () => ({
  date: plain('date', null),
  pageId: data('pageId', 'data-page-id'),
}));

function refNode(name: string, marker: string, idAttr: string, dataId: string, cls: string, arrow: string) {
  return Node.create({
    name,
    group: 'inline',
    inline: true,
    atom: true,
    addAttributes: () => ({ [idAttr]: data(idAttr, dataId), labelSnapshot: data('labelSnapshot', 'data-snapshot') }),
    parseHTML: () => [{ tag: `span[${marker}]` }],
    renderHTML: ({ node, HTMLAttributes }) => [
      'span',
      mergeAttributes({ [marker]: '', class: cls }, HTMLAttributes),
      `${arrow}${node.attrs.labelSnapshot ?? ''}`,
    ],
    renderText: ({ node }) => `${arrow}${node.attrs.labelSnapshot ?? ''}`,
  });
}

export const PageRef = refNode('pageRef', 'data-page-ref', 'targetId', 'data-target-id', 'page-ref', '→ ');
export const PinRef = refNode('pinRef', 'data-pin-ref', 'pinId', 'data-pin-id', 'pin-ref', '↗ ');

export const Attachment = Node.create({
  name: 'attachment',
  group: 'inline',
  inline: true,
  atom: true,
  addAttributes: () => ({
    kind: plain('kind', 'file'),
    blob_hash: plain('blob_hash', null),
    filename: plain('filename', null),
    mime_type: plain('mime_type', null),
    size_bytes: plain('size_bytes', 0),
    sync: plain('sync', false),
    created_at: plain('created_at', null),
    pinId: data('pinId', 'data-pin-id'),
    width: plain('width', null),
    display: plain('display', 'block'),
    collapsed: plain('collapsed', false),
  }),
  parseHTML: () => [{ tag: 'span[data-type="attachment"]' }, { tag: 'div[data-type="attachment"]' }],
  renderHTML: ({ node, HTMLAttributes }) =>
    node.attrs.kind === 'image'
      ? ['span', mergeAttributes({ 'data-type': 'attachment' }, HTMLAttributes), ['img', { 'data-blob-hash': node.attrs.blob_hash ?? '', 'data-display': node.attrs.display, alt: node.attrs.filename ?? '', ...(node.attrs.width ? { style: `width:${node.attrs.width}` } : {}) }]]
      : ['span', mergeAttributes({ 'data-type': 'attachment' }, HTMLAttributes), node.attrs.filename ?? 'file'],
});

export const LocalImage = Node.create({
  name: 'localImage',
  group: 'inline',
  inline: true,
  atom: true,
  addAttributes: () => ({
    src: { default: null },
    alt: { default: null },
    title: { default: null },
    width: { default: null, parseHTML: (el: HTMLElement) => el.style.width || el.getAttribute('width'), renderHTML: (a: Record<string, unknown>) => (a.width ? { style: `width:${a.width}` } : {}) },
    height: { default: null },
    localPath: data('localPath', 'data-local-path'),
    display: data('display', 'data-display', 'block'),
    collapsed: { default: false, parseHTML: (el: HTMLElement) => el.getAttribute('data-collapsed') === 'true', renderHTML: (a: Record<string, unknown>) => (a.collapsed ? { 'data-collapsed': 'true' } : {}) },
  }),
  parseHTML: () => [{ tag: 'img[src]', getAttrs: (el) => (!(el as HTMLElement).getAttribute('src')?.startsWith('data:') ? null : false) }],
  renderHTML: ({ HTMLAttributes }) => ['img', HTMLAttributes],
});

export interface SchemaOptions {
  /** Column resizing in tables (the editor); previews render fixed tables. */
  resizable?: boolean;
  /** The trailing empty paragraph (off in pin editors). */
  trailingNode?: boolean;
  /** Undo history (off while a shared Yjs document is bound). */
  undoRedo?: boolean;
  /** The view class of tables (the editor draws them with their title slot and chip). */
  tableView?: typeof TableView;
  /** Extra extensions placed where they belong in the editor's order. */
  extra?: { afterList?: AnyExtension[]; tail?: AnyExtension[] };
}

/** The document's extension set in the editor's order. */
/**
 * A cell's column widths from its own `colwidth` attribute only. The table extension's default
 * also looks for the table's `<col>` elements, a search of the table per cell that made a pasted
 * page with many tables slow to read, for nothing: HTML from outside is filtered first and keeps
 * no `<colgroup>`, and the editor's own HTML writes the widths on the cells.
 */
const cellWidths = {
  addAttributes(this: { parent?: () => Record<string, unknown> }) {
    return {
      ...this.parent?.(),
      colwidth: {
        default: null,
        parseHTML: (el: HTMLElement) => {
          const v = el.getAttribute('colwidth');
          return v ? v.split(',').map((w) => parseInt(w, 10)) : null;
        },
      },
    };
  },
};
const OwnTableHeader = TableHeader.extend(cellWidths);
const OwnTableCell = TableCell.extend(cellWidths);

export function documentExtensions(o: SchemaOptions = {}): AnyExtension[] {
  return [
    StarterKit.configure({
      // Text blocks take their base direction from their own text (rendering only: nothing of
      // it is stored), so a Hebrew or Arabic paragraph reads right to left.
      paragraph: { HTMLAttributes: { dir: 'auto' } },
      heading: { levels: [1, 2, 3], HTMLAttributes: { dir: 'auto' } },
      bulletList: false,
      orderedList: false,
      listItem: false,
      listKeymap: false,
      codeBlock: false,
      link: false,
      undoRedo: o.undoRedo === false ? false : undefined,
      trailingNode: o.trailingNode === false ? false : undefined,
    }),
    Table.configure({ resizable: o.resizable ?? false, ...(o.tableView ? { View: o.tableView } : {}) }),
    Attachment,
    TableRow,
    OwnTableHeader,
    OwnTableCell,
    List,
    ListItem,
    ...(o.extra?.afterList ?? []),
    PageRef,
    PinRef,
    RecipeBlock,
    DecisionBlock,
    DateSeparator,
    DayMarker,
    QaBlock,
    QaPair,
    BlockAttributes,
    LocalImage,
    Chart,
    CodeBlock.configure({ defaultLanguage: null }),
    // An address pasted over a selection links it after `shouldAutoLink` alone (not `isAllowedUri`):
    // an address written with a scheme must be one a link may hold ("file:///etc/passwd" is not);
    // one without (a bare host or mail address) gets an allowed one.
    Link.configure({
      openOnClick: false,
      autolink: true,
      linkOnPaste: true,
      protocols: ['velbrin'],
      isAllowedUri: (url) => isAllowedLinkAddress(url),
      shouldAutoLink: (url) => !/^\s*[a-z][a-z0-9+.-]*:/i.test(url) || isAllowedLinkAddress(url),
    }),
    ...(o.extra?.tail ?? []),
  ];
}
