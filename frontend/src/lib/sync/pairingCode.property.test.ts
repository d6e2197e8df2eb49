// The pairing words and the pairing info on generated input: words shown for a code read back
// as its token and secret however a person types them, any typed text is answered (read or
// refused with a reason, never thrown at), and the info the existing side copies is read back
// into the same three fields, also from within other text.
import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { params } from '../paste/pasteArbitraries';
import {
  buildPairingCode,
  pairingCodeFromWords,
  pairingInfo,
  pairingWordsOfCode,
  parsePairingInfo,
  readPairingWords,
  secretToHex,
} from './pairingCode';

const hex = (n: number) => fc.stringMatching(new RegExp(`^[0-9a-f]{${n}}$`));
const token = fc.tuple(hex(8), hex(4), hex(4), hex(4), hex(12)).map((g) => g.join('-'));
const secret = fc.uint8Array({ minLength: 32, maxLength: 32 }).map((b) => btoa(String.fromCharCode(...b)));
const relay = fc.tuple(fc.constantFrom('https', 'http'), fc.domain(), fc.option(fc.integer({ min: 1, max: 65535 }), { nil: undefined }))
  .map(([s, d, p]) => `${s}://${d}${p ? `:${p}` : ''}`);
const uuid = fc.uuid();

/** The words as a person might type them: other case, other separators, blanks around. */
const retyped = (words: string) =>
  fc
    .tuple(fc.boolean(), fc.array(fc.constantFrom(' ', '-', '  ', '\t', ' - '), { minLength: 1, maxLength: 13 }), fc.constantFrom('', ' ', '\n'))
    .map(([upper, seps, pad]) => {
      const groups = words.split(' ');
      const typed = groups.map((g, i) => (i === 0 ? '' : seps[i % seps.length]) + g).join('');
      return pad + (upper ? typed.toUpperCase() : typed) + pad;
    });

describe('pairing words and info, generated', () => {
  it("read back the code's token and secret, however they are typed", () => {
    fc.assert(
      fc.property(
        token.chain((tok) => secret.chain((sec) => {
          const words = pairingWordsOfCode(JSON.stringify({ relay: 'https://r', uid: 'u', tok, sec }));
          return retyped(words).map((typed) => ({ tok, sec, words, typed }));
        })),
        ({ tok, sec, words, typed }) => {
          expect(words.split(' ')).toHaveLength(13);
          expect(readPairingWords(typed)).toEqual({ ok: true, tok, sec });
          const code = JSON.parse(buildPairingCode(' https://r ', 'u ', typed));
          expect(code).toEqual({ relay: 'https://r', uid: 'u', tok, sec });
          expect(secretToHex(sec)).toBe(words.split(' ').slice(5).join(''));
        },
      ),
      params,
    );
  });

  it('answer any typed text: a token (and secret) of the right shape, or a reason', () => {
    const typed = fc.oneof(
      fc.string({ maxLength: 80 }),
      fc.array(fc.oneof(hex(8), hex(4), hex(12), fc.string({ maxLength: 9 })), { maxLength: 15 }).map((g) => g.join(' ')),
    );
    fc.assert(
      fc.property(typed, (words) => {
        const read = readPairingWords(words);
        const built = pairingCodeFromWords('https://r', 'u', words);
        if (!read.ok) {
          expect(read.error).toMatch(/\.$/);
          expect(built).toEqual(read);
          return;
        }
        expect(read.tok).toMatch(/^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$/);
        if (read.sec !== undefined) expect(secretToHex(read.sec)).not.toBeNull();
        expect(built.ok && JSON.parse(built.code).tok).toBe(read.tok);
      }),
      params,
    );
  });

  it('read the copied info back into its fields, also among other lines', () => {
    const around = fc.array(fc.constantFrom('', 'hello', 'pair with me', 'see below:', '-----'), { maxLength: 3 });
    fc.assert(
      fc.property(relay, uuid, token, secret, around, around, (r, uid, tok, sec, before, after) => {
        const words = pairingWordsOfCode(JSON.stringify({ relay: r, uid, tok, sec }));
        const info = pairingInfo(r, uid, words);
        expect(parsePairingInfo(info)).toEqual({ relay: r, userId: uid, phrase: words });
        const pasted = [...before, info, ...after].join('\n');
        expect(parsePairingInfo(pasted)).toEqual({ relay: r, userId: uid, phrase: words });
        // unlabelled: the address, the id and the words on lines of their own, in any order
        const loose = [r, uid, words].join('\n');
        expect(parsePairingInfo(loose)).toEqual({ relay: r, userId: uid, phrase: words });
      }),
      params,
    );
  });

  it('read any text into three fields taken from it', () => {
    fc.assert(
      fc.property(fc.string({ maxLength: 200 }), (text) => {
        const f = parsePairingInfo(text);
        for (const v of [f.relay, f.userId]) expect(v === '' || text.includes(v), text).toBe(true);
        expect(typeof f.phrase).toBe('string');
      }),
      params,
    );
  });
});
