import { describe, expect, it } from 'vitest';
import { completeFailure, connectFailure, joinFailure, waitIsRetryable } from './failures';

describe('failure texts', () => {
  it.each([
    [connectFailure, 'enroll failed: pubkey_mismatch', 'a different account owns this relay. check the phrase or relay url.'],
    [connectFailure, 'recover failed: user_not_found', 'no account matches this phrase. check the words, or set up a new account instead.'],
    [connectFailure, 'relay returned 502 Bad Gateway', 'relay returned 502 Bad Gateway'],
    [joinFailure, 'upload failed: 409 pair_token_consumed', 'this pair code was already used. on the existing device, hit "add device" again to get a fresh code.'],
    [joinFailure, '410 expired', 'this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.'],
    [joinFailure, 'pairing code carries no pair secret', 'this pair code needs its qr image. scan the qr shown on the existing device.'],
    [completeFailure, 'wrapped bundle never deposited: still pending', 'the other device did not finish. start over with a fresh code.'],
    [completeFailure, 'pair_status never ready: timed out', 'timed out. make sure the other device still has the pair screen open, then try a fresh code.'],
    [completeFailure, 'poisoned lock: another task failed inside', 'poisoned lock: another task failed inside'],
  ])('%#: %s', (map, text, shown) => expect(map(text)).toBe(shown));

  it.each([
    ['pair_ephemeral timed out: relay error 404 pair_not_ready', true],
    ["can't reach http://127.0.0.1:9: connection refused", true],
    ['relay returned 503 Service Unavailable', true],
    ['device not enrolled', false],
    ['poisoned lock: another task failed inside', false],
    ['pair_ephemeral timed out: relay error 410 expired', false],
    ['ephemeral key refused: its pairing proof does not verify', false],
  ])('the wait retries after %j: %s', (text, again) => expect(waitIsRetryable(text)).toBe(again));
});
