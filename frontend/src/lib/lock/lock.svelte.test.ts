import { describe, expect, it, vi } from 'vitest';
import { LockController } from './lock.svelte';

const MIN = 60000;

function controller(over: { encrypted?: boolean; timeout?: string; lockFails?: boolean } = {}) {
  let now = 0;
  const lockCalls: number[] = [];
  const c = new LockController({
    checkEncryptionStatus: async () => over.encrypted ?? true,
    getSetting: async () => over.timeout ?? '5',
    lock: async () => {
      lockCalls.push(now);
      if (over.lockFails) throw 'poisoned lock: another task failed inside';
    },
    now: () => now,
  });
  return { c, lockCalls, at: (ms: number) => (now = ms) };
}

describe('lock controller', () => {
  it('opens on the gate, locks once after the idle time, and counts settings events as activity', async () => {
    const { c, lockCalls, at } = controller();
    await c.decideAtStart();
    expect(c.locked).toBe(true);
    c.unlocked();

    at(4 * MIN);
    c.settingsChanged({ timeoutMin: 5 });
    at(9 * MIN);
    c.idleCheck();
    expect([c.locked, lockCalls.length]).toEqual([false, 0]);
    at(9 * MIN + 1);
    c.idleCheck();
    c.idleCheck();
    expect([c.locked, lockCalls]).toEqual([true, [9 * MIN + 1]]);
  });

  it('keeps the gate up when closing the database fails', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { c, at } = controller({ lockFails: true });
    await c.decideAtStart();
    c.unlocked();
    at(6 * MIN);
    c.idleCheck();
    await Promise.resolve();
    await Promise.resolve();
    expect(c.locked).toBe(true);
    expect(err).toHaveBeenCalledWith('lock: could not close the database', 'poisoned lock: another task failed inside');
  });
});
