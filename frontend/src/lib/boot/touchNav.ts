// What an edge swipe does on the canvas while touch navigation is on.
import type { Edge } from '../overlay/gestures';

export type SwipeAction = 'back' | 'prev' | 'next' | 'create' | null;

export interface SwipeContext {
  editing: boolean;
  overlayDepth: number;
  space: string;
  atLastPage: boolean;
}

export function swipeDecision(edge: Edge, c: SwipeContext): SwipeAction {
  if (c.editing) return null;
  if (edge === 'left') {
    if (c.overlayDepth > 0 || c.space === 'memory') return 'back';
    return c.space === 'page' ? 'prev' : null;
  }
  if (c.overlayDepth > 0 || c.space !== 'page') return null;
  return c.atLastPage ? 'create' : 'next';
}

/** The peek strip's style variables while a swipe is dragged. */
export function peekStyle(dragPx: number, threshold: number): { progress: number; width: string } {
  return { progress: Math.min(1, dragPx / threshold), width: dragPx >= threshold ? '6px' : '4px' };
}
