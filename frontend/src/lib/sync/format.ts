// How the sync views write ages, sizes, device ids, last-seen times and parked operations.
import type { DeviceView, SyncStatus } from '../commands/types';

const DAY_MS = 86_400_000;

/** Whole minutes, hours or days, rounded down: "just now" under a minute. */
export function ageText(ms: number): string {
  if (ms < 60_000) return 'just now';
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m ago`;
  if (ms < DAY_MS) return `${Math.floor(ms / 3_600_000)}h ago`;
  return `${Math.floor(ms / DAY_MS)}d ago`;
}

export const lastSyncText = (at: number | null, now: number) => (at == null ? 'never' : ageText(now - at));

export function sizeText(bytes: number | null | undefined): string {
  if (bytes == null) return '—';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export function shortId(id: string | null | undefined): string {
  if (!id) return '—';
  return id.length > 12 ? `${id.slice(0, 8)}…${id.slice(-4)}` : id;
}

/** The last-seen text of a device and whether it is stale (drawn in the accent colour). */
export function lastSeen(d: Pick<DeviceView, 'created_at' | 'last_seen_ms'>, now: number): { text: string; stale: boolean } {
  if (d.last_seen_ms == null) return { text: 'never seen', stale: now - d.created_at > DAY_MS };
  const days = Math.floor((now - d.last_seen_ms) / DAY_MS);
  const text = days <= 0 ? 'seen today' : days === 1 ? 'seen yesterday' : `seen ${days} days ago`;
  return { text, stale: now - d.last_seen_ms > 14 * DAY_MS };
}

/** A 24-word recovery phrase typed by hand, or null when it has another number of words. */
export function typedPhrase(text: string): string | null {
  const t = text.trim();
  return t.split(/\s+/).length === 24 ? t : null;
}

/** The comparison code as a screen reader should say it: one label, digit by digit. */
export const sasLabel = (sas: string) => 'comparison code ' + sas.split('').join(' ');

/**
 * The operations the upload parked (it cannot seal them), as the sync views say it: how many and
 * why the first one was parked; null when none is.
 */
export function parkedText(status: Pick<SyncStatus, 'parked_count' | 'parked_reason'> | null | undefined): string | null {
  const n = status?.parked_count ?? 0;
  if (n <= 0) return null;
  const what = n === 1 ? '1 change is not uploaded' : `${n} changes are not uploaded`;
  return status?.parked_reason ? `${what}: ${status.parked_reason}` : what;
}
