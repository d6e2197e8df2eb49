// Pinning from the editor frame: a block from its handle or the action sheet, a selection from
// its toolbar, the quick pin of the block holding the caret, the title popup of a pin waiting for
// its title, and the second press that unpins a block already pinned.
import type { Editor } from '@tiptap/core';
import { getPins, getPinForReference, deletePin } from '../commands';
import type { SharedObject } from '../commands/types';
import * as pinning from '../pins/editorPins';
import { isCoarsePointer } from '../viewport/media';

/** A block as the frame knows it: its element and position. */
export interface BlockFacts {
  el: HTMLElement;
  pos: number;
}

export interface PinHost<F extends BlockFacts> {
  lineageId: () => string | null;
  pageId: () => string | null;
  toast: (text: string) => void;
  loadPinned: () => Promise<void>;
  reveal: (f: F) => void;
  refreshRevealed: () => void;
  flushSave: () => Promise<void>;
  onPinCreated: (id: string) => void;
  /** Hands the block to the host's own pin flow; answers whether it took it. */
  pinBlockElsewhere: (el: HTMLElement) => boolean;
}

export type PendingWithPopup = pinning.PendingPin & { popup: { top: number; left: number } | null };

export function createFramePins<F extends BlockFacts>(host: PinHost<F>) {
  let editor: Editor | null = null;
  let pending = $state<PendingWithPopup | null>(null);
let flashTarget: HTMLElement | null = null;
let armedPin: string | null = null;
let armedTimer: ReturnType<typeof setTimeout> | null = null;
const pinToast = (title: string) => host.toast(`pinned · ${title.slice(0, 40)}${title.length > 40 ? '…' : ''}`);

async function scopePinsNow(): Promise<SharedObject[] | null> {
  try {
    return (await getPins(host.lineageId())) ?? [];
  } catch {
    return null;
  }
}

function disarm() {
  armedPin = null;
  if (armedTimer) clearTimeout(armedTimer);
  armedTimer = null;
}

async function unpinToggle(pin: SharedObject | null) {
  if (pin && pin.id === armedPin) {
    disarm();
    try {
      await deletePin(pin.id);
    } catch (e) {
      console.error('Failed to unpin:', e);
      host.toast('could not unpin');
      return;
    }
    await host.loadPinned();
    host.refreshRevealed();
    host.toast('unpinned');
    host.onPinCreated(pin.id);
    return;
  }
  disarm();
  armedPin = pin?.id ?? null;
  host.toast(pin ? 'already pinned. press again to unpin' : 'already pinned');
  armedTimer = setTimeout(disarm, 3000);
}

function flash(el: HTMLElement | null) {
  if (!el) return;
  el.style.transition = 'background 300ms';
  el.style.background = 'var(--warm-accent-soft, rgba(196,77,40,0.1))';
  setTimeout(() => (el.style.background = ''), 800);
}

async function pinWithTitle(title: string, p: pinning.PendingPin | null = pending) {
  pending = null;
  const page = host.pageId();
  if (!p || !p.content || !editor || !page) return false;
  let made: Awaited<ReturnType<typeof pinning.confirmPin>>;
  try {
    made = await pinning.confirmPin(editor, { title, category: p.category, content: p.content, positions: p.positions, lineageId: host.lineageId(), pageId: page });
  } catch {
    host.toast("couldn't mark the block, so nothing was pinned");
    return false;
  }
  if (!made) {
    host.toast('could not pin');
    return false;
  }
  await host.loadPinned();
  try {
    flash(flashTarget);
  } catch (e) {
    console.error('onStamped callback threw:', e);
  }
  flashTarget = null;
  await host.flushSave();
  host.refreshRevealed();
  host.onPinCreated(made.pin.id);
  return true;
}

async function pinBlock(f: F) {
  if (host.pinBlockElsewhere(f.el)) return;
  if (!editor || !editor.state.doc.nodeAt(f.pos)) return;
  host.reveal(f);
  const p = pinning.blockPin(editor, f.el, f.pos);
  if (!p) return;
  const pins = await scopePinsNow();
  const node = editor.state.doc.nodeAt(f.pos);
  if (pins) {
    const hit = pinning.pinOfBlock(pins, node?.attrs.pinId);
    if (hit) return void (await unpinToggle(hit));
  }
  flashTarget = f.el;
  const coarse = isCoarsePointer();
  if ((p.category !== 'note' && p.title) || coarse) {
    const title = (coarse ? p.defaultTitle : p.title) ?? p.defaultTitle;
    if (await pinWithTitle(title, p)) pinToast(title);
    return;
  }
  const r = f.el.getBoundingClientRect();
  pending = { ...p, popup: { top: r.bottom + 4, left: r.left } };
}

async function pinSelection(quick = false): Promise<pinning.PendingPin | null> {
  if (!editor || editor.state.selection.empty) return null;
  const blocks = pinning.selectedBlocks(editor);
  for (const id of new Set(blocks.flatMap((b) => pinning.pinIdsIn(b.node)))) {
    if (await getPinForReference(id).catch(() => null)) {
      host.toast('part of this is already pinned. unpin it first, or select around it.');
      return null;
    }
  }
  const p = pinning.selectionPin(editor);
  if (!p) return null;
  const pins = await scopePinsNow();
  if (pins?.some((x) => x.content === p.content)) return null;
  flashTarget = null;
  if (quick) return p;
  const end = editor.view.coordsAtPos(editor.state.selection.to);
  pending = { ...p, popup: { top: end.bottom + 20, left: end.left } };
  return p;
}

async function quickPin() {
  if (!editor || !editor.isEditable) return;
  const sel = editor.state.selection;
  if (!sel.empty) {
    const p = await pinSelection(true);
    if (!p) return;
    const text = pinning.selectedBlocks(editor).map((b) => b.node.textContent.trim()).filter(Boolean).join(' ').trim();
    const title = (text || p.defaultTitle).slice(0, 60);
    if (await pinWithTitle(title, p)) pinToast(title);
    return;
  }
  const from = sel.$from;
  if (from.depth < 1) return host.toast('nothing to pin');
  const pos = from.before(1);
  const node = editor.state.doc.nodeAt(pos);
  const el = editor.view.nodeDOM(pos) as HTMLElement | null;
  if (!node) return host.toast('nothing to pin');
  const category = pinning.categoryOf(el instanceof HTMLElement ? el : null, node);
  const own = String(node.attrs.blockTitle ?? '').trim();
  let hasAtt = false;
  node.descendants((n) => void (hasAtt ||= n.type.name === 'attachment' || n.type.name === 'localImage'));
  hasAtt ||= node.type.name === 'attachment' || node.type.name === 'localImage';
  const text = node.textContent.trim();
  if (!hasAtt && !own && !text) return host.toast('nothing to pin');
  const content = pinning.docJson([node]);
  const pins = await scopePinsNow();
  if (pins && pinning.pinOfBlock(pins, node.attrs.pinId)) return host.toast('already pinned');
  const title = (category === 'file' ? own || 'file' : own || text || 'untitled').slice(0, 60);
  const cat = category === 'file' ? 'file' : own || pinning.boardKind(el instanceof HTMLElement ? el : null, node) ? 'board' : 'note';
  if (await pinWithTitle(title, { category: cat, content, defaultTitle: title, positions: [pos], title })) pinToast(title);
}

  return {
    get pending() {
      return pending;
    },
    set pending(p: PendingWithPopup | null) {
      pending = p;
    },
    setEditor: (e: Editor | null) => void (editor = e),
    pinWithTitle,
    pinBlock,
    pinSelection,
    quickPin,
    disarm,
  };
}
