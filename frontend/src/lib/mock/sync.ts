// Mock bodies of the sync, pairing and operation-log commands. They answer as the native bodies
// do: the same records, the same argument checks and the same failure texts, against an
// in-memory account. A plain browser starts on no account.
//
// Both sides of a pairing run in this one mock: a code handed out by `pair_existing_start` can be
// joined here, and its comparison code is the same on both sides. Checks steer the other device
// through the pseudo-command `__sync_mock` (see `MockSyncKnobs`); failures are injected as for
// every command, through `window.__mockFail`.
import type { DeviceView, OpLogStats, SyncErrorEntry, SyncStatus } from '../commands/types';
import { emitMockNative } from '../commands/events';
import { str, uuid, type Handlers } from './store';

/** What a check may set through `__sync_mock` (every field optional, merged in). */
export interface MockSyncKnobs {
  status?: Partial<SyncStatus>;
  devices?: DeviceView[];
  /** The phrase this device holds (null: paired from another device). */
  phrase?: string | null;
  /** The `mode` of the relay's health answer; null answers without one. */
  healthMode?: string | null;
  /** Phrases the relay knows an account for. */
  accounts?: string[];
  /** The other device uploads its key at this fetch call (1: the first); 0: never. */
  peerJoinsAtFetch?: number;
  /** Whether the other (existing) device deposits the keys for a joining device. */
  peerConfirms?: boolean;
  errors?: SyncErrorEntry[];
  /** What `op_log_stats` answers (merged into an empty log). */
  stats?: Partial<OpLogStats>;
  /** A native event sent after the answer, as the worker sends one after a tick. */
  emit?: string;
}

const WORDS =
  'abandon ability able about above absent absorb abstract absurd abuse access accident account accuse achieve acid acoustic acquire across act action actor actress actual'.split(
    ' ',
  );
const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function validateRelayUrl(url: string): void {
  const u = url.trim();
  if (u.startsWith('https://')) {
    if (u.length === 'https://'.length) throw 'relay url has no host';
    return;
  }
  if (u.startsWith('http://')) {
    const host = u.slice(7).split(/[/?#]/)[0].replace(/:\d+$/, '');
    if (!['localhost', '127.0.0.1', '[::1]'].includes(host))
      throw 'relay url must use https:// (plain http:// is allowed only for localhost)';
    return;
  }
  throw 'relay url must start with https://';
}

function checkPhrase(phrase: string): string {
  const words = phrase.trim().toLowerCase().split(/\s+/);
  if (words.length !== 24 || words.some((w) => !WORDS.includes(w)))
    throw 'invalid bip39 phrase: invalid number of words or unknown word';
  return words.join(' ');
}

/** A six-digit comparison code that both sides of one mock derive from the token. */
function sasOf(token: string): string {
  let h = 2166136261;
  for (const c of token) h = Math.imul(h ^ c.charCodeAt(0), 16777619) >>> 0;
  return String(h % 1_000_000).padStart(6, '0');
}

function randomB64(n: number): string {
  const b = new Uint8Array(n);
  globalThis.crypto.getRandomValues(b);
  return btoa(String.fromCharCode(...b));
}

/** The pair secret must be 32 bytes of strict, padded base64, as the native side reads it. */
function checkPairSecret(sec: string): void {
  let bytes: string;
  try {
    if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(sec)) throw new Error();
    bytes = atob(sec);
  } catch {
    throw 'pair secret not base64: invalid character or padding';
  }
  if (bytes.length !== 32) throw `pair secret is ${bytes.length} bytes, expected 32`;
}

interface PairCode {
  relay: string;
  uid: string;
  tok: string;
  sec?: string;
}

function readCode(text: string): PairCode {
  let code: PairCode;
  try {
    code = JSON.parse(text.trim());
  } catch (e) {
    throw 'qr payload not JSON: ' + String((e as Error).message ?? e);
  }
  if (!code || typeof code.relay !== 'string' || typeof code.uid !== 'string' || typeof code.tok !== 'string')
    throw 'qr payload not JSON: missing field';
  validateRelayUrl(code.relay);
  if (!UUID_RE.test(code.tok)) throw 'pair token not a uuid: invalid length';
  return code;
}

export function syncCommands(now: () => number = () => Date.now()): Handlers {
  const fresh = (): SyncStatus => ({
    relay_url: null,
    user_id: null,
    device_id: null,
    enabled: false,
    configured: false,
    last_seen_user_seq: 0,
    last_sync_at_ms: null,
    last_error: null,
    keys_at_rest_unprotected: false,
    revoked: false,
    parked_count: 0,
    parked_reason: null,
  });
  let status = fresh();
  let devices: DeviceView[] = [];
  let phrase: string | null = null;
  let healthMode: string | null = 'multi_user';
  const accounts = new Set<string>();
  let peerJoinsAtFetch = 1;
  let peerConfirms = true;
  let errors: SyncErrorEntry[] = [];
  let stats: OpLogStats = {
    total: 0,
    by_kind: [],
    backfill_complete: true,
    hlc_physical_ms: null,
    hlc_logical: null,
    local_only: 0,
    pending_upload: 0,
    failed: 0,
  };
  // Existing side: token -> {secret, fetch calls, ephemeral key once the other device uploaded}.
  // `joinedSec` is the secret the joining side's code carried: its proof verifies only when it is `sec`.
  const started = new Map<string, { sec: string; fetches: number; pub: string | null; confirmed: boolean; joinedSec?: string }>();
  // Joining side: tokens joined, with the secret the code carried.
  const joined = new Map<string, string>();
  /** The pairing codes this mock received, for checks that the code travelled unchanged. */
  const codesReceived: string[] = [];
  /** The pairing codes `pair_existing_start` handed out, for checks that typed words rebuild them. */
  const codesGiven: string[] = [];

  const device = (id: string, label: string | null): DeviceView => ({
    id,
    label,
    created_at: now(),
    revoked_at: null,
    device_kex_pub: randomB64(32),
    device_sign_pub: randomB64(32),
    last_seen_ms: now(),
  });

  function needDevice(user = true): void {
    if (!status.device_id) throw 'device not configured';
    if (!status.relay_url) throw 'relay_url not set';
    if (user && !status.user_id) throw 'not enrolled';
  }

  function enroll(a: Record<string, unknown>, mode: 'init' | 'recover' | 'self'): unknown {
    const words = checkPhrase(str(a.phrase));
    const relay = str(a.relayUrl).trim();
    validateRelayUrl(relay);
    if (mode === 'recover' && !accounts.has(words)) throw 'recover failed: user_not_found';
    if (mode === 'init' && accounts.has(words)) throw 'enroll failed: user_sign_pub_already_registered';
    accounts.add(words);
    const deviceId = uuid();
    status = { ...fresh(), configured: true, relay_url: relay, user_id: uuid(), device_id: deviceId };
    phrase = words;
    devices = [device(deviceId, str(a.deviceLabel))];
    return { user_id: status.user_id, device_id: deviceId };
  }

  return {
    __sync_mock: (a) => {
      const k = a as MockSyncKnobs;
      if (k.status) status = { ...status, ...k.status };
      if (k.devices) devices = k.devices;
      if (k.phrase !== undefined) phrase = k.phrase;
      if (k.healthMode !== undefined) healthMode = k.healthMode;
      if (k.accounts) for (const p of k.accounts) accounts.add(p);
      if (k.peerJoinsAtFetch !== undefined) peerJoinsAtFetch = k.peerJoinsAtFetch;
      if (k.peerConfirms !== undefined) peerConfirms = k.peerConfirms;
      if (k.errors) errors = k.errors;
      if (k.stats) stats = { ...stats, ...k.stats };
      const event = k.emit;
      if (event) setTimeout(() => emitMockNative(event), 0);
      return { status, devices, phrase, codesReceived, codesGiven };
    },
    sync_status: () => status,
    sync_generate_phrase: () => {
      const out: string[] = [];
      for (let i = 0; i < 24; i++) out.push(WORDS[Math.floor(Math.random() * WORDS.length)]);
      return out.join(' ');
    },
    sync_reveal_phrase: () => phrase,
    sync_relay_health: (a) => {
      const url = str(a.relayUrl).trim().replace(/\/+$/, '');
      validateRelayUrl(url);
      return healthMode == null ? { status: 'ok' } : { status: 'ok', mode: healthMode };
    },
    sync_init: (a) => enroll(a, 'init'),
    sync_recover: (a) => enroll(a, 'recover'),
    sync_self_enroll: (a) => enroll(a, 'self'),
    sync_set_enabled: (a) => {
      if (typeof a.enabled !== 'boolean') throw 'missing argument: enabled';
      status = { ...status, enabled: a.enabled };
      return null;
    },
    sync_pause: () => ((status = { ...status, enabled: false }), null),
    sync_resume: () => ((status = { ...status, enabled: true }), null),
    sync_force_pull: () => {
      needDevice();
      status = { ...status, last_sync_at_ms: now() };
      return status;
    },
    sync_flush_now: () => null,
    sync_list_devices: () => {
      needDevice();
      return devices;
    },
    sync_revoke_device: (a) => {
      needDevice();
      const id = str(a.targetDeviceId);
      const d = devices.find((x) => x.id === id);
      if (!d) throw 'revoke failed: relay error 404 not_found';
      d.revoked_at = now();
      if (id === status.device_id) status = { ...status, revoked: true };
      return null;
    },
    sync_reset: () => {
      status = fresh();
      devices = [];
      phrase = null;
      return null;
    },
    sync_delete_account: () => {
      needDevice();
      status = fresh();
      devices = [];
      return null;
    },
    sync_switch_relay: (a) => {
      const url = str(a.newUrl);
      validateRelayUrl(url);
      needDevice(false);
      status = { ...status, relay_url: url.trim() };
      return null;
    },
    sync_set_relay_url: (a) => {
      validateRelayUrl(str(a.url));
      status = { ...status, relay_url: str(a.url).trim() };
      return null;
    },
    sync_quota: () => {
      needDevice();
      return { used: 0, cap: null, tier: 'free' };
    },
    sync_account_email_status: () => {
      needDevice();
      return { email: null, verified: false };
    },
    sync_set_account_email: (a) => {
      needDevice();
      if (!str(a.email).includes('@')) throw 'bad_email';
      if (str(a.password).length < 8) throw 'bad_password';
      return null;
    },
    sync_error_history: (a) => {
      const n = Number(a.limit ?? 50);
      return errors.slice(0, Number.isFinite(n) && n > 0 ? n : 50);
    },
    sync_replay_failed: () => 0,
    sync_force_reupload: () => {
      // The park marks are lifted: the rows go with the next pass.
      status = { ...status, parked_count: 0, parked_reason: null, last_seen_user_seq: 0 };
      return null;
    },
    op_log_stats: () => stats,

    pair_existing_start: (a) => {
      if (typeof a.ttlSeconds !== 'number') throw 'missing argument: ttlSeconds';
      if (!status.device_id) throw 'device not configured';
      if (!status.relay_url) throw 'relay url not set';
      if (!status.user_id) throw 'device not enrolled';
      const tok = uuid();
      const sec = randomB64(32);
      started.set(tok, { sec, fetches: 0, pub: null, confirmed: false });
      const qr = JSON.stringify({ relay: status.relay_url, uid: status.user_id, tok, sec });
      codesGiven.push(qr);
      return { qr_payload: qr, pair_token: tok, expires_at: now() + a.ttlSeconds * 1000 };
    },
    pair_existing_fetch_sas: (a) => {
      needDevice();
      const tok = str(a.pairToken);
      const s = started.get(tok);
      if (!s) throw 'pair_ephemeral timed out: relay error 404 pair_token_unknown';
      s.fetches++;
      if (!s.pub && peerJoinsAtFetch > 0 && s.fetches >= peerJoinsAtFetch) s.pub = randomB64(32);
      if (!s.pub) throw 'pair_ephemeral timed out: relay error 404 pair_not_ready';
      if (s.joinedSec !== undefined && s.joinedSec !== s.sec) throw 'ephemeral key refused: its pairing proof does not verify';
      return { sas: sasOf(tok), ephemeral_pub_b64: s.pub };
    },
    pair_existing_confirm: (a) => {
      const tok = str(a.pairToken);
      const s = started.get(tok);
      if (!s || !s.pub || s.pub !== str(a.ephemeralPubB64))
        throw 'ephemeral key refused: its pairing proof was not verified on this device';
      s.confirmed = true;
      devices = [...devices, device(uuid(), str(a.newDeviceLabel))];
      return null;
    },
    pair_new_join: (a) => {
      const text = str(a.qrPayload);
      codesReceived.push(text);
      const code = readCode(text);
      if (!UUID_RE.test(code.uid)) throw 'user_id not a uuid: invalid length';
      if (!code.sec) throw 'pairing code carries no pair secret';
      checkPairSecret(code.sec);
      joined.set(code.tok, code.sec);
      const s = started.get(code.tok);
      if (s) {
        s.pub ??= randomB64(32);
        s.joinedSec = code.sec;
      }
      return { sas: sasOf(code.tok), user_id: code.uid, relay_url: code.relay };
    },
    pair_new_complete: (a) => {
      const text = str(a.qrPayload);
      codesReceived.push(text);
      const code = readCode(text);
      if (!joined.has(code.tok)) throw 'no pairing session for this token (did join run?)';
      const s = started.get(code.tok);
      if (!(s ? s.confirmed : peerConfirms)) throw 'wrapped bundle never deposited: still pending';
      joined.delete(code.tok);
      const deviceId = uuid();
      status = { ...fresh(), configured: true, relay_url: code.relay, user_id: code.uid, device_id: deviceId };
      phrase = null;
      devices = [device(uuid(), 'laptop'), device(deviceId, str(a.deviceLabel))];
      return { user_id: code.uid, device_id: deviceId };
    },
  };
}
