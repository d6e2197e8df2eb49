// Gestures around the editor frame: the long-press drag of a block on touch screens (a press held
// 700 ms on a block, not on one of its controls, makes it the dragged block, and every 32 px the
// finger moves it goes one place up or down; the dragged block is followed by its position, as
// the view may draw its element anew), the gestures tip of the first touch focus, and files
// dropped anywhere on the page.
import type { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';
import { getSetting, setSetting } from '../commands';
import { isCoarsePointer } from '../viewport/media';
import { handleFileDrop } from './attachments';

/** The block controls a touch press on which is theirs, not a press on the block. */
export const TOUCH_CONTROLS = '.block-handles, .block-type-chip, .block-state-chip, .touch-block-handle, .board-title-slot, .bubble-menu, .table-toolbar';

interface TouchFacts {
  pos: number;
  isBoard: boolean;
  canInsert: boolean;
  hasContent: boolean;
}

export interface TouchHost<F extends TouchFacts> {
  editor: () => Editor | null;
  wrapper: () => HTMLElement | undefined;
  blockAtY: (y: number) => HTMLElement | null;
  factsOf: (el: HTMLElement) => F | null;
  reveal: (f: F) => void;
  /** A touch press happened now (the mouse reveal keeps quiet for a while). */
  touched: () => void;
}

export function createTouchDrag<F extends TouchFacts>(host: TouchHost<F>) {
  let press: { timer: ReturnType<typeof setTimeout> | null; pos: number; y: number; dragging: boolean; sum: number; id: number } | null = null;

  function markDragging(pos: number | null) {
    const editor = host.editor();
    host.wrapper()?.querySelectorAll('.block-dragging').forEach((x) => x.classList.remove('block-dragging'));
    const el = pos === null ? null : editor?.view.nodeDOM(pos);
    if (el instanceof HTMLElement) el.classList.add('block-dragging');
  }

  function onPointerDown(e: PointerEvent) {
    if (e.pointerType !== 'touch') return;
    host.touched();
    const editor = host.editor();
    const target = e.target as HTMLElement | null;
    if (!editor || target?.closest(TOUCH_CONTROLS)) return;
    const el = host.blockAtY(e.clientY);
    if (!el) return;
    const f = host.factsOf(el);
    if (f && !(isCoarsePointer() && !f.isBoard && f.canInsert && !f.hasContent)) host.reveal(f);
    if (!editor.isEditable || !f) return;
    const p = { timer: null as ReturnType<typeof setTimeout> | null, pos: f.pos, y: e.clientY, dragging: false, sum: 0, id: e.pointerId };
    p.timer = setTimeout(() => {
      p.timer = null;
      if (!host.editor()?.isEditable) return;
      p.dragging = true;
      markDragging(p.pos);
    }, 700);
    press = p;
  }

  function onPointerMove(e: PointerEvent) {
    const editor = host.editor();
    if (!press || e.pointerId !== press.id || !editor) return;
    const dy = e.clientY - press.y;
    press.y = e.clientY;
    if (!press.dragging) {
      if (press.timer) clearTimeout(press.timer);
      press = null;
      return;
    }
    e.preventDefault();
    press.sum += dy;
    while (Math.abs(press.sum) >= 32 && editor.isEditable) {
      const dir = press.sum > 0 ? 'down' : 'up';
      press.sum -= dir === 'down' ? 32 : -32;
      if (!editor.state.doc.nodeAt(press.pos)) break;
      editor.view.dispatch(editor.state.tr.setSelection(TextSelection.near(editor.state.doc.resolve(press.pos + 1))));
      if (!editor.commands.moveUnit(dir)) break;
      press.pos = editor.state.selection.$from.before(1);
      markDragging(press.pos);
    }
  }

  function endPress() {
    if (!press) return;
    if (press.timer) clearTimeout(press.timer);
    markDragging(null);
    press = null;
  }

  return { onPointerDown, onPointerMove, endPress };
}

const TIP_SEEN = 'mobile_gestures_tip_seen';
const GESTURES_TIP = 'tip — tap a block for its controls. swipe from either edge to move between pages.';

/**
 * The gestures tip: the first focus on a touch screen says how blocks and pages are reached, once
 * for good (the setting), and at most once per frame.
 */
export function createGesturesTip(toast: (text: string) => void) {
  let tried = false;
  return async (ed: Editor) => {
    if (tried || !isCoarsePointer() || !ed.isEditable) return;
    tried = true;
    try {
      if ((await getSetting(TIP_SEEN)) === 'true') return;
      toast(GESTURES_TIP);
      await setSetting(TIP_SEEN, 'true');
    } catch {
      /* no tip, or it shows again another time */
    }
  };
}

const fileDrag = (e: DragEvent) => {
  const types = [...(e.dataTransfer?.types ?? [])];
  return types.includes('Files') || types.includes('text/uri-list');
};

/**
 * Files dropped anywhere else on the page go to the end of the document, as a drop onto the
 * editor would; what something else took (the editor's own drop included) is left alone. The
 * listeners are on the document, so they run before the window's guard against navigation.
 * Answers the function that stops listening.
 */
export function listenPageFileDrops(editor: () => Editor | null, toast: (text: string) => void): () => void {
  const over = (e: DragEvent) => {
    if (!e.defaultPrevented && editor() && fileDrag(e)) e.preventDefault();
  };
  const drop = (e: DragEvent) => {
    const ed = editor();
    if (e.defaultPrevented || !ed || ed.isDestroyed || !fileDrag(e)) return;
    // a file the page does not take must not replace the page either
    if (!handleFileDrop(ed, ed.view, e, toast, true)) e.preventDefault();
  };
  document.addEventListener('dragover', over);
  document.addEventListener('drop', drop);
  return () => {
    document.removeEventListener('dragover', over);
    document.removeEventListener('drop', drop);
  };
}
