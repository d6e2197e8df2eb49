// What the editor frame knows of a top-level block (for its handles, its action sheet and the
// touch drag), where the block under a point is, and the reveal of the handles next to the block
// under the mouse: after a short rest on a block, sooner when moving from one to the next.
import type { Editor } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { isTitledShell } from './blockViews';

export interface BlockFacts {
  el: HTMLElement;
  pos: number;
  node: PMNode;
  canInsert: boolean;
  isBoard: boolean;
  hasContent: boolean;
  hasTitleSlot: boolean;
  pinned: boolean;
  /** The block's top within the frame's scrolled content. */
  top: number;
}

/** The position of the top-level block holding `el`. */
export function topPosOf(editor: Editor, el: HTMLElement): number | null {
  try {
    const p = editor.view.posAtDOM(el, 0);
    const rp = editor.state.doc.resolve(p);
    return rp.depth >= 1 ? rp.before(1) : p;
  } catch {
    return null;
  }
}

export function blockFactsOf(editor: Editor, wrapper: HTMLElement, el: HTMLElement, editable: boolean, isPinnedId: (id: unknown) => boolean): BlockFacts | null {
  const pos = topPosOf(editor, el);
  const node = pos === null ? null : editor.state.doc.nodeAt(pos);
  if (pos === null || !node) return null;
  let holdsAttachment = node.type.name === 'attachment';
  node.descendants((n) => {
    if (n.type.name === 'attachment') holdsAttachment = true;
    return !holdsAttachment;
  });
  const text = (node.textContent || el.textContent || '').trim();
  const wrapRect = wrapper.getBoundingClientRect();
  return {
    el,
    pos,
    node,
    canInsert: node.type.name === 'paragraph' || (node.type.name === 'heading' && node.attrs.level <= 3),
    isBoard: el.classList.contains('block-shell') || el.classList.contains('code-block-wrap'),
    hasContent: holdsAttachment || node.type.name === 'chart' || text !== '',
    hasTitleSlot: editable && isTitledShell(el),
    pinned: isPinnedId(node.attrs.pinId),
    top: el.getBoundingClientRect().top - wrapRect.top + wrapper.scrollTop,
  };
}

/**
 * The top-level block element whose box spans the height `y` (page coordinates), found by halving
 * the blocks, which stand in document order from top to bottom: a move of the mouse over a long
 * page measures a dozen blocks, not every one.
 */
export function topBlockAtY(editor: Editor, y: number): HTMLElement | null {
  const kids = editor.view.dom.children;
  let lo = 0;
  let hi = kids.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const r = kids[mid].getBoundingClientRect();
    if (y < r.top) hi = mid - 1;
    else if (y > r.bottom) lo = mid + 1;
    else {
      const el = kids[mid];
      return el instanceof HTMLElement && !el.classList.contains('ProseMirror-widget') ? el : null;
    }
  }
  return null;
}

export interface RevealHost<F extends BlockFacts> {
  editor: () => Editor | null;
  revealed: () => F | null;
  setRevealed: (f: F | null) => void;
  factsOf: (el: HTMLElement) => F | null;
  blockAtY: (y: number) => HTMLElement | null;
  /** When the last touch press was (the mouse reveal keeps quiet 800 ms after it). */
  lastTouch: () => number;
}

export function createHandleReveal<F extends BlockFacts>(host: RevealHost<F>) {
  let armedFor: HTMLElement | null | undefined = undefined;
  let armTimer: ReturnType<typeof setTimeout> | null = null;
  let hovered: HTMLElement | null = null;

  function arm(target: HTMLElement | null, ms: number) {
    if (armedFor === target && armTimer) return;
    if (armTimer) clearTimeout(armTimer);
    armedFor = target;
    const facts = target ? host.factsOf(target) : null;
    armTimer = setTimeout(() => {
      armTimer = null;
      armedFor = undefined;
      if (target && Date.now() - host.lastTouch() < 800) return;
      host.setRevealed(facts);
    }, ms);
  }

  function cancelArm() {
    if (armTimer) clearTimeout(armTimer);
    armTimer = null;
    armedFor = undefined;
  }

  function setHovered(el: HTMLElement | null) {
    if (hovered === el) return;
    hovered?.classList.remove('block-mouse-hovered');
    hovered = el;
    if (el && (el.classList.contains('block-shell') || el.classList.contains('code-block-wrap'))) el.classList.add('block-mouse-hovered');
  }

  function onMouseMove(e: MouseEvent) {
    if (e.buttons !== 0 || !host.editor()) return;
    if ((e.target as HTMLElement | null)?.closest?.('.block-handles')) return;
    const found = host.blockAtY(e.clientY);
    setHovered(found);
    const revealed = host.revealed();
    const current = revealed?.el ?? null;
    if (found && found === current) {
      cancelArm();
      const f = host.factsOf(found);
      if (f && revealed) host.setRevealed(f);
    } else if (found) arm(found, current ? 260 : 450);
    else if (current) arm(null, 320);
    else cancelArm();
  }

  function onMouseLeave() {
    cancelArm();
    setHovered(null);
    arm(null, 320);
  }

  return { cancelArm, onMouseMove, onMouseLeave };
}
