// The lock state the root keeps, and its decisions.

import { ahead } from '../commands/ahead';

export interface LockState {
  encrypted: boolean;
  locked: boolean;
  timeoutMin: number;
  lastActivityMs: number;
}

export interface LockSettings {
  encrypted?: boolean;
  timeoutMin?: number;
}

export const IDLE_CHECK_MS = 30000;

export const WRONG_PASSPHRASE =
  'wrong passphrase. if it was changed on another device, the one before it still opens this one until it syncs.';

/** The idle timeout as stored: a base-10 integer, 0 when unset, empty or not a number. */
export function parseTimeoutMinutes(value: string | null | undefined): number {
  const n = Number.parseInt(value ?? '', 10);
  return Number.isFinite(n) ? n : 0;
}

/** Reads both lock settings; a field whose read failed is left out. */
export async function readLockSettings(deps: {
  checkEncryptionStatus(): Promise<boolean>;
  getSetting(key: string): Promise<string | null>;
}): Promise<LockSettings> {
  const out: LockSettings = {};
  // both asked for at once (the host answers them in turn), each read on its own
  const encrypted = ahead(() => deps.checkEncryptionStatus());
  const timeout = ahead(() => deps.getSetting('lock_timeout_minutes'));
  try {
    out.encrypted = !!(await encrypted);
  } catch {
    /* keeps the previous value */
  }
  try {
    out.timeoutMin = parseTimeoutMinutes(await timeout);
  } catch {
    /* keeps the previous value */
  }
  return out;
}

/**
 * The lock at start: a passphrase-protected front end opens on the gate, except on the start
 * that directly follows an unlock at launch (the session flag is exactly "1").
 */
export function decideLockAtStart(state: LockState, read: LockSettings, justUnlockedFlag: string | null): LockState {
  const next = { ...state };
  if (read.encrypted !== undefined) next.encrypted = read.encrypted;
  if (next.encrypted && justUnlockedFlag !== '1') next.locked = true;
  if (read.timeoutMin !== undefined) next.timeoutMin = read.timeoutMin;
  return next;
}

export function shouldIdleLock(s: LockState, nowMs: number): boolean {
  return s.encrypted && !s.locked && s.timeoutMin > 0 && nowMs - s.lastActivityMs > s.timeoutMin * 60000;
}
