import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as stack from './stack';

// A history that records what the stack does with it and fires popstate like a browser.
function fakeHistory() {
  const entries: unknown[] = [null];
  let index = 0;
  const h = {
    get state() {
      return entries[index];
    },
    get length() {
      return entries.length;
    },
    get index() {
      return index;
    },
    pushState(s: unknown) {
      entries.splice(index + 1);
      entries.push(s);
      index++;
    },
    replaceState(s: unknown) {
      entries[index] = s;
    },
    go(n: number) {
      index = Math.max(0, Math.min(entries.length - 1, index + n));
      window.dispatchEvent(new PopStateEvent('popstate'));
    },
    back() {
      h.go(-1);
    },
  };
  return h;
}

let h: ReturnType<typeof fakeHistory>;
let uninstall: () => void;
let last: stack.OverlayState;

beforeEach(() => {
  vi.useFakeTimers();
  h = fakeHistory();
  vi.stubGlobal('history', h);
  stack.resetForTests();
  uninstall = stack.install();
  stack.subscribe((s) => (last = s));
});
afterEach(() => {
  uninstall();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('overlay stack', () => {
  it('closes the top entry on back and calls its onClose', () => {
    const onClose = vi.fn();
    stack.open('modal', onClose, true);
    expect([last.depth, last.top, last.hideBar, h.index]).toEqual([1, 'modal', true, 1]);
    h.back();
    expect(onClose).toHaveBeenCalledOnce();
    expect([last.depth, h.index]).toEqual([0, 0]);
  });

  it('closing by id steps the history back once and that step closes nothing else', () => {
    const below = vi.fn();
    const top = vi.fn();
    stack.open('settings', below);
    const id = stack.open('modal', top);
    stack.close(id);
    vi.runAllTimers();
    expect([h.index, last.depth, last.top]).toEqual([1, 1, 'settings']);
    expect(below).not.toHaveBeenCalled();
    expect(top).not.toHaveBeenCalled();
  });

  it('two entries closed together take the history back two steps in one go', () => {
    const go = vi.spyOn(h, 'go');
    const a = stack.open('sheet');
    const b = stack.open('modal');
    stack.close(b);
    stack.close(a);
    vi.runAllTimers();
    expect(go.mock.calls).toEqual([[-2]]);
    expect(h.index).toBe(0);
  });

  it('an entry closed below an open one waits for the one above', () => {
    const a = stack.open('memory');
    stack.open('modal');
    stack.close(a);
    vi.runAllTimers();
    expect([h.index, last.depth, last.has('memory'), last.has('modal')]).toEqual([2, 1, false, true]);
  });

  it('reuses the history entry of a just-closed overlay when one opens at once', () => {
    const push = vi.spyOn(h, 'pushState');
    const a = stack.open('modal');
    stack.close(a);
    stack.open('sheet');
    vi.runAllTimers();
    expect(push).toHaveBeenCalledTimes(1);
    expect([h.index, (h.state as Record<string, unknown>).velbrin]).toEqual([1, 'sheet']);
  });

  it('close all calls onClose of the entries the filter takes', () => {
    const a = vi.fn();
    const b = vi.fn(() => {
      throw new Error('ignored');
    });
    const c = vi.fn();
    stack.open('memory', a, false);
    stack.open('sheet', b, true);
    stack.open('modal', c, true);
    stack.closeAll((_t, hideBar) => hideBar);
    vi.runAllTimers();
    expect([a.mock.calls.length, b.mock.calls.length, c.mock.calls.length]).toEqual([0, 1, 1]);
    expect([last.depth, last.top, h.index]).toEqual([1, 'memory', 1]);
  });
});
