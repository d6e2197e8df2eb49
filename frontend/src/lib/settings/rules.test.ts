import { describe, expect, it, vi } from 'vitest';
import type { OpLogStats, SyncStatus } from '../commands/types';
import {
  captureKey,
  dialogUiScale,
  lockTimeoutLabel,
  passcodeCheck,
  setupCheck,
  unsentCheck,
  NO_MAIN_KEY,
  NO_MODIFIER,
  UNSENT_AFTER_SEND,
  UNSENT_FAILED,
  UNSENT_REVOKED,
  UNSENT_SYNC_OFF,
  UNSENT_WAITING,
} from './rules';
import { applyAndSave } from './save';

const key = (key: string, code: string, mods: string[] = []) => ({
  key,
  code,
  metaKey: mods.includes('meta'),
  ctrlKey: mods.includes('ctrl'),
  altKey: mods.includes('alt'),
  shiftKey: mods.includes('shift'),
});

describe('shortcut capture', () => {
  it.each([
    ['shift alone waits', key('Shift', 'ShiftLeft', ['shift']), { kind: 'wait' }],
    ['escape cancels', key('Escape', 'Escape', ['ctrl']), { kind: 'cancel' }],
    ['shift+F5', key('F5', 'F5', ['shift']), { kind: 'accel', accel: 'shift+f5' }],
    ['F5 alone', key('F5', 'F5'), { kind: 'refuse', message: NO_MODIFIER }],
    ['modifier order', key('J', 'KeyJ', ['shift', 'alt', 'ctrl', 'meta']), { kind: 'accel', accel: 'super+ctrl+alt+shift+j' }],
    ['physical key over layout', key('ö', 'Semicolon', ['ctrl']), { kind: 'accel', accel: 'ctrl+;' }],
    ['digit by code', key('!', 'Digit1', ['ctrl', 'shift']), { kind: 'accel', accel: 'ctrl+shift+1' }],
    ['typed letter for an unknown code', key('É', 'IntlRo', ['alt']), { kind: 'accel', accel: 'alt+é' }],
    ['no main key', key('ArrowUp', 'ArrowUp', ['ctrl']), { kind: 'refuse', message: NO_MAIN_KEY }],
  ])('%s', (_l, e, want) => expect(captureKey(e)).toEqual(want));
});

describe('passphrase forms', () => {
  it.each([
    ['off, empty', 'off', '', '', '', false, null],
    ['off, any current', 'off', 'x', '', '', true, null],
    ['short new', 'change', 'current1', 'short', '', false, 'at least 8 characters'],
    ['mismatch', 'change', 'current1', 'longenough', 'longenougg', false, 'passphrases do not match'],
    ['same as current', 'change', 'longenough', 'longenough', 'longenough', false, 'that is already the passphrase'],
    ['no current', 'change', '', 'longenough', 'longenough', false, null],
    ['valid', 'change', 'current1', 'longenough', 'longenough', true, null],
  ] as const)('%s', (_l, mode, cur, next, conf, valid, hint) => {
    expect(passcodeCheck(mode, cur, next, conf)).toEqual({ valid, hint });
  });

  it('set-up counts characters, not bytes', () => {
    expect(setupCheck('éééééé', '')).toEqual({ valid: false, hints: ['at least 8 characters'] });
    expect(setupCheck('éééééééé', 'éééééééé')).toEqual({ valid: true, hints: [] });
    expect(setupCheck('longenough', 'other')).toEqual({ valid: false, hints: ['passphrases do not match'] });
  });
});

describe('what is unsent before deleting', () => {
  const status = (s: Partial<SyncStatus>) => ({ configured: true, enabled: true, revoked: false, ...s }) as SyncStatus;
  const stats = (local_only: number, pending_upload = 0) => ({ local_only, pending_upload }) as OpLogStats;
  it.each([
    ['read failed', null, false, { clear: false, line: UNSENT_FAILED, maySend: false }],
    ['not configured', { status: status({ configured: false }), stats: stats(3) }, false, { clear: true, line: null, maySend: false }],
    ['no stats', { status: status({}), stats: null }, false, { clear: false, line: UNSENT_FAILED, maySend: false }],
    ['nothing waits', { status: status({}), stats: stats(0, 0) }, false, { clear: true, line: null, maySend: false }],
    ['revoked', { status: status({ revoked: true }), stats: stats(1) }, false, { clear: false, line: UNSENT_REVOKED, maySend: false }],
    ['sync on', { status: status({}), stats: stats(3) }, false, { clear: false, line: UNSENT_WAITING, maySend: true }],
    ['after a send', { status: status({}), stats: stats(0, 2) }, true, { clear: false, line: UNSENT_AFTER_SEND, maySend: true }],
    ['sync off', { status: status({ enabled: false }), stats: stats(1) }, false, { clear: false, line: UNSENT_SYNC_OFF, maySend: false }],
  ])('%s', (_l, read, afterSend, want) => {
    const got = unsentCheck(read, afterSend);
    expect({ clear: got.clear, line: got.line, maySend: got.maySend }).toEqual(want);
    expect(got.confirmLabel).toBe(want.clear ? 'confirm' : 'delete anyway');
  });
});

describe('small readings', () => {
  it('the dialog takes only its three interface sizes, and unknown timeouts read never', () => {
    expect([dialogUiScale('1.25'), dialogUiScale('1.0'), dialogUiScale(null)]).toEqual([null, '1', null]);
    expect([lockTimeoutLabel(10), lockTimeoutLabel(15)]).toEqual(['never', '15m']);
  });

  it('a failed save puts the old value back and answers the failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    const bad = await applyAndSave({ next: 'dark', old: 'cream', apply: (v) => seen.push(v), save: () => Promise.reject('disk full'), log: 'x' });
    const good = await applyAndSave({ next: 'white', old: 'cream', apply: (v) => seen.push(v), save: () => Promise.resolve(), log: 'x' });
    expect({ seen, bad, good }).toEqual({ seen: ['dark', 'cream', 'white'], bad: 'not saved: disk full', good: null });
  });
});
