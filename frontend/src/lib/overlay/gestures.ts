// Touch and pointer gestures: edge swipe, vertical swipe and drawer swipe. Each is an action
// (attach to an element with options; answers update and destroy) built on a pure classifier so
// that the decisions can be checked as tables.

export const EDGE_ZONE_PX = 24;
export const EDGE_THRESHOLD_PX = 80;
const EDGE_RECORD_PX = 6;
const EDGE_VERTICAL_SLACK_PX = 12;
const DRAWER_SILENCE_MS = 400;
const DRAWER_DISTANCE_PX = 60;

let lastDrawerSwipeAt = -Infinity;

export function noteDrawerSwipe(at: number = performance.now()): void {
  lastDrawerSwipeAt = at;
}

export function drawerSwipeRecently(at: number = performance.now()): boolean {
  return at - lastDrawerSwipeAt < DRAWER_SILENCE_MS;
}

export type Edge = 'left' | 'right';

/** The edge a press starts on, or null when it is not within the edge zone. */
export function edgeOf(x: number, windowWidth: number): Edge | null {
  if (x <= EDGE_ZONE_PX) return 'left';
  if (x >= windowWidth - EDGE_ZONE_PX) return 'right';
  return null;
}

/** The drag of an edge swipe (distance away from the edge), or null when the move cancels it. */
export function edgeDrag(edge: Edge, dx: number, dy: number): number | null {
  if (Math.abs(dy) > Math.abs(dx) + EDGE_VERTICAL_SLACK_PX) return null;
  return Math.max(0, edge === 'left' ? dx : -dx);
}

export interface EdgeSwipeOptions {
  enabled?: (edge: Edge) => boolean;
  onLeft?: (drag: number) => void;
  onRight?: (drag: number) => void;
  onProgress?: (edge: Edge, drag: number, threshold: number) => void;
}

export function edgeSwipe(node: HTMLElement, options: EdgeSwipeOptions) {
  let opts = options;
  let cand: { id: number; edge: Edge; x: number; y: number; drag: number; recorded: boolean } | null = null;

  const end = () => {
    if (!cand) return;
    const edge = cand.edge;
    cand = null;
    opts.onProgress?.(edge, 0, EDGE_THRESHOLD_PX);
  };
  const down = (e: PointerEvent) => {
    if (e.pointerType === 'mouse' && e.button !== 0) return;
    const t = e.target as Element | null;
    if (t?.closest?.('.mobile-action-bar, .no-edge-swipe')) return;
    const edge = edgeOf(e.clientX, window.innerWidth);
    if (!edge || !(opts.enabled?.(edge) ?? true)) return;
    cand = { id: e.pointerId, edge, x: e.clientX, y: e.clientY, drag: 0, recorded: false };
  };
  const move = (e: PointerEvent) => {
    if (!cand || e.pointerId !== cand.id) return;
    const drag = edgeDrag(cand.edge, e.clientX - cand.x, e.clientY - cand.y);
    if (drag === null) return end();
    cand.drag = drag;
    if (drag >= EDGE_RECORD_PX) {
      if (!cand.recorded) {
        cand.recorded = true;
        try {
          node.setPointerCapture(e.pointerId);
        } catch {
          /* capture is a nicety */
        }
      }
      opts.onProgress?.(cand.edge, drag, EDGE_THRESHOLD_PX);
    }
  };
  const up = (e: PointerEvent) => {
    if (!cand || e.pointerId !== cand.id) return;
    const { edge, drag } = cand;
    if (drag >= EDGE_THRESHOLD_PX && !drawerSwipeRecently()) {
      if (edge === 'left') opts.onRight?.(drag);
      else opts.onLeft?.(drag);
    }
    end();
  };
  node.addEventListener('pointerdown', down);
  node.addEventListener('pointermove', move);
  node.addEventListener('pointerup', up);
  node.addEventListener('pointercancel', end);
  return {
    update(o: EdgeSwipeOptions) {
      opts = o;
    },
    destroy() {
      node.removeEventListener('pointerdown', down);
      node.removeEventListener('pointermove', move);
      node.removeEventListener('pointerup', up);
      node.removeEventListener('pointercancel', end);
    },
  };
}

/** Whether a scroll element is at its end (no element, no range, or within 1 px of the end). */
export function atScrollEnd(el: HTMLElement | null | undefined): boolean {
  if (!el) return true;
  const range = el.scrollHeight - el.clientHeight;
  return range <= 1 || el.scrollTop >= range - 1;
}

export type VerticalResult = 'up' | 'down' | null;

/** A finished touch as a vertical swipe: at most 600 ms, 30 px sideways, at least 60 px. */
export function classifyVertical(dx: number, dy: number, ms: number): VerticalResult {
  if (ms > 600 || Math.abs(dx) > 30 || Math.abs(dy) < 60) return null;
  return dy < 0 ? 'up' : 'down';
}

export interface VerticalSwipeOptions {
  enabled?: boolean;
  ignoreSelector?: string;
  overlayOpen?: () => boolean;
  typing?: () => boolean;
  scrollEl?: () => HTMLElement | null | undefined;
  onUp?: () => void;
  onDown?: () => void;
}

/** Whether a touch that starts here may become a vertical swipe. */
export function verticalAllowed(
  x: number,
  windowWidth: number,
  target: Element | null,
  o: VerticalSwipeOptions,
): boolean {
  if (x <= EDGE_ZONE_PX || x >= windowWidth - EDGE_ZONE_PX) return false;
  if (o.ignoreSelector && target?.closest?.(o.ignoreSelector)) return false;
  if (o.overlayOpen?.()) return false;
  if (o.typing?.()) return false;
  return atScrollEnd(o.scrollEl?.());
}

export function verticalSwipe(node: HTMLElement, options: VerticalSwipeOptions) {
  let opts = options;
  let start: { x: number; y: number; t: number; allowed: boolean } | null = null;
  const ts = (e: TouchEvent) => {
    const t = e.touches[0];
    if (!t) return;
    start = {
      x: t.clientX,
      y: t.clientY,
      t: performance.now(),
      allowed: verticalAllowed(t.clientX, window.innerWidth, e.target as Element | null, opts),
    };
  };
  const te = (e: TouchEvent) => {
    const t = e.changedTouches[0];
    const s = start;
    start = null;
    if (!s || !t || !s.allowed || opts.enabled === false) return;
    const r = classifyVertical(t.clientX - s.x, t.clientY - s.y, performance.now() - s.t);
    if (r === 'up') opts.onUp?.();
    else if (r === 'down') opts.onDown?.();
  };
  node.addEventListener('touchstart', ts, { passive: true });
  node.addEventListener('touchend', te);
  return {
    update(o: VerticalSwipeOptions) {
      opts = o;
    },
    destroy() {
      node.removeEventListener('touchstart', ts);
      node.removeEventListener('touchend', te);
    },
  };
}

/** A drawer swipe decision: "open", "close" or null, from the start x and the distance moved. */
export function classifyDrawer(isOpen: boolean, startX: number, dx: number): 'open' | 'close' | null {
  if (!isOpen && startX <= EDGE_ZONE_PX && dx > DRAWER_DISTANCE_PX) return 'open';
  if (isOpen && dx < -DRAWER_DISTANCE_PX) return 'close';
  return null;
}

export interface DrawerSwipeOptions {
  enabled?: boolean;
  isOpen?: () => boolean;
  onOpen?: () => void;
  onClose?: () => void;
}

export function drawerSwipe(node: HTMLElement, options: DrawerSwipeOptions) {
  let opts = options;
  let startX: number | null = null;
  let done = false;
  const check = (x: number) => {
    if (startX === null || done) return;
    const r = classifyDrawer(!!opts.isOpen?.(), startX, x - startX);
    if (!r) return;
    done = true;
    noteDrawerSwipe();
    if (r === 'open') opts.onOpen?.();
    else opts.onClose?.();
  };
  const ts = (e: TouchEvent) => {
    if (!opts.enabled) return;
    startX = e.touches[0]?.clientX ?? null;
    done = false;
  };
  const tm = (e: TouchEvent) => {
    const t = e.touches[0];
    if (t) check(t.clientX);
  };
  const te = (e: TouchEvent) => {
    const t = e.changedTouches[0];
    if (t) check(t.clientX);
    startX = null;
  };
  node.addEventListener('touchstart', ts, { passive: true });
  node.addEventListener('touchmove', tm, { passive: true });
  node.addEventListener('touchend', te);
  return {
    update(o: DrawerSwipeOptions) {
      opts = o;
    },
    destroy() {
      node.removeEventListener('touchstart', ts);
      node.removeEventListener('touchmove', tm);
      node.removeEventListener('touchend', te);
    },
  };
}

/**
 * Whether releasing a sheet dragged down by `dy` px over `ms` closes it: more than 30 % of its
 * height (400 px when it has none), or a drag that took time and was faster than 0.5 px/ms.
 */
export function sheetDragCloses(dy: number, ms: number, height: number): boolean {
  const h = height > 0 ? height : 400;
  if (dy > h * 0.3) return true;
  return ms > 0 && dy / ms > 0.5;
}
