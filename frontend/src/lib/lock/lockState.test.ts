import { describe, expect, it } from 'vitest';
import { decideLockAtStart, parseTimeoutMinutes, readLockSettings, shouldIdleLock, type LockState } from './lockState';

const base: LockState = { encrypted: true, locked: false, timeoutMin: 5, lastActivityMs: 0 };
const MIN = 60000;

describe('idle lock', () => {
  it.each<[string, Partial<LockState>, number, boolean]>([
    ['past the timeout', {}, 5 * MIN + 1, true],
    ['exactly the timeout', {}, 5 * MIN, false],
    ['timeout 0 (never)', { timeoutMin: 0 }, 99 * MIN, false],
    ['encryption off', { encrypted: false }, 99 * MIN, false],
    ['already locked', { locked: true }, 99 * MIN, false],
  ])('%s', (_l, over, now, want) => expect(shouldIdleLock({ ...base, ...over }, now)).toBe(want));
});

describe('lock at start', () => {
  const start: LockState = { encrypted: false, locked: false, timeoutMin: 0, lastActivityMs: 0 };
  it.each<[string, { encrypted?: boolean; timeoutMin?: number }, string | null, Partial<LockState>]>([
    ['encrypted', { encrypted: true, timeoutMin: 5 }, null, { encrypted: true, locked: true, timeoutMin: 5 }],
    ['just unlocked at launch', { encrypted: true }, '1', { encrypted: true, locked: false }],
    ['flag of another value', { encrypted: true }, 'yes', { locked: true }],
    ['not encrypted', { encrypted: false, timeoutMin: 3 }, null, { locked: false, timeoutMin: 3 }],
    ['reads failed', {}, null, { encrypted: false, locked: false, timeoutMin: 0 }],
  ])('%s', (_l, read, flag, want) => expect(decideLockAtStart(start, read, flag)).toMatchObject(want));

  it('reads each setting on its own and leaves out the one that failed', async () => {
    expect(
      await readLockSettings({ checkEncryptionStatus: async () => Promise.reject('x'), getSetting: async () => '12' }),
    ).toEqual({ timeoutMin: 12 });
    expect(await readLockSettings({ checkEncryptionStatus: async () => true, getSetting: async () => Promise.reject('x') })).toEqual({
      encrypted: true,
    });
    // both asked for before either answers
    const asked: string[] = [];
    let answer!: () => void;
    const answered = new Promise<void>((r) => (answer = r));
    const reading = readLockSettings({
      checkEncryptionStatus: async () => (asked.push('encryption'), await answered, true),
      getSetting: async (key) => (asked.push(key), await answered, '3'),
    });
    expect(asked).toEqual(['encryption', 'lock_timeout_minutes']);
    answer();
    expect(await reading).toEqual({ encrypted: true, timeoutMin: 3 });
  });

  it.each([
    [null, 0],
    ['', 0],
    ['abc', 0],
    ['15', 15],
    ['7 minutes', 7],
  ])('timeout %s reads as %i', (v, n) => expect(parseTimeoutMinutes(v)).toBe(n));
});
