// The overlay stack: every open overlay (modal, sheet, settings, panels) holds an entry tied to a
// history entry of the page, so the platform's back gesture or button closes the topmost one.
//
// Invariants: entries are kept in opening order; an entry closed below an open one stays in the
// list until the ones above it close; every removed entry is matched by exactly one history step
// back, and the history events caused by our own steps back are ignored (ignoreCount).

export interface OverlayState {
  depth: number;
  top: string | null;
  hideBar: boolean;
  has: (tag: string) => boolean;
}

interface Entry {
  id: number;
  tag: string;
  onClose: (() => void) | null;
  hideBar: boolean;
  closed: boolean;
}

let nextId = 1;
let entries: Entry[] = [];
let pendingBack = 0;
let ignoreCount = 0;
let backTimer: ReturnType<typeof setTimeout> | null = null;
let installed = false;
const listeners = new Set<(s: OverlayState) => void>();

function state(): OverlayState {
  const open = entries.filter((e) => !e.closed);
  const tags = new Set(open.map((e) => e.tag));
  return {
    depth: open.length,
    top: open.length ? open[open.length - 1].tag : null,
    hideBar: open.some((e) => e.hideBar),
    has: (tag: string) => tags.has(tag),
  };
}

function notify(): void {
  const s = state();
  for (const l of [...listeners]) l(s);
}

function historyState(tag: string, id: number): Record<string, unknown> {
  const prev = history.state && typeof history.state === 'object' ? history.state : {};
  return { ...prev, velbrin: tag, navId: id };
}

/** Opens an entry and answers its id. */
export function open(tag: string, onClose?: () => void, hideBar = false): number {
  const e: Entry = { id: nextId++, tag, onClose: onClose ?? null, hideBar, closed: false };
  entries.push(e);
  if (pendingBack > 0) {
    // A step back for a just-closed entry is still due: reuse its history entry instead.
    pendingBack--;
    history.replaceState(historyState(tag, e.id), '');
  } else {
    history.pushState(historyState(tag, e.id), '');
  }
  notify();
  return e.id;
}

function dropClosedFromEnd(): void {
  let removed = 0;
  while (entries.length && entries[entries.length - 1].closed) {
    entries.pop();
    removed++;
  }
  if (removed === 0) return;
  pendingBack += removed;
  if (backTimer) return;
  // One timer for a burst of closings, so two overlays closed together step back twice at once.
  backTimer = setTimeout(() => {
    backTimer = null;
    const steps = pendingBack;
    pendingBack = 0;
    if (steps > 0) {
      ignoreCount++;
      history.go(-steps);
    }
  }, 0);
}

/** Closes an entry without calling its onClose. */
export function close(id: number): void {
  const e = entries.find((x) => x.id === id);
  if (!e || e.closed) return;
  e.closed = true;
  dropClosedFromEnd();
  notify();
}

/** Closes every open entry the filter accepts, calling each one's onClose. */
export function closeAll(filter: (tag: string, hideBar: boolean) => boolean = () => true): void {
  for (const e of entries) {
    if (e.closed || !filter(e.tag, e.hideBar)) continue;
    e.closed = true;
    try {
      e.onClose?.();
    } catch {
      /* a failing onClose must not keep the others open */
    }
  }
  dropClosedFromEnd();
  notify();
}

/** Goes one step back, as the platform's back button would. */
export function back(): void {
  history.back();
}

export function subscribe(listener: (s: OverlayState) => void): () => void {
  listeners.add(listener);
  listener(state());
  return () => listeners.delete(listener);
}

function onPopState(): void {
  if (ignoreCount > 0) {
    ignoreCount--;
    return;
  }
  const e = entries.pop();
  if (e && !e.closed) {
    e.closed = true;
    try {
      e.onClose?.();
    } catch (err) {
      console.error('overlay: onClose failed:', err);
    }
  }
  notify();
}

/** Starts listening to history events (once); answers the removal function. */
export function install(): () => void {
  if (installed) return () => {};
  installed = true;
  window.addEventListener('popstate', onPopState);
  return () => {
    installed = false;
    window.removeEventListener('popstate', onPopState);
  };
}

/** Forgets every entry. Only tests call this. */
export function resetForTests(): void {
  entries = [];
  pendingBack = 0;
  ignoreCount = 0;
  if (backTimer) clearTimeout(backTimer);
  backTimer = null;
  nextId = 1;
}

export const overlayStack = { open, close, closeAll, back, subscribe, install };
