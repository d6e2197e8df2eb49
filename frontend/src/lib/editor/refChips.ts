// Reference chips: `pageRef` and `pinRef` drawn as chips whose label follows the target, a
// "deleted" chip when the target is gone, a preview card on hover and navigation on click.
//
// A refresh changes the shown label; the stored `labelSnapshot` is rewritten only in an editable
// editor and outside the undo history. A page reference still waiting for its page (empty
// `targetId`, made by the "@" create rows) is left alone until it is linked.

import { Extension, generateHTML, type Editor } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { EditorView, NodeView } from '@tiptap/pm/view';
import { getCanonicalTrailPage, getLineages, getPage, getPageForMention, getPinForReference } from '../commands';
import type { Lineage, PageMentionItem, PinReferenceItem } from '../commands/types';
import { WindowEvent } from '../commands/events';
import { attachmentLocalSrc } from '../commands';
import { fileSrc, LOCAL_FILE_PREFIX } from '../host/app';
import { pageRefLabel, pinRefLabel } from '../doc/document';
import type { DocNode } from '../doc/types';

export interface RefChipOptions {
  onPageNavigate: ((pageId: string) => void) | null;
  onPinNavigate: ((pinId: string) => void) | null;
  /** The extension set the preview card renders documents with. */
  previewExtensions: (() => import('@tiptap/core').AnyExtension[]) | null;
}

// Caches kept for the life of the front end, emptied when trails, pins or references change.
const pageLabels = new Map<string, Promise<{ label: string } | null>>();
let trailList: Promise<Lineage[]> | null = null;
const pinRecords = new Map<string, Promise<PinReferenceItem | null>>();
const previews = new Map<string, Promise<Preview | null>>();
const renderedHtml = new Map<string, string>();
const mounted = new Set<RefChipView>();

function trails(): Promise<Lineage[]> {
  trailList ??= getLineages().then((l) => l ?? []).catch((e) => {
    trailList = null;
    throw e;
  });
  return trailList;
}

function pageLabel(id: string): Promise<{ label: string } | null> {
  let p = pageLabels.get(id);
  if (!p) {
    p = (async () => {
      const page = await getPageForMention(id);
      if (!page) return null;
      return { label: pageRefLabel(page, await trails()) };
    })();
    pageLabels.set(id, p);
    p.catch(() => pageLabels.delete(id));
  }
  return p;
}

function pinRecord(id: string): Promise<PinReferenceItem | null> {
  let p = pinRecords.get(id);
  if (!p) {
    p = getPinForReference(id);
    pinRecords.set(id, p);
    p.catch(() => pinRecords.delete(id));
  }
  return p;
}

let listening = false;
function listen() {
  if (listening || typeof window === 'undefined') return;
  listening = true;
  window.addEventListener(WindowEvent.trailMutated, () => {
    pageLabels.clear();
    trailList = null;
    pinRecords.clear();
    previews.clear();
    for (const chip of mounted) void chip.refresh();
  });
}

interface Preview {
  path: string;
  date: string;
  doc: DocNode | null;
  key: string;
  snippet: string;
}

function trailPath(id: string | null, list: Lineage[]): string {
  const byId = new Map(list.map((t) => [t.id, t]));
  const names: string[] = [];
  let cur = id ? byId.get(id) : undefined;
  for (let n = 0; cur && n <= 1000; n++) {
    names.unshift(cur.name);
    cur = cur.parent_id ? byId.get(cur.parent_id) : undefined;
  }
  return names.join(' › ');
}

/** The first 180 characters of a document's text, without day markers and pinned blocks. */
export function snippetOf(doc: DocNode | null): string {
  const parts: string[] = [];
  const walk = (n: DocNode) => {
    if (n.type === 'dayMarker' || n.attrs?.pinId) return;
    if (n.type === 'text') parts.push(n.text ?? '');
    for (const c of n.content ?? []) walk(c);
    if (n.type !== 'text' && n.type !== 'doc') parts.push(' ');
  };
  if (doc) walk(doc);
  return parts.join('').replace(/\s+/g, ' ').trim().slice(0, 180);
}

const parseDoc = (text: string | null | undefined): DocNode | null => {
  try {
    return text ? (JSON.parse(text) as DocNode) : null;
  } catch {
    return null;
  }
};

function previewOf(kind: 'page' | 'pin', id: string): Promise<Preview | null> {
  const key = `${kind}:${id}`;
  let p = previews.get(key);
  if (!p) {
    p = (async (): Promise<Preview | null> => {
      if (kind === 'pin') {
        const pin = await pinRecord(id);
        if (!pin) return null;
        const doc = parseDoc(pin.content) ?? (pin.content ? { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: pin.content }] }] } : null);
        return { path: `↗ ${pinRefLabel(pin)}`, date: pin.scope_label || 'global', doc, key: `pin:${id}:${pin.updated_at}:preview`, snippet: '' };
      }
      const m: PageMentionItem | null = await getPageForMention(id);
      if (!m) return null;
      const list = await trails();
      const stored = m.lineage_mode === 'continuous' && m.lineage_id ? await getCanonicalTrailPage(m.lineage_id) : await getPage(m.date, m.page_number, id);
      const doc = parseDoc(stored?.page?.content_json);
      return { path: trailPath(m.lineage_id, list), date: m.date, doc, key: `${id}:${stored?.page?.updated_at ?? ''}:preview`, snippet: snippetOf(doc) };
    })();
    previews.set(key, p);
    p.catch(() => previews.delete(key));
  }
  return p;
}

// The one preview card.
let card: HTMLDivElement | null = null;
let cardOwner: RefChipView | null = null;
let closeTimer: ReturnType<typeof setTimeout> | null = null;

function closeCard() {
  card?.remove();
  card = null;
  cardOwner = null;
}

function scheduleClose() {
  if (closeTimer) clearTimeout(closeTimer);
  closeTimer = setTimeout(() => {
    if (card && card.matches(':hover')) return;
    closeCard();
  }, 80);
}

/** Blob hashes whose picture is not on this device: not asked again. */
const missingBlobs = new Set<string>();
const blobSrcs = new Map<string, string>();

/**
 * The pictures of a rendered preview: an attachment's through its local file, asked once; any
 * other source only when it is this program's own local-file address (a remote picture would
 * tell its server who reads the page). Answers how many pictures stay.
 */
function localPictures(root: DocumentFragment): number {
  let kept = 0;
  for (const img of [...root.querySelectorAll('img')]) {
    const hash = img.getAttribute('data-blob-hash') ?? '';
    if (hash) {
      kept++;
      const known = blobSrcs.get(hash);
      if (known) img.setAttribute('src', known);
      else if (missingBlobs.has(hash)) img.classList.add('missing');
      else {
        void attachmentLocalSrc(hash)
          .catch(() => null)
          .then((path) => {
            if (!path) {
              missingBlobs.add(hash);
              img.classList.add('missing');
              return;
            }
            const src = fileSrc(path);
            blobSrcs.set(hash, src);
            img.setAttribute('src', src);
          });
      }
      continue;
    }
    const src = img.getAttribute('src') ?? '';
    if (isLocalFileAddress(src)) kept++;
    else img.removeAttribute('src');
    img.removeAttribute('srcset');
  }
  return kept;
}

function isLocalFileAddress(src: string): boolean {
  if (!src) return false;
  try {
    const u = new URL(src, location.href);
    return u.origin === location.origin && u.pathname.startsWith(LOCAL_FILE_PREFIX);
  } catch {
    return false;
  }
}

function renderPreview(p: Preview, exts: RefChipOptions['previewExtensions']): HTMLElement {
  const body = document.createElement('div');
  body.className = 'page-ref-preview-body';
  let html = renderedHtml.get(p.key);
  if (html === undefined && p.doc && exts) {
    try {
      html = generateHTML({ type: 'doc', content: (p.doc.content ?? []).slice(0, 4) }, exts());
    } catch {
      html = '';
    }
    renderedHtml.set(p.key, html);
    if (renderedHtml.size > 200) renderedHtml.delete(renderedHtml.keys().next().value!);
  }
  // parsed inert first: no picture may load before its source is checked
  const tpl = document.createElement('template');
  tpl.innerHTML = html ?? '';
  const pictures = localPictures(tpl.content);
  const container = document.createElement('div');
  container.append(tpl.content);
  if (container.textContent?.trim() || pictures) body.appendChild(container);
  else if (p.snippet) body.textContent = p.snippet;
  else {
    const em = document.createElement('em');
    em.textContent = '(empty page)';
    body.appendChild(em);
  }
  return body;
}

function showCard(owner: RefChipView, p: Preview) {
  closeCard();
  const el = document.createElement('div');
  el.className = 'page-ref-preview';
  el.setAttribute('role', 'tooltip');
  const head = document.createElement('div');
  head.className = 'page-ref-preview-head';
  head.textContent = `${p.path || '(untrailed)'} · ${p.date}`;
  el.append(head, renderPreview(p, owner.options.previewExtensions));
  el.addEventListener('mouseleave', scheduleClose);
  el.addEventListener('click', () => {
    closeCard();
    owner.navigate();
  });
  document.body.appendChild(el);
  card = el;
  cardOwner = owner;
  const r = owner.dom.getBoundingClientRect();
  const box = el.getBoundingClientRect();
  let top = r.bottom + 6;
  if (top + box.height > window.innerHeight - 8) {
    const above = r.top - 6 - box.height;
    top = above >= 8 ? above : Math.max(8, window.innerHeight - 8 - box.height);
  }
  const left = Math.max(8, Math.min(r.left, window.innerWidth - 8 - box.width));
  el.style.top = `${top}px`;
  el.style.left = `${left}px`;
}

class RefChipView implements NodeView {
  dom: HTMLSpanElement;
  private labelEl: HTMLSpanElement;
  private removeBtn: HTMLButtonElement | null = null;
  private deleted = false;
  private hoverTimer: ReturnType<typeof setTimeout> | null = null;
  private seq = 0;

  constructor(
    private node: PMNode,
    private view: EditorView,
    private getPos: () => number | undefined,
    private editor: Editor,
    readonly options: RefChipOptions,
  ) {
    const pin = this.isPin;
    this.dom = document.createElement('span');
    this.dom.className = pin ? 'pin-ref' : 'page-ref';
    this.dom.setAttribute(pin ? 'data-pin-ref' : 'data-page-ref', '');
    this.dom.contentEditable = 'false';
    const arrow = document.createElement('span');
    arrow.className = pin ? 'pin-ref-arrow' : 'page-ref-arrow';
    arrow.textContent = pin ? '↗ ' : '→ ';
    this.labelEl = document.createElement('span');
    this.labelEl.className = pin ? 'pin-ref-label' : 'page-ref-label';
    this.dom.append(arrow, this.labelEl);
    this.syncAttrs();
    this.showLabel(node.attrs.labelSnapshot ?? '');
    // pressing a chip never moves the caret
    this.dom.addEventListener('mousedown', (e) => e.preventDefault());
    this.dom.addEventListener('click', (e) => {
      if (this.deleted) return;
      e.preventDefault();
      closeCard();
      this.navigate();
    });
    this.dom.addEventListener('mouseenter', () => this.hoverIn());
    this.dom.addEventListener('mouseleave', () => {
      if (this.hoverTimer) clearTimeout(this.hoverTimer);
      if (cardOwner === this) scheduleClose();
    });
    listen();
    mounted.add(this);
    void this.refresh();
  }

  get isPin() {
    return this.node.type.name === 'pinRef';
  }

  get target(): string | null {
    const v = this.isPin ? this.node.attrs.pinId : this.node.attrs.targetId;
    return typeof v === 'string' ? v : null;
  }

  private syncAttrs() {
    const id = this.target;
    this.dom.setAttribute(this.isPin ? 'data-pin-id' : 'data-target-id', id ?? '');
    this.dom.setAttribute('data-snapshot', this.node.attrs.labelSnapshot ?? '');
  }

  private showLabel(label: string) {
    this.labelEl.textContent = label || '…';
  }

  private markDeleted() {
    this.deleted = true;
    const base = this.isPin ? 'pin-ref' : 'page-ref';
    this.dom.classList.add(`${base}--deleted`);
    this.labelEl.textContent = `(deleted: ${this.node.attrs.labelSnapshot || '?'})`;
    if (!this.removeBtn && this.editor.isEditable) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = `${base}-remove`;
      b.textContent = '×';
      b.title = 'remove this reference';
      b.setAttribute('aria-label', 'remove this reference');
      b.addEventListener('click', (e) => {
        e.stopPropagation();
        this.removeNode();
      });
      this.removeBtn = b;
      this.dom.appendChild(b);
    }
  }

  private removeNode() {
    const pos = this.getPos();
    if (pos === undefined || !this.editor.isEditable) return;
    this.view.dispatch(this.view.state.tr.delete(pos, pos + this.node.nodeSize));
  }

  navigate() {
    const id = this.target;
    if (!id || this.deleted) return;
    if (this.isPin) this.options.onPinNavigate?.(id);
    else this.options.onPageNavigate?.(id);
  }

  private hoverIn() {
    if (this.deleted || !this.target) return;
    if (closeTimer && cardOwner === this) clearTimeout(closeTimer);
    if (this.hoverTimer) clearTimeout(this.hoverTimer);
    this.hoverTimer = setTimeout(async () => {
      const id = this.target;
      if (!id) return;
      try {
        const p = await previewOf(this.isPin ? 'pin' : 'page', id);
        if (p && (this.dom.matches(':hover') || cardOwner === this)) showCard(this, p);
      } catch {
        /* no card when the preview cannot be read */
      }
    }, 300);
  }

  async refresh() {
    const mine = ++this.seq;
    const id = this.target;
    if (!id) {
      // pending: waiting for the page the "@" create flow is making
      if (!this.isPin && this.node.attrs.targetId === '' && (this.node.attrs.labelSnapshot ?? '').trim() !== '') return;
      if (this.editor.isEditable) queueMicrotask(() => this.removeNode());
      else this.markDeleted();
      return;
    }
    let label: string | null;
    try {
      if (this.isPin) {
        const pin = await pinRecord(id);
        label = pin ? pinRefLabel(pin) : null;
      } else label = (await pageLabel(id))?.label ?? null;
    } catch {
      return; // a failing lookup leaves the chip as it is
    }
    if (mine !== this.seq || !mounted.has(this)) return;
    if (label === null) return this.markDeleted();
    this.showLabel(label);
    if (label !== this.node.attrs.labelSnapshot && this.editor.isEditable) {
      const pos = this.getPos();
      if (pos === undefined) return;
      const tr = this.view.state.tr.setNodeAttribute(pos, 'labelSnapshot', label).setMeta('addToHistory', false);
      this.view.dispatch(tr);
    }
  }

  update(node: PMNode): boolean {
    if (node.type !== this.node.type) return false;
    const targetChanged = (this.isPin ? node.attrs.pinId : node.attrs.targetId) !== this.target;
    this.node = node;
    this.syncAttrs();
    if (!this.deleted) this.showLabel(node.attrs.labelSnapshot ?? '');
    if (targetChanged) {
      this.deleted = false;
      this.dom.classList.remove('page-ref--deleted', 'pin-ref--deleted');
      this.removeBtn?.remove();
      this.removeBtn = null;
      void this.refresh();
    }
    return true;
  }

  stopEvent(e: Event) {
    return e.type === 'mousedown' || e.type === 'click';
  }

  ignoreMutation() {
    return true;
  }

  selectNode() {
    this.dom.classList.add('ProseMirror-selectednode');
  }

  deselectNode() {
    this.dom.classList.remove('ProseMirror-selectednode');
  }

  destroy() {
    mounted.delete(this);
    if (this.hoverTimer) clearTimeout(this.hoverTimer);
    if (cardOwner === this) closeCard();
  }
}

export const RefChips = Extension.create<RefChipOptions>({
  name: 'refChips',
  addOptions: () => ({ onPageNavigate: null, onPinNavigate: null, previewExtensions: null }),
  addProseMirrorPlugins() {
    const editor = this.editor;
    const options = this.options;
    const make = (node: PMNode, view: EditorView, getPos: () => number | undefined) => new RefChipView(node, view, getPos, editor, options);
    return [new Plugin({ key: new PluginKey('refChips'), props: { nodeViews: { pageRef: make, pinRef: make } } })];
  },
});

/** Forgets every cached label and preview (tests and sign-out). */
export function clearChipCaches() {
  pageLabels.clear();
  trailList = null;
  pinRecords.clear();
  previews.clear();
  renderedHtml.clear();
}
