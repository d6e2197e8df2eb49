import { describe, expect, it } from 'vitest';
import type { SyncStatus } from '../commands/types';
import { FIRST_SYNC_BOUND_MS, indicatorState, indicatorTooltip, STATUS_UNAVAILABLE } from './indicator';
import { lastSeen, sizeText, shortId, typedPhrase, sasLabel } from './format';

const NOW = 1_700_000_000_000;
const base: SyncStatus = {
  relay_url: 'https://r.test',
  user_id: 'u',
  device_id: 'd',
  enabled: true,
  configured: true,
  last_seen_user_seq: 0,
  last_sync_at_ms: NOW - 1000,
  last_error: null,
  keys_at_rest_unprotected: false,
  revoked: false,
  parked_count: 0,
  parked_reason: null,
};

describe('sync indicator', () => {
  it.each<[string, Partial<SyncStatus> | null, { waitingSince?: number; online?: boolean }, string | null, string | null]>([
    ['no status', null, {}, null, null],
    ['not configured', { configured: false }, {}, null, null],
    ['revoked wins over an error', { revoked: true, last_error: 'x' }, {}, 'revoked', 'this device was revoked — tap to pair again'],
    ['paused', { enabled: false }, {}, 'paused', 'sync paused — tap to resume'],
    ['relay answers 413', { last_error: 'relay returned 413 Payload Too Large' }, {}, 'full', 'storage full — delete data or upgrade your relay'],
    ['quota code', { last_error: 'STORAGE_CAP_EXCEEDED' }, {}, 'full', 'storage full — delete data or upgrade your relay'],
    ['4130 is not 413', { last_error: 'seq 4130 refused' }, {}, 'offline', 'sync error: seq 4130 refused'],
    ['status unavailable', { last_error: STATUS_UNAVAILABLE }, {}, 'offline', 'sync error: status unavailable'],
    ['last sync 6 minutes ago', { last_sync_at_ms: NOW - 6 * 60_000 }, {}, 'offline', 'last synced 6m ago'],
    ['last sync 5 minutes ago', { last_sync_at_ms: NOW - 300_000 }, {}, 'synced', 'last synced 5m ago'],
    ['just synced', {}, {}, 'synced', 'last synced just now'],
    ['never synced, just started', { last_sync_at_ms: null }, { waitingSince: NOW - 1000 }, 'syncing', 'waiting for first sync…'],
    ['never synced past the bound', { last_sync_at_ms: null }, { waitingSince: NOW - FIRST_SYNC_BOUND_MS - 1 }, 'waiting', 'no first sync yet — the relay has not answered'],
    ['never synced past the bound, no network', { last_sync_at_ms: null }, { waitingSince: NOW - FIRST_SYNC_BOUND_MS - 1, online: false }, 'offline', 'no first sync yet — the relay has not answered'],
  ])('%s', (_n, patch, opts, state, tip) => {
    const status = patch === null ? null : { ...base, ...patch };
    const s = indicatorState({ status, now: NOW, ...opts });
    expect(s).toBe(state);
    if (s && status) expect(indicatorTooltip(s, status, NOW)).toBe(tip);
  });

  it.each([
    [NOW - 3 * 3_600_000, 'last synced 3h ago'],
    [NOW - 2 * 86_400_000 - 5, 'last synced 2d ago'],
  ])('tooltip age %#', (at, tip) => expect(indicatorTooltip('offline', { ...base, last_sync_at_ms: at }, NOW)).toBe(tip));
});

describe('panel formats', () => {
  const DAY = 86_400_000;
  it.each([
    [{ created_at: NOW - 2 * DAY, last_seen_ms: null }, 'never seen', true],
    [{ created_at: NOW - 1000, last_seen_ms: null }, 'never seen', false],
    [{ created_at: 0, last_seen_ms: NOW - 15 * DAY }, 'seen 15 days ago', true],
    [{ created_at: 0, last_seen_ms: NOW - DAY - 1 }, 'seen yesterday', false],
    [{ created_at: 0, last_seen_ms: NOW + 5000 }, 'seen today', false],
  ])('last seen %#', (d, text, stale) => expect(lastSeen(d, NOW)).toEqual({ text, stale }));

  it.each([
    [null, '—'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 2, '5.0 MB'],
    [3 * 1024 ** 3, '3.00 GB'],
  ])('size %s', (n, t) => expect(sizeText(n)).toBe(t));

  it('short ids, typed phrases and the spoken comparison code', () => {
    expect([shortId('0123456789abcdef'), shortId('short'), shortId(null)]).toEqual(['01234567…cdef', 'short', '—']);
    const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join('  \n ');
    expect([typedPhrase(words(23)), typedPhrase(words(25)), typedPhrase(` ${words(24)} `)]).toEqual([null, null, words(24)]);
    expect(sasLabel('042917')).toBe('comparison code 0 4 2 9 1 7');
  });
});
