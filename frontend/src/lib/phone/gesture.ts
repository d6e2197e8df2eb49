// Touch gestures of the phone layout: what a finished pointer track was, who owns it, and how an
// edge-back drag or a sheet drag settles.

export interface TrackPoint {
  x: number;
  y: number;
  t: number;
}

export type GestureKind = 'tap' | 'long-press' | 'drag-right' | 'drag-left' | 'drag-down' | 'drag-up';

export interface Gesture {
  kind: GestureKind;
  region: string | null;
  /** Pixels per millisecond along the gesture's main axis, signed like the screen axes. */
  vx: number;
  vy: number;
}

export const TAP_SLOP_PX = 10;
export const LONG_PRESS_MS = 350;
export const EDGE_PX = 24;
const VELOCITY_WINDOW_MS = 100;

export function classifyGesture(points: readonly TrackPoint[], downMs: number, region: string | null): Gesture {
  if (points.length === 0) return { kind: 'tap', region, vx: 0, vy: 0 };
  const first = points[0];
  const last = points[points.length - 1];
  const dx = last.x - first.x;
  const dy = last.y - first.y;
  const edgeRegion = first.x <= EDGE_PX ? 'left-edge' : region;
  const { vx, vy } = velocity(points);
  if (Math.max(Math.abs(dx), Math.abs(dy)) < TAP_SLOP_PX)
    return { kind: downMs >= LONG_PRESS_MS ? 'long-press' : 'tap', region: edgeRegion, vx, vy };
  const kind: GestureKind = Math.abs(dx) >= Math.abs(dy) ? (dx > 0 ? 'drag-right' : 'drag-left') : dy > 0 ? 'drag-down' : 'drag-up';
  return { kind, region: edgeRegion, vx, vy };
}

/** Velocity over the points of the last 100 ms, never fewer than the last two. */
export function velocity(points: readonly TrackPoint[]): { vx: number; vy: number } {
  if (points.length < 2) return { vx: 0, vy: 0 };
  const last = points[points.length - 1];
  let i = points.length - 2;
  while (i > 0 && last.t - points[i - 1].t <= VELOCITY_WINDOW_MS) i--;
  const a = points[i];
  const dt = Math.max(1, last.t - a.t);
  return { vx: (last.x - a.x) / dt, vy: (last.y - a.y) / dt };
}

export type GestureOwner =
  | 'drag'
  | 'page-switch'
  | 'back'
  | 'system'
  | 'memory'
  | 'page'
  | 'scroll'
  | 'sheet-dismiss'
  | 'block-actions'
  | 'block-lift'
  | 'element';

export interface OwnerContext {
  dragging: boolean;
  edgeBackArmed: boolean;
  atTop: boolean;
  atBottom: boolean;
  editing: boolean;
  space: 'page' | 'memory' | 'settings';
  sheetAtTop: boolean;
}

export function gestureOwner(g: Gesture, c: OwnerContext): GestureOwner {
  const horizontal = g.kind === 'drag-left' || g.kind === 'drag-right';
  if (c.dragging) return 'drag';
  if (g.region === 'header-dots' && (horizontal || g.kind === 'tap')) return 'page-switch';
  if (g.region === 'left-edge' && g.kind === 'drag-right') return c.edgeBackArmed ? 'back' : 'system';
  switch (g.region) {
    case 'canvas':
      if (g.kind === 'drag-up') return c.atBottom ? (c.editing ? 'scroll' : 'memory') : 'scroll';
      if (g.kind === 'drag-down') return c.atTop && c.space === 'memory' ? (c.editing ? 'scroll' : 'page') : 'scroll';
      return 'element';
    case 'sheet-handle':
      return g.kind === 'drag-down' ? 'sheet-dismiss' : 'element';
    case 'sheet-content':
      if (g.kind === 'drag-down') return c.sheetAtTop ? 'sheet-dismiss' : 'scroll';
      return 'element';
    case 'block':
      return g.kind === 'long-press' ? 'block-actions' : 'element';
    case 'gutter-handle':
      return g.kind === 'tap' ? 'block-actions' : g.kind === 'long-press' ? 'block-lift' : 'element';
  }
  return 'element';
}

/** How an edge-back drag of the top screen ends: popped ("commit") or slid back ("cancel"). */
export function edgeBackRelease(dx: number, vx: number, width: number): 'commit' | 'cancel' {
  if (vx > 0.5) return 'commit';
  if (vx < -0.5) return 'cancel';
  return width > 0 && dx >= 0.4 * width ? 'commit' : 'cancel';
}

export type Detent = 'dismissed' | 'half' | 'full';

export function sheetHeights(visible: number, safeTop: number): Record<Detent, number> {
  const cap = Math.max(0, visible - safeTop);
  return { dismissed: 0, half: Math.min(cap, visible * 0.5), full: Math.min(cap, visible * 0.92) };
}

/** Where a sheet settles after a drag; vy is downward positive, height is the height after the drag. */
export function sheetRelease(from: Exclude<Detent, 'dismissed'>, vy: number, height: number, heights: Record<Detent, number>): Detent {
  if (vy > 2) return 'dismissed';
  if (vy > 0.5) return from === 'full' ? 'half' : 'dismissed';
  if (vy < -0.5) return 'full';
  const order: Detent[] = ['dismissed', 'half', 'full'];
  let best: Detent = from;
  let bestGap = Infinity;
  for (const d of order) {
    const gap = Math.abs(heights[d] - height);
    if (gap < bestGap) {
      best = d;
      bestGap = gap;
    }
  }
  return best;
}
