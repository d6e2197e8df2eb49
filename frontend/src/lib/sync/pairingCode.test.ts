import { describe, expect, it } from 'vitest';
import { buildPairingCode, pairingInfo, pairingWords, parsePairingInfo, wordsToToken } from './pairingCode';

const UID = '3F2A9C1E-0B4D-4E5F-8A6B-7C8D9E0F1A2B';
const TOKEN = '9b1c2d3e-4f50-4a6b-8c7d-0e1f2a3b4c5d';

describe('pairing words', () => {
  it.each([
    ['ember tide warm pine', 'ember-tide-warm-pine'],
    ['  Ember   TIDE-warm\tpine ', 'ember-tide-warm-pine'],
    ['ember--tide - warm pine', 'ember-tide-warm-pine'],
    [pairingWords(TOKEN), TOKEN],
  ])('%j gives the token %s', (typed, token) => expect(wordsToToken(typed)).toBe(token));

  it('builds the code from typed fields with the keys in order and no secret', () => {
    expect(buildPairingCode(' http://127.0.0.1:8787 ', ` ${UID} `, 'Ember Tide')).toBe(
      `{"relay":"http://127.0.0.1:8787","uid":"${UID}","tok":"ember-tide"}`,
    );
  });
});

describe('parsePairingInfo', () => {
  const relay = 'https://relay.example.com:8443/v1';
  it.each<[string, string, { relay: string; userId: string; phrase: string }]>([
    ['the copied three lines', pairingInfo(relay, UID, 'one two'), { relay, userId: UID, phrase: 'one two' }],
    ['empty text', '', { relay: '', userId: '', phrase: '' }],
    [
      'loose text with an address, a UUID and six words',
      `${relay}\n${UID.toLowerCase()}\n  ember tide warm pine  salt moss\n`,
      { relay, userId: UID.toLowerCase(), phrase: 'ember tide warm pine salt moss' },
    ],
    ['a short uid after "=" and a second relay line ignored', 'uid = abc\nrelay: http://a.test\nrelay: http://b.test', { relay: 'http://a.test', userId: 'abc', phrase: '' }],
    ['"user  id" with blanks and carriage returns', 'User  Id: u-1\r\nPHRASE = x y\r\n', { relay: '', userId: 'u-1', phrase: 'x y' }],
    ['an empty phrase line is left as text', 'phrase:\nhttps://r.test', { relay: 'https://r.test', userId: '', phrase: '' }],
    [
      '64 hex digits before a word run',
      `${'0a'.repeat(32)} and then some more words here too`,
      { relay: '', userId: '', phrase: '0a'.repeat(32) },
    ],
    // A long token inside an address or the token itself is not a user id: only UUID text is.
    [
      'no UUID: long tokens are not taken as the user id',
      'https://relay-with-a-very-long-hostname.example.com tok_ABCDEFGHIJKLMNOPQRST',
      { relay: 'https://relay-with-a-very-long-hostname.example.com', userId: '', phrase: '' },
    ],
  ])('%s', (_name, text, want) => expect(parsePairingInfo(text)).toEqual(want));
});
