import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Toggle from './Toggle.svelte';
import SegmentedControl from '../overlay/SegmentedControl.svelte';

let mounted: ReturnType<typeof mount>[] = [];
function render<P extends Record<string, unknown>>(C: any, props: P) {
  const target = document.createElement('div');
  document.body.appendChild(target);
  const c = mount(C, { target, props });
  mounted.push(c);
  flushSync();
  return target;
}
afterEach(() => {
  mounted.forEach((c) => unmount(c));
  mounted = [];
  document.body.innerHTML = '';
});

const key = (el: Element, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));

describe('Toggle', () => {
  it('flips on click and on Space, and a disabled one ignores both', () => {
    const onChange = vi.fn();
    const root = render(Toggle, { checked: false, label: 'sync', onChange });
    const input = root.querySelector('input')!;
    input.click();
    flushSync();
    key(input, ' ');
    flushSync();
    expect(onChange.mock.calls).toEqual([[true], [false]]);

    const off = vi.fn();
    const r2 = render(Toggle, { checked: false, disabled: true, onChange: off });
    const i2 = r2.querySelector('input')!;
    i2.click();
    key(i2, 'Enter');
    flushSync();
    expect(off).not.toHaveBeenCalled();
    expect(r2.querySelector('.toggle')!.classList.contains('checked')).toBe(false);
  });
});

describe('SegmentedControl', () => {
  const options = [
    { value: 'a', label: 'A' },
    { value: 'b', label: 'B' },
    { value: 'c', label: 'C' },
  ];
  it('moves with the arrows, wrapping at the ends, and only the active option is a tab stop', () => {
    const onChange = vi.fn();
    const root = render(SegmentedControl, { options, value: 'a', onChange, ariaLabel: 'pick' });
    const group = root.querySelector('[role=radiogroup]')!;
    expect([...root.querySelectorAll('.seg-btn')].map((b) => b.getAttribute('tabindex'))).toEqual(['0', '-1', '-1']);
    key(group, 'ArrowLeft');
    key(group, 'ArrowDown');
    expect(onChange.mock.calls).toEqual([['c'], ['b']]);
  });

  it('makes the first option the tab stop when no option has the value', () => {
    const root = render(SegmentedControl, { options, value: 'z' });
    expect(root.querySelector('.seg-btn')!.getAttribute('tabindex')).toBe('0');
  });
});

import Modal from '../overlay/Modal.svelte';
import * as stack from '../overlay/stack';

describe('Modal', () => {
  it('a dismissable modal closes on back and Escape; one that is not stays open', () => {
    const remove = stack.install();
    let depth = 0;
    const unsub = stack.subscribe((s) => (depth = s.depth));
    const back = () => window.dispatchEvent(new PopStateEvent('popstate'));

    const stays = vi.fn();
    render(Modal, { open: true, dismissable: false, title: 'keep', onClose: stays });
    expect(document.body.classList.contains('velbrin-modal-open')).toBe(true);
    back();
    key(document.body, 'Escape');
    (document.querySelector('.modal-scrim') as HTMLElement).click();
    flushSync();
    expect(stays).not.toHaveBeenCalled();
    expect(depth).toBe(1);
    mounted.forEach((c) => unmount(c));
    mounted = [];
    flushSync();
    expect(depth).toBe(0);

    const goes = vi.fn();
    render(Modal, { open: true, title: 'go', onClose: goes });
    expect(document.querySelector('[role=dialog]')!.getAttribute('aria-labelledby')).toMatch(/^modal-title-[0-9a-z]{7}$/);
    back();
    key(document.body, 'Escape');
    expect(goes).toHaveBeenCalledTimes(2);
    unsub();
    remove();
  });
});
