import { describe, expect, it } from 'vitest';
import { placePopover } from './placement';

const rect = (left: number, top: number, width: number, height: number) => ({
  left,
  top,
  width,
  height,
  right: left + width,
  bottom: top + height,
});
const win = { width: 1000, height: 800 };

describe('popover placement', () => {
  it('opens above an anchor near the bottom when there is more room there', () => {
    const r = placePopover(rect(100, 680, 80, 20), { width: 200, height: 300 }, win, 'bottom-start');
    expect(r.side).toBe('top');
    expect(r.top).toBe(680 - 6 - 300);
  });

  it('keeps its side when the room is enough', () => {
    const r = placePopover(rect(100, 100, 80, 20), { width: 200, height: 300 }, win, 'bottom-start');
    expect([r.side, r.top, r.left]).toEqual(['bottom', 126, 100]);
  });

  it('moves left to keep 8 px from the window edge', () => {
    const r = placePopover(rect(900, 100, 80, 20), { width: 300, height: 100 }, win, 'bottom-start');
    expect(r.left).toBe(1000 - 300 - 8);
  });

  it('aligns its end with the anchor end and caps the height at the room', () => {
    const r = placePopover(rect(500, 400, 100, 20), { width: 200, height: 600 }, win, 'top-end');
    expect([r.side, r.left, r.maxHeight, r.top]).toEqual(['top', 400, 386, 8]);
  });
});
