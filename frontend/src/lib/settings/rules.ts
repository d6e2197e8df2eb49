// The settings dialog's decisions that need no screen: option lists, the shortcut a key press
// makes, the passphrase forms' checks, and whether everything written here reached the account's
// other devices before the data is deleted.
import type { OpLogStats, SyncStatus } from '../commands/types';

export type SectionId = 'appearance' | 'writing' | 'data' | 'encryption' | 'sync' | 'labs' | 'danger' | 'about';

export const SECTIONS: { id: SectionId; title: string; blurb: string }[] = [
  { id: 'appearance', title: 'appearance', blurb: 'tone, type, scale.' },
  { id: 'writing', title: 'writing', blurb: 'what reopens when you launch velbrin.' },
  { id: 'data', title: 'data', blurb: 'export pages or back up the database.' },
  { id: 'encryption', title: 'encryption', blurb: 'lock the app with a password.' },
  { id: 'sync', title: 'sync', blurb: 'configure or pair this device with a relay.' },
  { id: 'labs', title: 'labs', blurb: 'opt-in experiments. may move or vanish.' },
  { id: 'danger', title: 'danger', blurb: 'permanent. read twice before clicking.' },
  { id: 'about', title: 'about', blurb: 'build info.' },
];

export const TONES = [
  { value: 'cream', label: 'cream' },
  { value: 'white', label: 'white' },
  { value: 'dark', label: 'dark' },
  { value: 'system', label: 'system' },
];
export const FONTS = [
  { value: 'lora', label: 'lora' },
  { value: 'inter', label: 'inter' },
  { value: 'dm-mono', label: 'mono' },
  { value: 'system-serif', label: 'system' },
];
export const UI_SCALES = [
  { value: '0.875', label: 'small' },
  { value: '1', label: 'medium' },
  { value: '1.125', label: 'large' },
];
export const LOCK_TIMEOUTS = [
  { minutes: 0, label: 'never' },
  { minutes: 5, label: '5m' },
  { minutes: 15, label: '15m' },
  { minutes: 30, label: '30m' },
];

/** The dialog's interface size: one of the three values, or null for anything else. */
export function dialogUiScale(stored: string | null): string | null {
  if (stored === null) return null;
  const n = Number(stored);
  return UI_SCALES.find((s) => Number(s.value) === n)?.value ?? null;
}

export function lockTimeoutLabel(minutes: number): string {
  return LOCK_TIMEOUTS.find((t) => t.minutes === minutes)?.label ?? 'never';
}

/** "ctrl+shift+j" as the row shows it. */
export function shortcutLabel(accel: string): string {
  return accel === 'off' ? 'off' : accel.replaceAll('+', ' ');
}

// ---- shortcut capture

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'Super', 'OS', 'AltGraph', 'Hyper']);
const NAMED_CODES: Record<string, string> = {
  Space: 'space',
  Enter: 'enter',
  Tab: 'tab',
  Backquote: '`',
  Minus: '-',
  Equal: '=',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Semicolon: ';',
  Quote: "'",
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
};

export type CaptureStep =
  | { kind: 'wait' }
  | { kind: 'cancel' }
  | { kind: 'refuse'; message: string }
  | { kind: 'accel'; accel: string };

export const NO_MAIN_KEY = 'that key cannot be a shortcut.';
export const NO_MODIFIER = 'add ctrl, alt or super, so the key still works everywhere else.';

type KeyLike = Pick<KeyboardEvent, 'key' | 'code' | 'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey'>;

function mainKey(code: string, key: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return `f${m[1]}`;
  if (NAMED_CODES[code]) return NAMED_CODES[code];
  const k = key.toLowerCase();
  return /^[\p{L}\p{N}]$/u.test(k) ? k : null;
}

/** What one key press does while a shortcut is captured. */
export function captureKey(e: KeyLike): CaptureStep {
  if (e.key === 'Escape') return { kind: 'cancel' };
  if (MODIFIER_KEYS.has(e.key)) return { kind: 'wait' };
  const mods = [e.metaKey && 'super', e.ctrlKey && 'ctrl', e.altKey && 'alt', e.shiftKey && 'shift'].filter(
    (m): m is string => !!m,
  );
  const main = mainKey(e.code, e.key);
  if (main === null) return { kind: 'refuse', message: NO_MAIN_KEY };
  if (mods.length === 0) return { kind: 'refuse', message: NO_MODIFIER };
  return { kind: 'accel', accel: [...mods, main].join('+') };
}

// ---- passphrase forms

export const MIN_PASSPHRASE = 8;
export const HINT_SHORT = 'at least 8 characters';
export const HINT_MISMATCH = 'passphrases do not match';
export const HINT_SAME = 'that is already the passphrase';

const chars = (s: string) => [...s].length;

export function setupCheck(passphrase: string, confirm: string): { valid: boolean; hints: string[] } {
  const hints: string[] = [];
  if (passphrase !== '' && chars(passphrase) < MIN_PASSPHRASE) hints.push(HINT_SHORT);
  if (confirm !== '' && confirm !== passphrase) hints.push(HINT_MISMATCH);
  return { valid: chars(passphrase) >= MIN_PASSPHRASE && confirm === passphrase, hints };
}

export function passcodeCheck(
  mode: 'change' | 'off',
  current: string,
  next: string,
  confirm: string,
): { valid: boolean; hint: string | null } {
  if (mode === 'off') return { valid: current !== '', hint: null };
  if (next !== '' && chars(next) < MIN_PASSPHRASE) return { valid: false, hint: HINT_SHORT };
  if (confirm !== '' && confirm !== next) return { valid: false, hint: HINT_MISMATCH };
  if (current !== '' && next !== '' && current === next) return { valid: false, hint: HINT_SAME };
  return { valid: current !== '' && chars(next) >= MIN_PASSPHRASE && confirm === next, hint: null };
}

// ---- what is still waiting before everything is deleted

export interface UnsentCheck {
  clear: boolean;
  line: string | null;
  maySend: boolean;
  confirmLabel: string;
}

const CLEAR: UnsentCheck = { clear: true, line: null, maySend: false, confirmLabel: 'confirm' };
const warn = (line: string, maySend = false): UnsentCheck => ({ clear: false, line, maySend, confirmLabel: 'delete anyway' });

export const UNSENT_FAILED =
  'could not check whether everything has reached your other devices. delete it anyway only if you are sure.';
export const UNSENT_REVOKED =
  'this device is off the account, so some of its writing never reached your other devices. export it to keep it, or delete it anyway.';
export const UNSENT_WAITING =
  'some writing on this device has not reached your other devices yet. delete now and it is gone for good.';
export const UNSENT_AFTER_SEND =
  'that writing could not be sent. check your connection and try again, or delete it anyway.';
export const UNSENT_SYNC_OFF =
  'sync is off on this device, so some of its writing has not reached your other devices. turn sync on to send it, or delete it anyway.';

export function unsentCheck(
  read: { status: SyncStatus | null; stats: OpLogStats | null } | null,
  afterSend = false,
): UnsentCheck {
  if (read === null) return warn(UNSENT_FAILED);
  const { status, stats } = read;
  if (!status || !status.configured) return CLEAR;
  if (!stats) return warn(UNSENT_FAILED);
  if ((stats.local_only ?? 0) + (stats.pending_upload ?? 0) === 0) return CLEAR;
  if (status.revoked) return warn(UNSENT_REVOKED);
  if (status.enabled) return warn(afterSend ? UNSENT_AFTER_SEND : UNSENT_WAITING, true);
  return warn(UNSENT_SYNC_OFF);
}
