// How files and images show in a page: a file chip that opens the file with the system's
// application and switches its synchronisation, marked "not on this device" while its bytes are
// not here; an image drawn from the local blob store through the shell's local-file addresses
// (or "image not on this device" until its blob arrives), resizable and collapsible to a chip;
// and the older local images. A file the native side found damaged counts as not here: it is
// never handed out, and both views show the good copy once a fetch brings it.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { EditorView, NodeView } from '@tiptap/pm/view';
import { attachmentLocalSrc, attachmentOpen, attachmentSetSync } from '../commands';
import { ElementEvent, NativeEvent, listenNative } from '../commands/events';
import { fileSrc } from '../host/app';
import { drawnFace } from '../controls/drawnFaces';

type GetPos = () => number | undefined;

const KNOWN_OPEN_FAILURES = [
  'file not on this device',
  'could not reach this app\'s own storage',
  'could not find where this file is kept',
  'could not make room for this file',
  'could not make a copy of this file to open',
  'could not hand this file to another app',
  'this file lost track of itself',
];

/** The text an open failure shows: the known ones as they come, anything else one plain sentence. */
export function openFailureText(e: unknown): string {
  const t = (e instanceof Error ? e.message : String(e ?? '')).trim();
  const lower = t.toLowerCase();
  if (lower !== '' && (KNOWN_OPEN_FAILURES.includes(lower) || lower.startsWith('could not open the share sheet'))) return t;
  return 'could not open this file — the original may be missing or unreadable.';
}

export function sizeText(n: number): string {
  const k = 1024;
  if (n < k) return `${n} B`;
  if (n < k * k) return `${(n / k).toFixed(1)} KB`;
  if (n < k * k * k) return `${(n / (k * k)).toFixed(1)} MB`;
  return `${(n / (k * k * k)).toFixed(2)} GB`;
}

/** Images not shown yet try again when blobs arrive. */
const waiting = new Set<() => void>();
let listening = false;
function watchArrivals() {
  if (listening) return;
  listening = true;
  const again = () => [...waiting].forEach((f) => f());
  void listenNative(NativeEvent.attachmentsFetched, again);
  void listenNative(NativeEvent.syncPulled, again);
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** Presses on the view's controls never move the caret. */
function keepCaret(e: Event) {
  e.preventDefault();
  e.stopPropagation();
}

function setAttrs(view: EditorView, getPos: GetPos, attrs: Record<string, unknown>) {
  const pos = getPos();
  if (pos === undefined) return;
  const node = view.state.doc.nodeAt(pos);
  if (!node) return;
  view.dispatch(view.state.tr.setNodeMarkup(pos, undefined, { ...node.attrs, ...attrs }));
}

function removeNode(view: EditorView, getPos: GetPos) {
  const pos = getPos();
  const node = pos === undefined ? null : view.state.doc.nodeAt(pos);
  if (pos === undefined || !node) return;
  view.dispatch(view.state.tr.delete(pos, pos + node.nodeSize));
}

function syncToggle(view: EditorView, getPos: GetPos, node: () => PMNode, showError: (t: string | null) => void) {
  const b = el('button', 'attachment-sync');
  b.type = 'button';
  const paint = () => {
    const on = !!node().attrs.sync;
    b.textContent = on ? 'synced' : 'local';
    b.title = on ? 'synced. click to keep local-only' : 'local only. click to authorize syncing';
  };
  paint();
  b.addEventListener('mousedown', keepCaret);
  b.addEventListener('click', async (e) => {
    e.preventDefault();
    e.stopPropagation();
    const n = node();
    if (!view.editable || !n.attrs.blob_hash) return;
    const next = !n.attrs.sync;
    try {
      await attachmentSetSync(n.attrs.blob_hash, next);
      showError(null);
      setAttrs(view, getPos, { sync: next });
    } catch (err) {
      showError(err instanceof Error ? err.message : String(err));
    }
  });
  return { element: b, paint };
}

function removeButton(view: EditorView, getPos: GetPos, label: string) {
  const b = el('button', 'attachment-remove', '✕');
  b.type = 'button';
  b.title = 'remove';
  b.setAttribute('aria-label', label);
  b.addEventListener('mousedown', keepCaret);
  b.addEventListener('click', (e) => {
    e.preventDefault();
    e.stopPropagation();
    if (view.editable) removeNode(view, getPos);
  });
  return b;
}

class FileChip implements NodeView {
  dom: HTMLElement;
  private error: HTMLElement;
  private name: HTMLElement;
  private size: HTMLElement;
  private dot: HTMLElement;
  private missing: HTMLElement;
  private sync: ReturnType<typeof syncToggle>;
  private opening = false;
  /** The bytes are not on this device (not fetched yet, or the copy here was found damaged). */
  private absent = false;
  private request = 0;
  private again = () => {
    if (this.absent) this.check();
  };

  constructor(private node: PMNode, private view: EditorView, private getPos: GetPos) {
    this.dom = el('span', 'attachment-wrap');
    const chip = el('span', 'attachment-block');
    chip.tabIndex = 0;
    chip.setAttribute('role', 'button');
    const icon = el('span', 'attachment-icon');
    icon.innerHTML = drawnFace('📎') ?? '📎';
    chip.append(icon);
    this.name = el('span', 'filename');
    this.size = el('span', 'attachment-size');
    this.dot = el('span', 'attachment-dot');
    this.missing = el('span', 'attachment-missing', 'not on this device');
    this.missing.hidden = true;
    this.error = el('span', 'attachment-error');
    this.error.hidden = true;
    this.sync = syncToggle(view, getPos, () => this.node, (t) => this.showError(t));
    chip.append(this.name, this.size, this.missing, this.dot, this.sync.element, removeButton(view, getPos, 'remove the attachment'));
    chip.addEventListener('mousedown', (e) => e.preventDefault());
    chip.addEventListener('click', () => void this.open());
    chip.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        void this.open();
      }
    });
    this.dom.append(chip, this.error);
    watchArrivals();
    waiting.add(this.again);
    this.check();
    this.paint();
  }

  /** Asks whether the file is here; a file that is not says so until a fetch brings it. */
  private check() {
    const hash = this.node.attrs.blob_hash;
    const mine = ++this.request;
    if (!hash) return;
    void attachmentLocalSrc(hash)
      .catch(() => null)
      .then((path) => {
        if (mine !== this.request) return;
        this.absent = !path;
        this.paint();
      });
  }

  private showError(t: string | null) {
    this.error.hidden = t === null;
    this.error.textContent = t ?? '';
  }

  private paint() {
    const a = this.node.attrs;
    this.name.textContent = a.filename || 'untitled';
    this.size.textContent = sizeText(Number(a.size_bytes) || 0);
    this.dot.title = a.sync ? 'synced to your other devices' : 'local to this device';
    (this.dom.firstChild as HTMLElement).classList.toggle('is-synced', !!a.sync);
    (this.dom.firstChild as HTMLElement).classList.toggle('is-absent', this.absent);
    this.missing.hidden = !this.absent;
    this.sync.paint();
  }

  private async open() {
    if (this.opening) return;
    const { blob_hash, filename } = this.node.attrs;
    if (!blob_hash || !filename) return this.showError('this file lost track of itself');
    this.opening = true;
    this.showError(null);
    try {
      await attachmentOpen(blob_hash, filename);
    } catch (e) {
      this.showError(openFailureText(e));
    } finally {
      this.opening = false;
    }
  }

  update(node: PMNode) {
    if (node.type !== this.node.type || node.attrs.kind !== 'file') return false;
    const hashChanged = node.attrs.blob_hash !== this.node.attrs.blob_hash;
    this.node = node;
    if (hashChanged) this.check();
    this.paint();
    return true;
  }

  destroy() {
    waiting.delete(this.again);
    this.request++;
  }

  selectNode() {
    (this.dom.firstChild as HTMLElement).classList.add('selected');
  }
  deselectNode() {
    (this.dom.firstChild as HTMLElement).classList.remove('selected');
  }
  stopEvent(e: Event) {
    return e.target instanceof HTMLButtonElement;
  }
  ignoreMutation() {
    return true;
  }
}

/** Pressing the handle and moving the pointer sets the width, never below 80 px. */
function resizeHandle(cls: string, label: string | null, target: () => HTMLElement, done: (px: string) => void) {
  const h = el('span', cls);
  h.title = 'drag to resize';
  if (label) h.setAttribute('aria-label', label);
  h.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const start = target().getBoundingClientRect().width;
    const x0 = e.clientX;
    h.setPointerCapture?.(e.pointerId);
    let w = start;
    const move = (m: PointerEvent) => {
      w = Math.max(80, Math.round(start + m.clientX - x0));
      target().style.width = `${w}px`;
    };
    const up = () => {
      h.removeEventListener('pointermove', move);
      h.removeEventListener('pointerup', up);
      done(`${w}px`);
    };
    h.addEventListener('pointermove', move);
    h.addEventListener('pointerup', up);
  });
  return h;
}

class ImageView implements NodeView {
  dom: HTMLElement;
  private src: string | null = null;
  private asked: string | null = null;
  private failed: string | null = null;
  private request = 0;
  private again = () => {
    if (!this.src && this.node.attrs.blob_hash && this.node.attrs.blob_hash !== this.failed) {
      this.asked = null;
      this.load();
    }
  };
  private clickTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private node: PMNode, private view: EditorView, private getPos: GetPos) {
    this.dom = el(node.attrs.display === 'inline' ? 'span' : 'div', 'local-image-wrap attachment-image');
    this.dom.contentEditable = 'false';
    watchArrivals();
    waiting.add(this.again);
    this.load();
    this.render();
  }

  private load() {
    const hash = this.node.attrs.blob_hash;
    if (!hash || hash === this.asked || hash === this.failed) return;
    this.asked = hash;
    const mine = ++this.request;
    void attachmentLocalSrc(hash)
      .catch(() => null)
      .then((path) => {
        if (mine !== this.request) return;
        this.src = path ? fileSrc(path) : null;
        this.render();
      });
  }

  private render() {
    const a = this.node.attrs;
    this.dom.dataset.display = a.display || 'block';
    this.dom.dataset.collapsed = a.collapsed ? 'true' : 'false';
    this.dom.replaceChildren();
    const name = a.filename || 'image';
    const sync = syncToggle(this.view, this.getPos, () => this.node, () => {});
    if (a.collapsed) {
      const chip = el('span', 'local-image-chip', name);
      chip.tabIndex = 0;
      chip.title = 'click to view · double-click to expand';
      const expand = el('button', 'local-image-expand', 'expand');
      expand.type = 'button';
      expand.title = 'expand';
      expand.addEventListener('mousedown', keepCaret);
      expand.addEventListener('click', () => setAttrs(this.view, this.getPos, { collapsed: false }));
      chip.addEventListener('mousedown', (e) => e.preventDefault());
      const preview = () => {
        if (this.clickTimer) clearTimeout(this.clickTimer);
        this.clickTimer = setTimeout(() => {
          this.clickTimer = null;
          if (this.src) this.dom.dispatchEvent(new CustomEvent(ElementEvent.imagePreview, { bubbles: true, detail: { src: this.src } }));
        }, 250);
      };
      chip.addEventListener('click', preview);
      chip.addEventListener('keydown', (e) => e.key === 'Enter' && preview());
      chip.addEventListener('dblclick', () => {
        if (this.clickTimer) clearTimeout(this.clickTimer);
        this.clickTimer = null;
        setAttrs(this.view, this.getPos, { collapsed: false });
      });
      this.dom.append(chip, expand, sync.element);
      return;
    }
    if (!this.src) {
      this.dom.append(el('span', 'local-image-missing', 'image not on this device'));
      return;
    }
    const img = el('img', '');
    img.src = this.src;
    img.alt = name;
    img.draggable = false;
    img.dataset.display = a.display || 'block';
    if (a.width) {
      img.style.width = String(a.width);
      this.dom.style.width = String(a.width);
    }
    img.addEventListener('error', () => {
      this.failed = a.blob_hash;
      this.src = null;
      this.render();
    });
    const collapse = el('button', 'local-image-collapse', '–');
    collapse.type = 'button';
    collapse.title = 'collapse to chip';
    collapse.addEventListener('mousedown', keepCaret);
    collapse.addEventListener('click', () => setAttrs(this.view, this.getPos, { collapsed: true }));
    const handle = resizeHandle('local-image-resize-handle', 'drag to resize image', () => img, (w) => setAttrs(this.view, this.getPos, { width: w }));
    this.dom.append(img, handle, collapse, sync.element, removeButton(this.view, this.getPos, 'remove the image'));
  }

  update(node: PMNode) {
    if (node.type !== this.node.type || node.attrs.kind !== 'image') return false;
    const hashChanged = node.attrs.blob_hash !== this.node.attrs.blob_hash;
    this.node = node;
    if (hashChanged) {
      this.src = null;
      this.load();
    }
    this.render();
    return true;
  }

  stopEvent(e: Event) {
    return e.target instanceof HTMLButtonElement || (e.target as HTMLElement).classList?.contains('local-image-resize-handle');
  }
  ignoreMutation() {
    return true;
  }
  destroy() {
    waiting.delete(this.again);
    this.request++;
    if (this.clickTimer) clearTimeout(this.clickTimer);
  }
}

class LocalImageView implements NodeView {
  dom: HTMLElement;
  constructor(private node: PMNode, private view: EditorView, private getPos: GetPos) {
    this.dom = el(node.attrs.display === 'inline' ? 'span' : 'div', 'local-image-wrap');
    this.dom.contentEditable = 'false';
    this.render();
  }
  private render() {
    const a = this.node.attrs;
    this.dom.dataset.display = a.display || 'block';
    this.dom.dataset.collapsed = a.collapsed ? 'true' : 'false';
    this.dom.replaceChildren();
    const src = typeof a.src === 'string' ? a.src : '';
    const last = (s: unknown) => (typeof s === 'string' ? s.split(/[\\/]/).filter(Boolean).pop() : undefined);
    if (a.collapsed) {
      const chip = el('span', 'local-image-chip', a.alt || last(a.localPath) || last(a.src) || 'image');
      chip.title = 'click to view · double-click to expand';
      chip.tabIndex = 0;
      chip.addEventListener('click', () => this.dom.dispatchEvent(new CustomEvent(ElementEvent.imagePreview, { bubbles: true, detail: { src } })));
      chip.addEventListener('dblclick', () => setAttrs(this.view, this.getPos, { collapsed: false }));
      this.dom.append(chip);
      return;
    }
    const img = el('img', '');
    // only the program's own local-file addresses are loaded: a remote source is never fetched
    if (src.startsWith(fileSrc(''))) img.src = src;
    img.alt = a.alt || last(a.localPath) || 'image';
    img.draggable = false;
    if (a.localPath) img.dataset.localPath = a.localPath;
    if (a.width) {
      img.style.width = String(a.width);
      this.dom.style.width = String(a.width);
    }
    const collapse = el('button', 'local-image-collapse', '–');
    collapse.type = 'button';
    collapse.title = 'collapse to chip';
    collapse.setAttribute('aria-label', 'collapse the image to a chip');
    collapse.addEventListener('mousedown', keepCaret);
    collapse.addEventListener('click', () => setAttrs(this.view, this.getPos, { collapsed: true }));
    this.dom.append(img, resizeHandle('local-image-resize-handle', null, () => img, (w) => setAttrs(this.view, this.getPos, { width: w })), collapse);
  }
  update(node: PMNode) {
    if (node.type !== this.node.type) return false;
    this.node = node;
    this.render();
    return true;
  }
  stopEvent(e: Event) {
    return e.target instanceof HTMLButtonElement || (e.target as HTMLElement).classList?.contains('local-image-resize-handle');
  }
  ignoreMutation() {
    return true;
  }
}

export const AttachmentViews = Extension.create({
  name: 'attachmentViews',
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: new PluginKey('attachmentViews'),
        props: {
          nodeViews: {
            attachment: (node, view, getPos) => (node.attrs.kind === 'image' ? new ImageView(node, view, getPos) : new FileChip(node, view, getPos)),
            localImage: (node, view, getPos) => new LocalImageView(node, view, getPos),
          },
        },
      }),
    ];
  },
});

