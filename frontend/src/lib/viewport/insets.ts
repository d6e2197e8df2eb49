// Safe-area insets reported by a native host through window.__nativeInsets({top, bottom, left,
// right}) or the value window.__nativeInsetsState set before start; the last insets survive a
// reload in session storage.
import { NATIVE_INSETS_KEY, sessionGet, sessionSet } from '../commands/session';

type InsetsWindow = Window & {
  __nativeInsets?: (v: unknown) => void;
  __nativeInsetsState?: unknown;
};

const SIDES = ['top', 'bottom', 'left', 'right'] as const;

export function applyInsets(v: unknown, root: HTMLElement = document.documentElement): void {
  if (!v || typeof v !== 'object') return;
  const o = v as Record<string, unknown>;
  for (const side of SIDES) {
    const n = o[side];
    if (typeof n === 'number' && Number.isFinite(n) && n >= 0) {
      root.style.setProperty(`--safe-${side}`, `${Math.round(n)}px`);
    }
  }
  try {
    sessionSet(NATIVE_INSETS_KEY, JSON.stringify(v));
  } catch {
    /* ignored */
  }
}

function storedInsets(): unknown {
  const text = sessionGet(NATIVE_INSETS_KEY);
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function installNativeInsetsBridge(w: Window = window): () => void {
  const iw = w as InsetsWindow;
  const root = w.document.documentElement;
  const stored = storedInsets();
  if (iw.__nativeInsetsState !== undefined && iw.__nativeInsetsState !== null) applyInsets(iw.__nativeInsetsState, root);
  else if (stored) applyInsets(stored, root);
  const bridge = (v: unknown) => applyInsets(v, root);
  iw.__nativeInsets = bridge;
  return () => {
    if (iw.__nativeInsets === bridge) delete iw.__nativeInsets;
  };
}
