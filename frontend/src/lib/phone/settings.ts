// The phone settings: option lists, the shown values and the lock forms' validation.

export const TONES = [
  ['cream', 'cream'],
  ['white', 'white'],
  ['dark', 'dark'],
  ['system', 'system'],
] as const;
export const FONTS = [
  ['lora', 'lora'],
  ['inter', 'inter'],
  ['dm-mono', 'mono'],
  ['system-serif', 'system'],
] as const;
export const SIZES = [
  [14, 'small'],
  [16, 'medium'],
  [18, 'large'],
  [20, 'larger'],
] as const;

/** The size option nearest to a stored size; a size that is not a number counts as 16, ties go to the first. */
export function nearestSize(stored: string | number | null | undefined): number {
  const n = typeof stored === 'number' ? stored : Number.parseFloat(String(stored ?? ''));
  const v = Number.isFinite(n) ? n : 16;
  let best: number = SIZES[0][0];
  for (const [s] of SIZES) if (Math.abs(s - v) < Math.abs(best - v)) best = s;
  return best;
}

export type SyncStateLabel = 'not set up' | 'revoked' | 'on' | 'off' | '';

export function syncStateLabel(s: { configured: boolean; revoked: boolean; enabled: boolean } | null): SyncStateLabel {
  if (!s) return '';
  if (!s.configured) return 'not set up';
  if (s.revoked) return 'revoked';
  return s.enabled ? 'on' : 'off';
}

export type LockForm = 'setup' | 'change' | 'off';

export const LOCK_FORMS: Record<LockForm, { fields: string[]; submit: string; title: string; whenOn: boolean }> = {
  setup: { fields: ['new passphrase', 'the new one again'], submit: 'turn the lock on', title: 'set up the lock', whenOn: false },
  change: {
    fields: ['current passphrase', 'new passphrase', 'the new one again'],
    submit: 'change passphrase',
    title: 'change passphrase',
    whenOn: true,
  },
  off: { fields: ['current passphrase'], submit: 'turn the lock off', title: 'turn the lock off', whenOn: true },
};

/** Validation of a lock form: ok, or the hint (empty when a required field is just empty). */
export function lockFormCheck(form: LockForm, values: Record<string, string>): { ok: boolean; hint: string } {
  const f = LOCK_FORMS[form];
  if (f.fields.includes('current passphrase') && !values['current passphrase']) return { ok: false, hint: '' };
  if (f.fields.includes('new passphrase')) {
    const next = values['new passphrase'] ?? '';
    if (!next) return { ok: false, hint: '' };
    if ([...next].length < 8) return { ok: false, hint: 'at least 8 characters' };
    if (values['the new one again'] !== next) return { ok: false, hint: 'the two do not match' };
  }
  return { ok: true, hint: '' };
}

export const LOCK_TIMEOUTS = [
  [0, 'never'],
  [5, '5 minutes'],
  [15, '15 minutes'],
  [30, '30 minutes'],
] as const;

export type RowKind = 'push' | 'action' | 'choice' | 'destructive' | 'toggle' | 'value';
const KINDS = new Set<string>(['push', 'action', 'choice', 'destructive', 'toggle', 'value']);

export function rowKind(r: { kind?: string; destructive?: boolean; toggle?: boolean; onSelect?: unknown }): RowKind {
  if (r.kind !== undefined) {
    if (!KINDS.has(r.kind)) throw new Error(`rowKind: unknown kind ${r.kind}`);
    return r.kind as RowKind;
  }
  if (r.destructive) return 'destructive';
  if (r.toggle) return 'toggle';
  return r.onSelect ? 'push' : 'value';
}
