import { describe, expect, it } from 'vitest';
import { atScrollEnd, classifyDrawer, classifyVertical, edgeDrag, edgeOf, sheetDragCloses, verticalAllowed } from './gestures';

describe('edge swipe', () => {
  it.each([
    [10, 'left'],
    [24, 'left'],
    [25, null],
    [400, null],
    [790, 'right'],
  ])('a press at x=%i in an 800 px window starts on %s', (x, edge) => expect(edgeOf(x, 800)).toBe(edge));

  it.each<['left' | 'right', number, number, number | null]>([
    ['left', 79, 0, 79],
    ['left', 80, 20, 80],
    ['left', -30, 0, 0],
    ['right', -90, 5, 90],
    ['left', 10, 22, 10],
    ['left', 10, -22.5, null],
  ])('from the %s edge dx=%i dy=%i drags %s', (edge, dx, dy, drag) => expect(edgeDrag(edge, dx, dy)).toBe(drag));
});

describe('vertical swipe', () => {
  it.each<[number, number, number, 'up' | 'down' | null]>([
    [0, -60, 300, 'up'],
    [10, 80, 600, 'down'],
    [0, -59, 100, null],
    [31, -100, 100, null],
    [0, -100, 601, null],
  ])('dx=%i dy=%i in %i ms: %s', (dx, dy, ms, r) => expect(classifyVertical(dx, dy, ms)).toBe(r));

  it('is refused while typing, over an ignored element, near an edge or before the end of scrolling', () => {
    const el = document.createElement('div');
    el.className = 'no-swipe';
    const inner = document.createElement('span');
    el.appendChild(inner);
    const scrolled = { scrollHeight: 1000, clientHeight: 400, scrollTop: 100 } as HTMLElement;
    const atEnd = { scrollHeight: 1000, clientHeight: 400, scrollTop: 599.5 } as HTMLElement;
    expect(verticalAllowed(200, 800, null, {})).toBe(true);
    expect(verticalAllowed(200, 800, null, { typing: () => true })).toBe(false);
    expect(verticalAllowed(200, 800, null, { overlayOpen: () => true })).toBe(false);
    expect(verticalAllowed(200, 800, inner, { ignoreSelector: '.no-swipe' })).toBe(false);
    expect(verticalAllowed(10, 800, null, {})).toBe(false);
    expect(verticalAllowed(200, 800, null, { scrollEl: () => scrolled })).toBe(false);
    expect(atScrollEnd(atEnd)).toBe(true);
  });
});

describe('drawer swipe and sheet drag', () => {
  it.each<[boolean, number, number, 'open' | 'close' | null]>([
    [false, 10, 61, 'open'],
    [false, 30, 100, null],
    [false, 10, 60, null],
    [true, 200, -61, 'close'],
    [true, 200, 100, null],
  ])('open=%s start=%i dx=%i: %s', (open, x, dx, r) => expect(classifyDrawer(open, x, dx)).toBe(r));

  it.each<[number, number, number, boolean]>([
    [31, 1000, 100, true],
    [29, 1000, 100, false],
    [60, 100, 400, true],
    [121, 10000, 0, true],
    [119, 10000, 0, false],
  ])('dragged %i px over %i ms on a %i px sheet closes: %s', (dy, ms, h, want) =>
    expect(sheetDragCloses(dy, ms, h)).toBe(want),
  );
});
