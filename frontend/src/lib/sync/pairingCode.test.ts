import { describe, expect, it } from 'vitest';
import {
  buildPairingCode,
  pairingCodeFromWords,
  pairingInfo,
  pairingWords,
  pairingWordsOfCode,
  parsePairingInfo,
  readPairingWords,
  secretToHex,
  wordsToToken,
} from './pairingCode';

const UID = '3F2A9C1E-0B4D-4E5F-8A6B-7C8D9E0F1A2B';
const TOKEN = '9b1c2d3e-4f50-4a6b-8c7d-0e1f2a3b4c5d';
const RELAY_T = 'http://127.0.0.1:8787';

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

describe('pairing words with the pair secret', () => {
  // 32 bytes that use every base64 edge: zeros, 0xff, '+' and '/'.
  const bytes = Uint8Array.from({ length: 32 }, (_, i) => [0, 255, 0xfb, 0xef, 0x3e, 0x3f][i % 6] ^ (i > 29 ? i : 0));
  const SEC = btoa(String.fromCharCode(...bytes));
  const HEXSEC = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  const CODE = JSON.stringify({ relay: 'http://127.0.0.1:8787', uid: UID, tok: TOKEN, sec: SEC });
  const words = pairingWordsOfCode(CODE);
  const groups = words.split(' ');

  it('shows the token groups, then the secret as hex in eight groups of eight, and reads back to the same code', () => {
    expect(SEC).toMatch(/[+/].*=$/);
    expect(groups.slice(0, 5).join('-')).toBe(TOKEN);
    expect(groups.slice(5)).toEqual(HEXSEC.match(/.{8}/g));
    expect(buildPairingCode('http://127.0.0.1:8787', UID, words)).toBe(CODE);
  });

  it.each([
    ['capitals', words.toUpperCase()],
    ['doubled blanks, tabs and new lines', `  ${groups.join('  \t ')}\n`],
    ['hyphens as in the token', groups.join('-')],
    ['hyphens and blanks mixed', `${TOKEN} - ${groups.slice(5).join(' -- ')}`],
  ])('typed with %s, the words give the token and the secret', (_name, typed) =>
    expect(readPairingWords(typed)).toEqual({ ok: true, tok: TOKEN, sec: SEC }),
  );

  it('words that hold only the token give a code without a secret', () => {
    expect(readPairingWords(pairingWords(TOKEN).toUpperCase())).toEqual({ ok: true, tok: TOKEN });
    expect(pairingCodeFromWords(' http://r.test ', UID, pairingWords(TOKEN))).toEqual({
      ok: true,
      code: JSON.stringify({ relay: 'http://r.test', uid: UID, tok: TOKEN }),
    });
    expect(pairingWordsOfCode(JSON.stringify({ tok: TOKEN }))).toBe(pairingWords(TOKEN));
    expect(pairingWordsOfCode(JSON.stringify({ tok: TOKEN, sec: 'c2hvcnQ=' }))).toBe(pairingWords(TOKEN));
  });

  const swap = (i: number, g: string) => groups.map((x, j) => (j === i ? g : x)).join(' ');
  it.each([
    ['nothing', '  - ', 'type the pairing words shown on the other device.'],
    ['a short token group', swap(1, '4f5'), 'group 2 of the pairing words has 3 characters; it should have 4.'],
    ['a short secret group', swap(9, groups[9].slice(1)), 'group 10 of the pairing words has 7 characters; it should have 8.'],
    ['two groups run together', groups.slice(0, 5).join(' ') + ' ' + groups[5] + groups[6], 'group 6 of the pairing words has 16 characters; it should have 8.'],
    ['a letter outside hex', swap(12, 'zzzzzzzz'), 'group 13 of the pairing words holds a character other than 0-9 and a-f.'],
    ['ordinary words', 'ember tide warm pine', 'group 1 of the pairing words holds a character other than 0-9 and a-f.'],
    ['a missing secret group', groups.slice(0, 12).join(' '), 'the pairing words have 12 groups; the other device shows 13.'],
    ['a group too many', words + ' 00000000', 'the pairing words have 14 groups; the other device shows 13.'],
  ])('refuses %s with a text saying what is wrong', (_name, typed, error) => {
    expect(readPairingWords(typed)).toEqual({ ok: false, error });
    expect(pairingCodeFromWords(RELAY_T, UID, typed)).toEqual({ ok: false, error });
  });

  it('takes only a 32-byte padded secret to hex', () => {
    expect(secretToHex(SEC)).toBe(HEXSEC);
    for (const bad of ['', SEC.slice(0, -1), SEC.replace('=', 'A'), 'c2hvcnQ=', SEC.slice(0, 40) + '!!!=']) expect(secretToHex(bad)).toBeNull();
  });

  it('finds the words in the copied info and in loose text, ahead of the user id', () => {
    expect(parsePairingInfo(pairingInfo(RELAY_T, UID, words))).toEqual({ relay: RELAY_T, userId: UID, phrase: words });
    const loose = `${RELAY_T}\n${groups.join('-').toUpperCase()}\n${UID}`;
    expect(parsePairingInfo(loose)).toEqual({ relay: RELAY_T, userId: UID, phrase: words });
    expect(parsePairingInfo(`${UID}\n${pairingWords(TOKEN)}`)).toEqual({ relay: '', userId: UID, phrase: pairingWords(TOKEN) });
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
