// Popover placement next to its anchor, flipping to the side with more room.

export type Placement = 'bottom-start' | 'bottom-end' | 'top-start' | 'top-end';

export interface Rect {
  top: number;
  left: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

export interface PlacedPanel {
  top: number;
  left: number;
  maxHeight: number;
  side: 'top' | 'bottom';
}

const MARGIN = 8;
const GAP = 6;
const MIN_HEIGHT = 160;

export function placePopover(
  anchor: Rect,
  panel: { width: number; height: number },
  win: { width: number; height: number },
  placement: Placement = 'bottom-start',
): PlacedPanel {
  const roomAbove = anchor.top - GAP - MARGIN;
  const roomBelow = win.height - (anchor.bottom + GAP) - MARGIN;
  let side: 'top' | 'bottom' = placement.startsWith('top') ? 'top' : 'bottom';
  const align = placement.endsWith('-end') ? 'end' : 'start';
  const room = side === 'top' ? roomAbove : roomBelow;
  const other = side === 'top' ? roomBelow : roomAbove;
  if (room < Math.min(MIN_HEIGHT, panel.height) && other > room) side = side === 'top' ? 'bottom' : 'top';
  const maxHeight = Math.max(0, side === 'top' ? roomAbove : roomBelow);
  const shown = Math.min(panel.height, maxHeight);
  let top = side === 'top' ? anchor.top - GAP - shown : anchor.bottom + GAP;
  let left = align === 'end' ? anchor.right - panel.width : anchor.left;
  left = Math.min(Math.max(left, MARGIN), win.width - panel.width - MARGIN);
  top = Math.max(top, MARGIN);
  return { top, left, maxHeight, side };
}
