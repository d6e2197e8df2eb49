// The state of sync at a glance: the one word of the header's sync pill and its tooltip, derived
// from the sync status and the time.
import type { SyncStatus } from '../commands/types';
import { ageText } from './format';

export type IndicatorState = 'revoked' | 'paused' | 'full' | 'offline' | 'synced' | 'syncing' | 'waiting';

/** A last sync older than this counts as offline. */
export const STALE_MS = 300_000;
/**
 * How long "syncing" may stand for a device that never synced and has no error. After it the pill
 * says "waiting" (or "offline" when the browser knows it has no network) instead of pretending
 * work is under way.
 */
export const FIRST_SYNC_BOUND_MS = 120_000;
export const STATUS_UNAVAILABLE = 'status unavailable';

export function isStorageFull(error: string): boolean {
  return /\b413\b/.test(error) || /storage_cap_exceeded|quota_exceeded|storage_full/i.test(error);
}

export interface IndicatorInput {
  status: SyncStatus | null;
  now: number;
  /** When this view first saw the device enabled, error-free and never synced; null if not yet. */
  waitingSince?: number | null;
  online?: boolean;
}

export function indicatorState({ status, now, waitingSince = null, online = true }: IndicatorInput): IndicatorState | null {
  if (!status || !status.configured) return null;
  if (status.revoked) return 'revoked';
  if (!status.enabled) return 'paused';
  if (status.last_error) return isStorageFull(status.last_error) ? 'full' : 'offline';
  if (status.last_sync_at_ms == null) {
    if (waitingSince != null && now - waitingSince > FIRST_SYNC_BOUND_MS) return online ? 'waiting' : 'offline';
    return 'syncing';
  }
  return now - status.last_sync_at_ms > STALE_MS ? 'offline' : 'synced';
}

export function indicatorTooltip(state: IndicatorState, status: SyncStatus, now: number): string {
  if (state === 'revoked') return 'this device was revoked — tap to pair again';
  if (state === 'paused') return 'sync paused — tap to resume';
  if (status.last_error) {
    return isStorageFull(status.last_error) ? 'storage full — delete data or upgrade your relay' : 'sync error: ' + status.last_error;
  }
  if (status.last_sync_at_ms == null) {
    return state === 'syncing' ? 'waiting for first sync…' : 'no first sync yet — the relay has not answered';
  }
  const age = now - status.last_sync_at_ms;
  return age < 60_000 ? 'last synced just now' : 'last synced ' + ageText(age);
}

/** The pill's click opens the error list in these states; in the others it opens the sync settings. */
export const opensErrorList = (state: IndicatorState) => state === 'offline' || state === 'full' || state === 'waiting';
