// The pairing code as the front end sees it, the pairing words a person types, the pairing info
// that travels by copy and paste, and the QR image of the code.
//
// A code received from the native side (`qr_payload`) or read by the camera is passed on
// unchanged. The pairing words are the code's pair token followed by its pair secret as hex, so
// they, the pairing info and a code built from them are secrets: nothing here logs them.
import QRCode from 'qrcode';

/** The pair token as people read it: every "-" becomes a space. */
export function pairingWords(token: string): string {
  return token.replaceAll('-', ' ');
}

/** Typed pairing words back to a pair token: lower case, split on blanks or hyphens, joined by "-". */
export function wordsToToken(words: string): string {
  return words
    .toLowerCase()
    .trim()
    .split(/[\s-]+/)
    .filter((p) => p !== '')
    .join('-');
}

/** The lengths of the groups of the pairing words: the token's five, then the secret's eight. */
const TOKEN_GROUPS = [8, 4, 4, 4, 12];
const SECRET_GROUPS = 8;
const GROUP_COUNT = TOKEN_GROUPS.length + SECRET_GROUPS;
const HEX = /^[0-9a-f]+$/;
const PADDED_SECRET = /^[A-Za-z0-9+/]{43}=$/;

/** The 32-byte pair secret (padded base64) as 64 lower-case hex digits; null for anything else. */
export function secretToHex(sec: string): string | null {
  if (!PADDED_SECRET.test(sec)) return null;
  let bin: string;
  try {
    bin = atob(sec);
  } catch {
    return null;
  }
  if (bin.length !== 32) return null;
  let out = '';
  for (let i = 0; i < bin.length; i++) out += bin.charCodeAt(i).toString(16).padStart(2, '0');
  return out;
}

/** 64 hex digits back to the pair secret as padded base64. */
export function hexToSecret(hex: string): string {
  let bin = '';
  for (let i = 0; i < hex.length; i += 2) bin += String.fromCharCode(Number.parseInt(hex.slice(i, i + 2), 16));
  return btoa(bin);
}

/**
 * The pairing words of a code from `pair_existing_start`: the token's groups, then its secret as
 * hex in groups of eight. A code without a (well-formed) secret gives the token's groups alone.
 */
export function pairingWordsOfCode(code: string): string {
  let parsed: { tok?: unknown; sec?: unknown };
  try {
    parsed = JSON.parse(code) ?? {};
  } catch {
    return '';
  }
  const tok = typeof parsed.tok === 'string' ? parsed.tok : '';
  const hex = typeof parsed.sec === 'string' ? secretToHex(parsed.sec) : null;
  const groups = hex ? hex.match(/.{8}/g)! : [];
  return [pairingWords(tok), ...groups].filter((g) => g !== '').join(' ');
}

export type ReadWords = { ok: true; tok: string; sec?: string } | { ok: false; error: string };

/**
 * Typed pairing words to the token and the secret, with a text for what is wrong: the words are
 * read as `wordsToToken` does, the first five groups must have the token's shape and the eight
 * after them eight hex digits each. Five groups alone give a token without a secret.
 */
export function readPairingWords(words: string): ReadWords {
  const groups = wordsToToken(words).split('-').filter((g) => g !== '');
  if (groups.length === 0) return { ok: false, error: 'type the pairing words shown on the other device.' };
  for (let i = 0; i < Math.min(groups.length, GROUP_COUNT); i++) {
    const want = TOKEN_GROUPS[i] ?? 8;
    if (!HEX.test(groups[i]))
      return { ok: false, error: `group ${i + 1} of the pairing words holds a character other than 0-9 and a-f.` };
    if (groups[i].length !== want)
      return { ok: false, error: `group ${i + 1} of the pairing words has ${groups[i].length} characters; it should have ${want}.` };
  }
  if (groups.length !== TOKEN_GROUPS.length && groups.length !== GROUP_COUNT)
    return { ok: false, error: `the pairing words have ${groups.length} groups; the other device shows ${GROUP_COUNT}.` };
  const tok = groups.slice(0, TOKEN_GROUPS.length).join('-');
  if (groups.length === TOKEN_GROUPS.length) return { ok: true, tok };
  return { ok: true, tok, sec: hexToSecret(groups.slice(TOKEN_GROUPS.length).join('')) };
}

/** A pairing code built from typed fields, keys in the order relay, uid, tok (and sec when typed). */
export function buildPairingCode(relay: string, userId: string, words: string): string {
  const read = readPairingWords(words);
  const tok = read.ok ? read.tok : wordsToToken(words);
  const sec = read.ok ? read.sec : undefined;
  return JSON.stringify({ relay: relay.trim(), uid: userId.trim(), tok, ...(sec ? { sec } : {}) });
}

/** As `buildPairingCode`, but words that are not a token (and secret) give the text saying why. */
export function pairingCodeFromWords(relay: string, userId: string, words: string): { ok: true; code: string } | { ok: false; error: string } {
  const read = readPairingWords(words);
  if (!read.ok) return read;
  return { ok: true, code: buildPairingCode(relay, userId, words) };
}

/** The three lines the existing side copies for the joining side. */
export function pairingInfo(relay: string, userId: string, words: string): string {
  return [`relay: ${relay}`, `user id: ${userId}`, `phrase: ${words}`].join('\n');
}

/** The code as a PNG data URL: error correction M, a margin of one module, 280 pixels wide. */
export function drawPairingQr(code: string): Promise<string> {
  return QRCode.toDataURL(code, { errorCorrectionLevel: 'M', margin: 1, width: 280 });
}

export interface PairingFields {
  relay: string;
  userId: string;
  phrase: string;
}

const PHRASE_LINE = /^\s*phrase\s*[:=]\s*(\S.*)$/i;
const KEY_LINE = /^\s*(relay|user\s*id|uid)\s*[:=]\s*(\S.*)$/i;
const URL = /https?:\/\/\S+/;
const UUID = /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/i;
const WORD_RUN = /\b[a-z]{2,}(?:[ \t-]+[a-z]{2,}){5,}\b/;
const HEX_RUN = /\b[0-9a-f]{64}\b/i;
// Pairing words in loose text: the token's groups and the secret's, on one line.
const SEP = '[ \\t-]+';
const PAIR_WORDS = new RegExp(`\\b[0-9a-f]{8}(?:${SEP}[0-9a-f]{4}){3}${SEP}[0-9a-f]{12}(?:${SEP}[0-9a-f]{8}){8}\\b`, 'i');
const TOKEN_WORDS = /\b[0-9a-f]{8}(?:[ \t]+[0-9a-f]{4}){3}[ \t]+[0-9a-f]{12}\b/i;
const spaced = (words: string) => words.toLowerCase().split(/[\s-]+/).filter((g) => g !== '').join(' ');

function removeFirst(text: string, part: string): string {
  const i = part ? text.indexOf(part) : -1;
  return i < 0 ? text : text.slice(0, i) + text.slice(i + part.length);
}

/**
 * Reads relay address, user id and pairing words out of pasted text: labelled lines first, then
 * the first web address, pairing words (token and secret groups), the first UUID, and then token
 * groups alone or the first run of words (or 64 hex digits). A user id
 * is taken from a labelled line or as UUID text only, so no piece of an address or token is
 * mistaken for one.
 */
export function parsePairingInfo(text: string): PairingFields {
  const out: PairingFields = { relay: '', userId: '', phrase: '' };
  if (!text) return out;
  const kept: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    const p = PHRASE_LINE.exec(line);
    if (p) {
      const v = p[1].trim();
      if (!out.phrase && v) out.phrase = v;
      continue;
    }
    const k = KEY_LINE.exec(line);
    if (k) {
      const key = k[1].toLowerCase().replace(/\s+/g, '');
      const v = k[2].trim();
      if (v && key === 'relay' && !out.relay) out.relay = v;
      if (v && (key === 'userid' || key === 'uid') && !out.userId) out.userId = v;
      continue;
    }
    kept.push(line);
  }
  const working = kept.join('\n');
  if (!out.relay) out.relay = URL.exec(working)?.[0] ?? '';
  let rest = removeFirst(working, out.relay);
  // Pairing words come out before the user id is looked for: their first five groups, joined by
  // hyphens, are UUID text too.
  const pair = out.phrase ? null : PAIR_WORDS.exec(rest);
  if (pair) {
    out.phrase = spaced(pair[0]);
    rest = removeFirst(rest, pair[0]);
  }
  if (out.userId) rest = removeFirst(rest, out.userId);
  else {
    out.userId = UUID.exec(rest)?.[0] ?? '';
    rest = removeFirst(rest, out.userId);
  }
  const token = out.phrase ? null : TOKEN_WORDS.exec(rest);
  if (token) out.phrase = spaced(token[0]);
  if (!out.phrase) {
    const w = WORD_RUN.exec(rest);
    const h = HEX_RUN.exec(rest);
    if (w && (!h || w.index <= h.index)) out.phrase = w[0].trim().replace(/\s+/g, ' ');
    else if (h) out.phrase = h[0];
  }
  return out;
}
