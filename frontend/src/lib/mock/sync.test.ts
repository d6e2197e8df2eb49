import { describe, expect, it } from 'vitest';
import { syncCommands } from './sync';

const PHRASE =
  'abandon ability able about above absent absorb abstract absurd abuse access accident account accuse achieve acid acoustic acquire across act action actor actress actual';

function mock() {
  const h = syncCommands(() => 1_000);
  return (name: string, a: Record<string, unknown> = {}) => h[name](a) as any;
}

describe('mock sync commands', () => {
  it.each([
    ['ftp://r.test', 'relay url must start with https://'],
    ['https://', 'relay url has no host'],
    ['http://relay.test', 'relay url must use https:// (plain http:// is allowed only for localhost)'],
  ])('refuses the relay %s as the native side does', (relayUrl, text) => {
    expect(() => mock()('sync_init', { phrase: PHRASE, relayUrl, deviceLabel: 'd' })).toThrow(text);
  });

  it('pairs two devices through one mock: the same six digits on both sides, the code passed unchanged', () => {
    const a = mock();
    expect(() => a('pair_existing_start', { ttlSeconds: 900 })).toThrow('device not configured');
    a('sync_init', { phrase: PHRASE, relayUrl: 'http://127.0.0.1:8787', deviceLabel: 'desk' });
    const start = a('pair_existing_start', { ttlSeconds: 900 });
    expect(Object.keys(JSON.parse(start.qr_payload))).toEqual(['relay', 'uid', 'tok', 'sec']);
    const typed = JSON.stringify({ ...JSON.parse(start.qr_payload), sec: undefined });
    expect(() => a('pair_new_join', { qrPayload: typed })).toThrow('pairing code carries no pair secret');
    const joined = a('pair_new_join', { qrPayload: start.qr_payload });
    const fetched = a('pair_existing_fetch_sas', { pairToken: start.pair_token, attempts: 5 });
    expect(fetched.sas).toMatch(/^\d{6}$/);
    expect(joined.sas).toBe(fetched.sas);
    expect(() => a('pair_new_complete', { qrPayload: start.qr_payload, deviceLabel: 'x', pollAttempts: 120 })).toThrow(
      'wrapped bundle never deposited',
    );
    a('pair_existing_confirm', { pairToken: start.pair_token, ephemeralPubB64: fetched.ephemeral_pub_b64, newDeviceLabel: 'phone' });
    expect(a('sync_list_devices').map((d: { label: string }) => d.label)).toEqual(['desk', 'phone']);
    expect(a('__sync_mock').codesReceived).toEqual([typed, start.qr_payload, start.qr_payload]);
  });

  it('a joining code with another secret is refused by the existing side, and a malformed secret by the joining side', () => {
    const a = mock();
    a('sync_init', { phrase: PHRASE, relayUrl: 'http://127.0.0.1:8787', deviceLabel: 'desk' });
    const start = a('pair_existing_start', { ttlSeconds: 900 });
    const code = JSON.parse(start.qr_payload);
    for (const [sec, text] of [
      ['c2hvcnQ=', 'pair secret is 5 bytes, expected 32'],
      ['not base64!', 'pair secret not base64'],
    ])
      expect(() => a('pair_new_join', { qrPayload: JSON.stringify({ ...code, sec }) })).toThrow(text);
    const other = btoa('x'.repeat(32));
    a('pair_new_join', { qrPayload: JSON.stringify({ ...code, sec: other }) });
    expect(() => a('pair_existing_fetch_sas', { pairToken: start.pair_token, attempts: 5 })).toThrow(
      'ephemeral key refused: its pairing proof does not verify',
    );
  });

  it('recovers only a known phrase and refuses a phrase of the wrong length', () => {
    const m = mock();
    const args = { relayUrl: 'https://r.test', deviceLabel: 'd' };
    expect(() => m('sync_recover', { phrase: PHRASE, ...args })).toThrow('user_not_found');
    expect(() => m('sync_init', { phrase: 'abandon ability', ...args })).toThrow('invalid bip39 phrase');
    m('__sync_mock', { accounts: [PHRASE] });
    expect(m('sync_recover', { phrase: PHRASE.toUpperCase(), ...args }).user_id).toMatch(/-/);
    expect(m('sync_reveal_phrase')).toBe(PHRASE);
  });
});
