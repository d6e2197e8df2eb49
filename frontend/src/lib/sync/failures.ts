// What the sync panel says for the failure texts of the sync and pairing commands. The native side
// answers lower-case texts; the panel tells them apart only by what they contain.
type Rule = [needles: string[], message: string];

function mapBy(rules: Rule[], text: string): string {
  for (const [needles, message] of rules) if (needles.some((n) => text.includes(n))) return message;
  return text;
}

export const connectFailure = (text: string) =>
  mapBy(
    [
      [['pubkey_mismatch'], 'a different account owns this relay. check the phrase or relay url.'],
      [['user_not_found'], 'no account matches this phrase. check the words, or set up a new account instead.'],
    ],
    text,
  );

export const joinFailure = (text: string) =>
  mapBy(
    [
      [
        ['pair_token_consumed', 'ephemeral_pub already deposited'],
        'this pair code was already used. on the existing device, hit "add device" again to get a fresh code.',
      ],
      [
        ['pair_token_unknown', 'expired'],
        'this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.',
      ],
      // Typed words carry no pair secret; only the QR image does.
      [['carries no pair secret'], 'this pair code needs its qr image. scan the qr shown on the existing device.'],
    ],
    text,
  );

export const completeFailure = (text: string) =>
  mapBy(
    [
      [['no wrapped bundle deposited', 'wrapped bundle never deposited', 'pair_token_state_invalid'], 'the other device did not finish. start over with a fresh code.'],
      [['timed out', 'timeout'], 'timed out. make sure the other device still has the pair screen open, then try a fresh code.'],
    ],
    text,
  );

export const WAIT_TIMED_OUT = 'timed out waiting for the other device. start over with a fresh code.';

// Texts no further attempt can change: the device is not (or no longer) on an account, a lock is
// poisoned, the session is gone, the answer was refused. The wait loop stops on them and shows them.
const FINAL = [
  'not enrolled',
  'not configured',
  'relay url not set',
  'relay_url not set',
  'relay url must',
  'relay url has no host',
  'user keys missing',
  'poisoned lock',
  'not a uuid',
  'user_id parse',
  'ephemeral key refused',
  'expired',
  'pair_token_consumed',
  'pair_token_unknown',
  'revoked',
];

/**
 * True when a failed wait for the other device's key is worth another call. The command's own
 * "timed out" answer (nobody joined yet) and network trouble are; a text that names a final
 * condition is not, even when it came inside a timed-out answer.
 */
export function waitIsRetryable(text: string): boolean {
  return !FINAL.some((n) => text.includes(n));
}
