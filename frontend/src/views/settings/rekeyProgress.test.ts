// The passphrase forms while the file is rewritten: every "rekey-progress" event reads the figures
// and the form shows "re-keying… N%", never moving back when reads come back out of order, and the
// form stops listening once the command answered.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

const native = vi.hoisted(() => ({
  handlers: new Map<string, () => void>(),
  stopped: [] as string[],
}));
vi.mock('../../lib/commands/events', async (actual) => ({
  ...(await actual<typeof import('../../lib/commands/events')>()),
  listenNative: vi.fn(async (event: string, handler: () => void) => {
    native.handlers.set(event, handler);
    return () => {
      native.handlers.delete(event);
      native.stopped.push(event);
    };
  }),
}));

const backend = vi.hoisted(() => ({
  reads: [] as Array<(p: { running: boolean; done: number; total: number }) => void>,
  finish: null as null | ((v: null) => void),
  fail: null as null | ((e: unknown) => void),
}));
vi.mock('../../lib/commands', async (actual) => {
  const pending = () =>
    new Promise<null>((resolve, reject) => {
      backend.finish = resolve;
      backend.fail = reject;
    });
  return {
    ...(await actual<typeof import('../../lib/commands')>()),
    setupEncryption: vi.fn(pending),
    changePassphrase: vi.fn(pending),
    removeEncryption: vi.fn(pending),
    rekeyProgress: vi.fn(() => new Promise((resolve) => backend.reads.push(resolve))),
  };
});

import PasscodeForm from './PasscodeForm.svelte';
import EncryptionSetupForm from './EncryptionSetupForm.svelte';
import { progressPercent } from '../../lib/commands/progress';

// The set-up form fades in; happy-dom rejects a cancelled animation's promise, which an unmount
// mid-fade would leave unhandled.
const animate = Element.prototype.animate;
Element.prototype.animate = function (this: Element, ...args: Parameters<typeof animate>) {
  const a = animate.apply(this, args);
  a.finished?.catch(() => {});
  return a;
};

let mounted: ReturnType<typeof mount>[] = [];
beforeEach(() => {
  native.handlers.clear();
  native.stopped = [];
  backend.reads = [];
});
afterEach(() => {
  mounted.forEach((c) => unmount(c));
  mounted = [];
  document.body.innerHTML = '';
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};

function fill(root: HTMLElement, values: string[]) {
  const inputs = [...root.querySelectorAll('input')];
  values.forEach((v, i) => {
    inputs[i].value = v;
    inputs[i].dispatchEvent(new Event('input', { bubbles: true }));
  });
  flushSync();
}

const forms = [
  { name: 'change', C: PasscodeForm, props: { mode: 'change' }, values: ['old passphrase', 'new passphrase', 'new passphrase'], submit: 'change passphrase' },
  { name: 'off', C: PasscodeForm, props: { mode: 'off' }, values: ['old passphrase'], submit: 'turn off' },
  { name: 'set-up', C: EncryptionSetupForm, props: {}, values: ['new passphrase', 'new passphrase'], submit: 'encrypt' },
];

describe('passphrase forms: re-key progress', () => {
  for (const f of forms) {
    it(`${f.name}: shows each report's per cent in order and stops listening at the answer`, async () => {
      const target = document.createElement('div');
      document.body.appendChild(target);
      const onDone = vi.fn();
      mounted.push(mount(f.C as any, { target, props: { ...f.props, onDone, onCancel: () => {} } }));
      flushSync();
      fill(target, f.values);
      const button = [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === f.submit)!;
      button.click();
      await settle();
      const status = () => target.querySelector('[role=status] .percent')?.textContent;
      expect(status()).toBe('re-keying… 0%');

      const hear = () => native.handlers.get('rekey-progress')!();
      // Two events whose reads answer out of order: the later figures stay.
      hear();
      hear();
      backend.reads[1]({ running: true, done: 620, total: 1000 });
      await settle();
      expect(status()).toBe('re-keying… 62%');
      backend.reads[0]({ running: true, done: 100, total: 1000 });
      await settle();
      expect(status()).toBe('re-keying… 62%');
      hear();
      backend.reads[2]({ running: false, done: 1000, total: 1000 });
      await settle();
      expect(status()).toBe('re-keying… 100%');
      expect(target.querySelector('progress')!.value).toBe(100);

      backend.finish!(null);
      await settle();
      expect(onDone).toHaveBeenCalledOnce();
      expect(native.stopped).toEqual(['rekey-progress']);
    });
  }

  it('a failed change stops listening and shows the failure instead of the progress', async () => {
    const target = document.createElement('div');
    document.body.appendChild(target);
    mounted.push(mount(PasscodeForm, { target, props: { mode: 'off', onDone: () => {}, onCancel: () => {} } }));
    flushSync();
    fill(target, ['wrong one']);
    [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'turn off')!.click();
    await settle();
    backend.fail!('that is not the current passphrase');
    await settle();
    expect(target.querySelector('[role=status]')).toBeNull();
    expect(target.querySelector('[role=alert]')!.textContent).toBe('that is not the current passphrase');
    expect(native.stopped).toEqual(['rekey-progress']);
  });
});

describe('progressPercent', () => {
  it.each([
    [null, 0],
    [{ running: false, done: 0, total: 0 }, 0],
    [{ running: true, done: 999, total: 1000 }, 99],
    [{ running: false, done: 1000, total: 1000 }, 100],
    [{ running: true, done: 1500, total: 1000 }, 100],
    [{ running: true, done: -5, total: 1000 }, 0],
  ])('%j is %i %%', (p, want) => expect(progressPercent(p)).toBe(want));
});
