// The phone's sync screens: failure texts mapped for people, phrase normalising, relay checks.

type TextMap = readonly [readonly string[], string][];

const SETUP_TEXTS: TextMap = [
  [['invalid bip39 phrase'], 'one of those words is not in the phrase list. check each one.'],
  [['user_not_found'], 'no account matches this phrase. check the words, or set up a new account instead.'],
  [['pubkey_mismatch'], 'a different account owns this relay. check the phrase or relay url.'],
  [['user_sign_pub_already_registered'], 'an account already holds this phrase. choose have a phrase to join it.'],
  [['relay_already_claimed'], 'this relay already has an account. use its phrase, or another relay.'],
  [
    ["can't reach", 'relay returned', 'decode healthz', 'timed out', 'timeout', 'error sending request'],
    'the relay did not answer. check the url, and that this phone is online.',
  ],
];

const PAIRING_TEXTS: TextMap = [
  [['pair_token_consumed', 'ephemeral_pub already deposited'], 'that code has already been used. get a fresh one on the other device.'],
  [['pair_token_unknown', 'expired'], 'that code is unknown or expired. get a fresh one on the other device.'],
  [['never deposited'], 'the other device did not confirm. press codes match on it, then try a fresh code.'],
  [['rate_limited', '429'], 'the relay asked for a pause. wait a minute, then try a fresh code.'],
  [['no wrapped bundle deposited', 'pair_token_state_invalid'], 'the other device did not finish. start over with a fresh code.'],
  [['timed out', 'timeout'], 'timed out. keep the pair screen open on the other device, then try a fresh code.'],
];

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e ?? ''));

function mapText(map: TextMap, e: unknown, fallback: string): string {
  const text = errorText(e);
  for (const [needles, out] of map) if (needles.some((n) => text.includes(n))) return out;
  return fallback;
}

export const setupFailureText = (e: unknown) => mapText(SETUP_TEXTS, e, 'setup did not finish. try again.');
export const pairingFailureText = (e: unknown) => mapText(PAIRING_TEXTS, e, 'pairing did not finish. try again.');

export const NOTHING_DELETED = 'the relay could not be reached, so nothing was deleted. try again when this phone is online.';

/**
 * Deleting the account fails either before the relay deleted it (no account, the relay refused or
 * was not reached) or after, while this device forgets its sync state. Only the first kind may
 * say that nothing was deleted.
 */
export function deleteAccountFailure(e: unknown): { deleted: boolean; note: string } {
  const text = errorText(e);
  if (text.includes('endpoint_disabled'))
    return { deleted: false, note: 'this relay does not allow deleting accounts, so nothing was deleted.' };
  if (['delete failed', 'device not configured', 'relay_url not set', 'not enrolled'].some((n) => text.includes(n)))
    return { deleted: false, note: NOTHING_DELETED };
  return {
    deleted: true,
    note: 'the account was deleted, but this phone could not forget it. disconnect this phone to finish.',
  };
}

/** A typed phrase: lower case, trimmed, single spaces; null unless it has exactly 24 words. */
export function normalisePhrase(typed: string): string | null {
  const words = typed.toLowerCase().trim().split(/\s+/).filter(Boolean);
  return words.length === 24 ? words.join(' ') : null;
}

const bare = (u: string | null | undefined) => (u ?? '').trim().replace(/\/+$/, '');
export const sameRelay = (a: string | null | undefined, b: string | null | undefined) => bare(a) !== '' && bare(a) === bare(b);
export const withoutScheme = (u: string) => u.replace(/^https?:\/\//, '');
export const relayUrlValid = (u: string) => /^https?:\/\//.test(u);

/** The last-seen text of a device row. */
export function lastSeenText(seenAtMs: number | null | undefined, now: Date = new Date()): string {
  if (seenAtMs == null) return 'never seen';
  const day = (d: Date) => Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86_400_000);
  const n = Math.round(day(now) - day(new Date(seenAtMs)));
  if (n <= 0) return 'seen today';
  if (n === 1) return 'seen yesterday';
  return `seen ${n} days ago`;
}

/** The hosted relay's address, a build setting (VITE_HOSTED_RELAY_URL). */
export const HOSTED_RELAY: string =
  ((import.meta as { env?: Record<string, string | undefined> }).env?.VITE_HOSTED_RELAY_URL ?? '').trim() || 'https://relay.velbrin.app';
