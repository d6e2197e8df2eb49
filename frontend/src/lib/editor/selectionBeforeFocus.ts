// A range selected on the page while the editor did not have the focus becomes the editor's
// selection when the focus arrives, so what is typed next replaces it.
//
// The page's selection is read while the focus event goes down to the editor (a capture listener
// on an element around it), before the editor's own focus handling runs: that handling redraws
// the focus decorations and writes the editor's older selection back onto the page, and a browser
// that moves the focus into an editable as soon as a range is set inside it (Chromium does) fires
// the focus while that range is being set.
//
// Only a range made since the editor last lost the focus counts. When the focus comes back after
// a modal or a toolbar field, the page's selection is still the one the editor left behind: it is
// not taken, so a selection the program set meanwhile (a caret placed by a command, the position
// of a closed tool) stands. Nothing here moves the focus.
import type { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';

interface Points {
  anchorNode: Node;
  anchorOffset: number;
  focusNode: Node;
  focusOffset: number;
}

function pagePoints(): Points | null {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0 || !sel.anchorNode || !sel.focusNode) return null;
  return { anchorNode: sel.anchorNode, anchorOffset: sel.anchorOffset, focusNode: sel.focusNode, focusOffset: sel.focusOffset };
}

const samePoints = (a: Points, b: Points) =>
  a.anchorNode === b.anchorNode && a.anchorOffset === b.anchorOffset && a.focusNode === b.focusNode && a.focusOffset === b.focusOffset;

/**
 * Installs the rule on `host`, an element that holds the editor's own element; answers its
 * removal.
 */
export function keepSelectionMadeBeforeFocus(host: HTMLElement, getEditor: () => Editor | null): () => void {
  /** The page's selection when the editor last lost the focus. */
  let left: Points | null = null;

  const onBlur = (e: FocusEvent) => {
    const ed = getEditor();
    if (ed && e.target === ed.view.dom) left = pagePoints();
  };

  const onFocus = (e: FocusEvent) => {
    const ed = getEditor();
    if (!ed || ed.isDestroyed || !ed.isEditable || e.target !== ed.view.dom) return;
    const now = pagePoints();
    const before = left;
    left = null;
    const sel = window.getSelection();
    if (!now || !sel || sel.isCollapsed) return;
    const dom = ed.view.dom;
    if (!dom.contains(now.anchorNode) || !dom.contains(now.focusNode)) return;
    if (before) {
      // the selection the editor left behind
      if (samePoints(now, before)) return;
      // Text under the old range was redrawn since, so the browser moved that range on its own;
      // what it holds now was not chosen by anyone.
      if (!before.anchorNode.isConnected || !before.focusNode.isConnected) return;
    }
    try {
      const anchor = ed.view.posAtDOM(now.anchorNode, now.anchorOffset);
      const head = ed.view.posAtDOM(now.focusNode, now.focusOffset);
      const { doc } = ed.state;
      if (anchor === head || Math.max(anchor, head) > doc.content.size || Math.min(anchor, head) < 0) return;
      const $anchor = doc.resolve(anchor);
      const $head = doc.resolve(head);
      if (!$anchor.parent.inlineContent || !$head.parent.inlineContent) return;
      const cur = ed.state.selection;
      if (cur.anchor === anchor && cur.head === head) return;
      ed.view.dispatch(ed.state.tr.setSelection(TextSelection.between($anchor, $head)).setMeta('addToHistory', false));
    } catch {
      /* a point outside the document's text */
    }
  };

  host.addEventListener('focus', onFocus, true);
  host.addEventListener('blur', onBlur, true);
  return () => {
    host.removeEventListener('focus', onFocus, true);
    host.removeEventListener('blur', onBlur, true);
  };
}
