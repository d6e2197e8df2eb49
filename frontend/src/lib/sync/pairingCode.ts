// The pairing code as the front end sees it, the pairing words a person types, the pairing info
// that travels by copy and paste, and the QR image of the code.
//
// A code received from the native side (`qr_payload`) or read by the camera is passed on
// unchanged: it may carry a secret meant only for the QR image, so nothing here takes it apart,
// shows it as text or logs it.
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

/** A pairing code built from typed fields, keys in the order relay, uid, tok. */
export function buildPairingCode(relay: string, userId: string, words: string): string {
  return JSON.stringify({ relay: relay.trim(), uid: userId.trim(), tok: wordsToToken(words) });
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

function removeFirst(text: string, part: string): string {
  const i = part ? text.indexOf(part) : -1;
  return i < 0 ? text : text.slice(0, i) + text.slice(i + part.length);
}

/**
 * Reads relay address, user id and pairing words out of pasted text: labelled lines first, then
 * the first web address, the first UUID and the first run of words (or 64 hex digits). A user id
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
  if (out.userId) rest = removeFirst(rest, out.userId);
  else {
    out.userId = UUID.exec(rest)?.[0] ?? '';
    rest = removeFirst(rest, out.userId);
  }
  if (!out.phrase) {
    const w = WORD_RUN.exec(rest);
    const h = HEX_RUN.exec(rest);
    if (w && (!h || w.index <= h.index)) out.phrase = w[0].trim().replace(/\s+/g, ' ');
    else if (h) out.phrase = h[0];
  }
  return out;
}
