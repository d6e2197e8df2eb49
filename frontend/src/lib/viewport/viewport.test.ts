import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { appHeightFor, decideKeyboard, installViewportTracker, keyboardOpen } from './tracker';
import { applyInsets, installNativeInsetsBridge } from './insets';
import { NATIVE_INSETS_KEY } from '../commands/session';

describe('keyboard decision', () => {
  it.each([
    ['a desktop window made 100 px shorter', { viewportHeight: 700, baseline: 800, focused: false, native: null }, { baseline: 700, keyboardPx: 0, open: false }],
    ['a 300 px shrink with a focused field', { viewportHeight: 500, baseline: 800, focused: true, native: null }, { baseline: 800, keyboardPx: 300, open: true }],
    ['a 300 px shrink without a focused field', { viewportHeight: 500, baseline: 800, focused: false, native: null }, { baseline: 800, keyboardPx: 300, open: false }],
    ['a 150 px shrink with focus is not a keyboard', { viewportHeight: 650, baseline: 800, focused: true, native: null }, { baseline: 800, keyboardPx: 150, open: false }],
    ['a native report of a visible keyboard', { viewportHeight: 800, baseline: 0, focused: false, native: { visible: true, heightPx: 320 } }, { baseline: 800, keyboardPx: 320, open: true }],
    ['a native report of a hidden keyboard', { viewportHeight: 780, baseline: 800, focused: true, native: { visible: false, heightPx: 0 } }, { baseline: 780, keyboardPx: 0, open: false }],
  ])('%s', (_l, inputs, want) => expect(decideKeyboard(inputs)).toEqual(want));

  it('takes the native height off the inner height unless the layout already shrank', () => {
    const native = { visible: true, heightPx: 320 };
    expect(appHeightFor(800, 800, 800, native)).toBe(480);
    expect(appHeightFor(480, 480, 800, native)).toBe(480);
    expect(appHeightFor(700, 800, 800, null)).toBe(700);
  });
});

describe('tracker installs', () => {
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>).__nativeKeyboard;
  });
  it('stops only on the last release, and each release works once', () => {
    const w = window as unknown as { __nativeKeyboard?: (r: unknown) => void };
    const a = installViewportTracker(window);
    const b = installViewportTracker(window);
    expect(typeof w.__nativeKeyboard).toBe('function');
    a();
    a();
    expect(typeof w.__nativeKeyboard).toBe('function');
    w.__nativeKeyboard?.({ visible: true, heightPx: 300 });
    expect(get(keyboardOpen)).toBe(true);
    expect(document.documentElement.style.getPropertyValue('--kb-inset')).toBe('300px');
    w.__nativeKeyboard?.({ visible: false, heightPx: 0 });
    b();
    expect(w.__nativeKeyboard).toBeUndefined();
  });
});

describe('safe-area insets', () => {
  it('writes finite non-negative sides rounded and keeps them for the next load', () => {
    const root = document.documentElement;
    root.style.removeProperty('--safe-bottom');
    applyInsets({ top: 24.6, bottom: -1, left: 'x' }, root);
    expect(root.style.getPropertyValue('--safe-top')).toBe('25px');
    expect(root.style.getPropertyValue('--safe-bottom')).toBe('');
    root.style.removeProperty('--safe-top');
    const release = installNativeInsetsBridge(window);
    expect(JSON.parse(sessionStorage.getItem(NATIVE_INSETS_KEY) ?? 'null')).toEqual({ top: 24.6, bottom: -1, left: 'x' });
    expect(root.style.getPropertyValue('--safe-top')).toBe('25px');
    release();
  });
});
