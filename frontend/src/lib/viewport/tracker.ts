// The viewport tracker: turns visual-viewport measurements (and a native host's keyboard
// reports) into the layout variables --app-height, --kb-inset, --kb-overlay and --vv-offset-top
// and into two stores: keyboard-open and the viewport snapshot.
import { writable } from 'svelte/store';

export interface NativeKeyboardReport {
  visible: boolean;
  heightPx: number;
}

export interface ViewportSnapshot {
  innerHeight: number;
  vvHeight: number;
  offsetTop: number;
  scrollY: number;
  appHeight: number;
  kbInset: number;
  kbOverlay: number;
  vvOffsetTop: number;
  isOpen: boolean;
  focused: boolean;
  event: string;
  clientHeight: number;
  htmlBox: number;
  availHeight: number;
  outerHeight: number;
  scale: number;
  native: NativeKeyboardReport | null;
}

const EMPTY: ViewportSnapshot = {
  innerHeight: 0,
  vvHeight: 0,
  offsetTop: 0,
  scrollY: 0,
  appHeight: 0,
  kbInset: 0,
  kbOverlay: 0,
  vvOffsetTop: 0,
  isOpen: false,
  focused: false,
  event: '',
  clientHeight: 0,
  htmlBox: 0,
  availHeight: 0,
  outerHeight: 0,
  scale: 1,
  native: null,
};

export const keyboardOpen = writable(false);
export const viewportSnapshot = writable<ViewportSnapshot>({ ...EMPTY, scale: 0 });

const KEYBOARD_MIN_PX = 150;
const RESIZE_HEAL_PX = 160;
const POLL_MS = 1000;

/** A field that takes typing: input, textarea or editable content. */
export function isTextField(el: Element | null | undefined): boolean {
  if (!el || !(el instanceof Element)) return false;
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA') return true;
  return (el as HTMLElement).isContentEditable === true;
}

export interface KeyboardInputs {
  viewportHeight: number;
  baseline: number;
  focused: boolean;
  native: NativeKeyboardReport | null;
}

export interface KeyboardDecision {
  baseline: number;
  keyboardPx: number;
  open: boolean;
}

/** The keyboard decision of one measurement (pure; heights in device pixels). */
export function decideKeyboard(i: KeyboardInputs): KeyboardDecision {
  const vh = i.viewportHeight;
  if (i.native) {
    if (i.native.visible) {
      const h = Number.isFinite(i.native.heightPx) && i.native.heightPx > 0 ? i.native.heightPx : 0;
      return { baseline: Math.max(i.baseline, vh), keyboardPx: h, open: true };
    }
    return { baseline: vh, keyboardPx: 0, open: false };
  }
  const top = Math.max(i.baseline, vh);
  const shrink = top - vh;
  // A small shrink without a focused field is a window resize, not a keyboard.
  const baseline = !i.focused && shrink > 0 && shrink < RESIZE_HEAL_PX ? vh : top;
  const keyboardPx = Math.max(0, baseline - vh);
  const counts = keyboardPx > KEYBOARD_MIN_PX;
  return { baseline, keyboardPx, open: counts && i.focused };
}

/** The usable height (device pixels) for a measurement. */
export function appHeightFor(
  viewportHeight: number,
  innerHeight: number,
  baseline: number,
  native: NativeKeyboardReport | null,
): number {
  const nativeH = native && native.visible && Number.isFinite(native.heightPx) ? native.heightPx : 0;
  if (nativeH > 0 && innerHeight > 0 && Number.isFinite(viewportHeight)) {
    // The layout already shrank for the keyboard: keep the measured height.
    if (baseline !== 0 && baseline - innerHeight >= nativeH / 2) return viewportHeight;
    return Math.max(0, innerHeight - nativeH);
  }
  return viewportHeight;
}

interface TrackerState {
  baseline: number;
  native: NativeKeyboardReport | null;
  timer: ReturnType<typeof setInterval> | null;
  installs: number;
  stop: (() => void) | null;
  bridge: ((r: unknown) => void) | null;
}

type TrackedWindow = Window & {
  __nativeKeyboard?: (r: unknown) => void;
  __nativeKeyboardState?: unknown;
};

const states = new WeakMap<Window, TrackerState>();

function readNative(r: unknown): NativeKeyboardReport | null {
  if (!r || typeof r !== 'object') return null;
  const o = r as { visible?: unknown; heightPx?: unknown };
  const h = Number(o.heightPx);
  return { visible: !!o.visible, heightPx: Number.isFinite(h) ? h : 0 };
}

function measure(w: TrackedWindow, st: TrackerState, event: string, focusTarget?: Element | null): void {
  const vv = w.visualViewport;
  const rawScale = vv?.scale ?? 1;
  const scale = Number.isFinite(rawScale) && rawScale > 0 ? rawScale : 1;
  const doc = w.document.documentElement;
  const vvH = (vv ? vv.height : w.innerHeight) * scale;
  const innerH = w.innerHeight * scale;
  const clientH = doc.clientHeight * scale;
  let viewportHeight = vvH;
  if (clientH > vvH && innerH <= vvH + 1) viewportHeight = clientH;
  if (!viewportHeight) return;

  const focusedEl = focusTarget !== undefined ? focusTarget : w.document.activeElement;
  const focused = isTextField(focusedEl);
  const d = decideKeyboard({ viewportHeight, baseline: st.baseline, focused, native: st.native });
  st.baseline = d.baseline;
  const appPx = appHeightFor(viewportHeight, innerH, st.baseline, st.native);
  const appHeight = appPx / scale;
  const kbInset = d.open ? d.keyboardPx / scale : 0;
  const offsetTop = vv?.offsetTop ?? 0;
  const kbOverlay = d.open ? Math.max(0, w.innerHeight - appHeight - Math.max(0, offsetTop)) : 0;
  const vvOffsetTop = d.open && offsetTop > 0 ? offsetTop : 0;

  const style = doc.style;
  style.setProperty('--kb-inset', `${Math.round(kbInset)}px`);
  style.setProperty('--kb-overlay', `${Math.round(kbOverlay)}px`);
  style.setProperty('--vv-offset-top', `${Math.round(vvOffsetTop)}px`);
  style.setProperty('--app-height', `${Math.round(appHeight)}px`);

  keyboardOpen.set(d.open);
  viewportSnapshot.set({
    innerHeight: Math.round(w.innerHeight),
    vvHeight: Math.round(vv ? vv.height : w.innerHeight),
    offsetTop: Math.round(offsetTop),
    scrollY: Math.round(w.scrollY),
    appHeight: Math.round(appHeight),
    kbInset: Math.round(kbInset),
    kbOverlay: Math.round(kbOverlay),
    vvOffsetTop: Math.round(vvOffsetTop),
    isOpen: d.open,
    focused,
    event,
    clientHeight: Math.round(doc.clientHeight),
    htmlBox: Math.round(doc.getBoundingClientRect().height),
    availHeight: Math.round(w.screen?.availHeight ?? 0),
    outerHeight: Math.round(w.outerHeight),
    scale,
    native: st.native,
  });

  // Some platforms send no event when the keyboard comes to rest.
  if (d.open && !st.native) {
    if (!st.timer) st.timer = setInterval(() => measure(w, st, 'poll'), POLL_MS);
  } else if (st.timer) {
    clearInterval(st.timer);
    st.timer = null;
  }

  if (w.scrollY !== 0 && !focused) w.scrollTo(0, 0);
}

function start(w: TrackedWindow, st: TrackerState): () => void {
  const doc = w.document;
  const vv = w.visualViewport;
  const m = (e: Event) => measure(w, st, e.type);
  const reset = (e: Event) => {
    st.baseline = 0;
    measure(w, st, e.type);
  };
  const onFocus = (e: FocusEvent) => {
    const target = e.type === 'focusout' ? (e.relatedTarget as Element | null) : (e.target as Element | null);
    queueMicrotask(() => measure(w, st, e.type, target));
  };
  const onVisible = (e: Event) => {
    if (doc.visibilityState === 'visible') reset(e);
  };
  vv?.addEventListener('resize', m);
  vv?.addEventListener('scroll', m);
  w.addEventListener('resize', m);
  doc.addEventListener('pointerdown', m, { capture: true, passive: true });
  doc.addEventListener('focusin', onFocus);
  doc.addEventListener('focusout', onFocus);
  w.addEventListener('orientationchange', reset);
  doc.addEventListener('visibilitychange', onVisible);

  if (w.__nativeKeyboardState !== undefined) st.native = readNative(w.__nativeKeyboardState);
  const bridge = (r: unknown) => {
    st.native = readNative(r);
    measure(w, st, 'native');
  };
  st.bridge = bridge;
  w.__nativeKeyboard = bridge;
  // The first measurement reads the layout: taken once the first frame has laid the page out, it
  // costs nothing, while taken now it would force a layout of a page still being built. Until
  // then the layout's own fallbacks (the full window) hold, which is what it measures at rest.
  let first: number | null = null;
  let firstTimer: ReturnType<typeof setTimeout> | null = null;
  const measureFirst = () => {
    first = null;
    firstTimer = null;
    measure(w, st, 'apply');
  };
  if (typeof w.requestAnimationFrame === 'function') first = w.requestAnimationFrame(() => (firstTimer = setTimeout(measureFirst, 0)));
  else measureFirst();

  return () => {
    if (first !== null) w.cancelAnimationFrame(first);
    if (firstTimer !== null) clearTimeout(firstTimer);
    vv?.removeEventListener('resize', m);
    vv?.removeEventListener('scroll', m);
    w.removeEventListener('resize', m);
    doc.removeEventListener('pointerdown', m, { capture: true });
    doc.removeEventListener('focusin', onFocus);
    doc.removeEventListener('focusout', onFocus);
    w.removeEventListener('orientationchange', reset);
    doc.removeEventListener('visibilitychange', onVisible);
    if (st.timer) clearInterval(st.timer);
    st.timer = null;
    if (w.__nativeKeyboard === bridge) delete w.__nativeKeyboard;
  };
}

/** Installs the tracker on a window; installs are counted and the last release stops it. */
export function installViewportTracker(w: Window = window): () => void {
  let st = states.get(w);
  if (!st) {
    st = { baseline: 0, native: null, timer: null, installs: 0, stop: null, bridge: null };
    states.set(w, st);
  }
  st.installs++;
  if (st.installs === 1) st.stop = start(w as TrackedWindow, st);
  let released = false;
  const state = st;
  return () => {
    if (released) return;
    released = true;
    state.installs--;
    if (state.installs === 0 && state.stop) {
      state.stop();
      state.stop = null;
    }
  };
}

/** Forgets the baseline and measures again. */
export function resetViewportTracker(w: Window = window): void {
  const st = states.get(w);
  if (!st || st.installs === 0) return;
  st.baseline = 0;
  measure(w as TrackedWindow, st, 'reset');
}

/** The usable height: --app-height when it is positive, else the window's inner height. */
export function usableHeight(w: Window = window): number {
  const v = Number.parseFloat(w.document.documentElement.style.getPropertyValue('--app-height'));
  return Number.isFinite(v) && v > 0 ? v : w.innerHeight;
}
