// The page view's keys on the window: pages before and after, the memory view, the settings,
// the jump box (the trail index on a continuous trail's document with day markers, else the
// command palette) and Escape back into the editor.

export interface PageKeysHost {
  step: (dir: 'prev' | 'next') => void;
  toMemory: () => void;
  toggleSettings: () => void;
  /** Ctrl+K: the trail index or the palette. */
  jump: () => void;
  /** Whether a settings panel, trail index or palette is open (Escape is theirs). */
  boxOpen: () => boolean;
  focusEditor: () => void;
}

/** Whether the key comes from the editor or a field, where arrows move the caret. */
export function fromEditable(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  return !!el?.closest?.('.tiptap-editor, input, textarea, [contenteditable="true"]');
}

// An open modal takes Escape itself (its listener may run after this one) and gives the focus
// back where it was when it closes.
export const modalOpen = () => document.body.classList.contains('velbrin-modal-open');

export function pageKey(e: KeyboardEvent, host: PageKeysHost) {
  const mod = e.ctrlKey || e.metaKey;
  if (mod && ['PageUp', 'PageDown', 'ArrowLeft', 'ArrowRight'].includes(e.key)) {
    if (e.shiftKey || e.altKey) return;
    if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && fromEditable(e.target)) return;
    e.preventDefault();
    host.step(e.key === 'PageUp' || e.key === 'ArrowLeft' ? 'prev' : 'next');
  } else if (mod && e.key === 'ArrowUp') {
    e.preventDefault();
    host.toMemory();
  } else if (mod && e.key === ',') {
    e.preventDefault();
    host.toggleSettings();
  } else if (mod && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'k') {
    e.preventDefault();
    host.jump();
  } else if (e.key === 'Escape' && !host.boxOpen() && !e.defaultPrevented && !modalOpen() && !(e.target as HTMLElement)?.closest?.('.tiptap-editor')) {
    host.focusEditor();
  }
}
