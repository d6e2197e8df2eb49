/*
 * Pairs a new device with an account through a relay. The enrolled device runs start, fetch_sas
 * and confirm in that order in one process, linked by the PairSecrets instance; the joining device
 * runs join and then complete on the same PairingSessions. The pairing code carries a secret that
 * lets the joining device prove its ephemeral key. Both sides derive the same sas from token and
 * key for comparison, and confirm then seals the account keys to that key. The joining device
 * writes to its database only after the relay reports the pairing as ready.
 */
#include "sync/pairing_commands/pairing.h"

#include <thread>

#include "encoding/base64.h"
#include "logging/log.h"
#include "sync/commands/reset.h"
#include "sync/commands/worker_restart.h"
#include "sync/config/sync_config.h"
#include "sync/key_bundle.h"
#include "sync/keys.h"
#include "sync/primitives/random.h"
#include "sync/primitives/x25519.h"
#include "sync/rotation.h"
#include "sync/snapshot/snapshot.h"
#include "text/white_space.h"

namespace velbrin::sync::pairing_commands {

namespace {

using primitives::Key32;
using primitives::Uuid;

auto log() { return logging::logger("velbrin_lib::commands"); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A relay or transport text with every copy of the pair token blanked, for log lines and answers.
std::string without_token(std::string text, std::string_view token) {
  // An empty token would be found at every position, and the loop below would insert text without
  // end.
  if (token.empty()) return text;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) text.replace(at, token.size(), "<pair token>");
  return text;
}

// Wire errors go through here wherever a token exists. The callers also search the result for
// words and digits, so the blanking keeps a token that happens to contain 429 from being taken for
// a rate limit.
std::string wire_text(const wire::WireError& e, std::string_view token) {
  return without_token(wire::display_wire_error(e), token);
}

// The token is kept in two forms: code.tok is the text used for relay calls and as the session
// key, token holds the parsed bytes that go into the proof and the sas.
struct ParsedCode {
  wire::QrPayload code;
  Uuid token;
};

// Steps shared by join and complete: the trimmed code, its relay checked before any request, and
// its token read as a UUID.
Result<ParsedCode> read_code(std::string_view text) {
  auto code = wire::parse_qr_payload(text::trim(text));
  if (!code) return fail("qr payload not JSON: " + code.error().message);
  if (auto ok = config::validate_relay_url(code->relay); !ok) return fail(ok.error());
  auto tok = Uuid::parse(code->tok);
  if (!tok) return fail("pair token not a uuid: " + tok.error().message);
  return ParsedCode{std::move(*code), *tok};
}

// Compares the parsed ids in their printed form, so different spellings of one id are equal. A
// text that does not parse equals nothing, not even itself.
bool same_uuid(std::string_view a, std::string_view b) {
  auto x = Uuid::parse(a);
  auto y = Uuid::parse(b);
  return x && y && x->to_string() == y->to_string();
}

std::int64_t now_ms() { return keys::now_ms(); }

// What the enrolled device's commands read under the database lock.
struct Enrolled {
  std::optional<keys::DeviceKeys> device;
  std::optional<keys::UserKeys> user;
  std::vector<pairing::EpochSecret> epoch_secrets;
  std::string relay_url;
  std::string user_id;
};

// Start and fetch_sas pass false because their requests need only the device keys; confirm passes
// true, since it hands over the user keys and epoch secrets. Everything is moved or copied out, so
// the lock ends with this function and is not held during network calls.
Result<Enrolled> enrolment_checks(db::DbHandle& db, bool with_user_keys) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  Enrolled out;
  auto device = keys::load_device_keys(g->conn());
  if (!device) return fail(device.error());
  // The outer result reports a failed read, the inner optional a key that was never stored; both
  // must be tested before the double dereference.
  if (!*device) return fail("device not configured");
  out.device = std::move(**device);
  if (with_user_keys) {
    auto user = keys::load_user_keys(g->conn());
    if (!user) return fail(user.error());
    if (!*user) return fail("user keys missing");
    out.user = std::move(**user);
    auto held = rotation::held_epoch_secrets(g->conn());
    if (!held) return fail(held.error());
    out.epoch_secrets = std::move(*held);
  }
  auto cfg = config::load(g->conn());
  if (!cfg) return fail(cfg.error());
  if (!cfg->relay_url) return fail("relay url not set");
  if (!cfg->user_id) return fail("device not enrolled");
  out.relay_url = *cfg->relay_url;
  out.user_id = *cfg->user_id;
  return out;
}

Result<std::array<std::uint8_t, 32>> decode_ephemeral(std::string_view b64) {
  auto bytes = encoding::base64_decode_strict(b64);
  if (!bytes) return fail("ephemeral_pub not base64: " + bytes.error().message);
  // The size must be exact before the copy into the fixed array. A 31-byte key, for example, gives
  // "ephemeral_pub is 31 bytes, expected 32".
  if (bytes->size() != 32) return fail("ephemeral_pub is " + std::to_string(bytes->size()) + " bytes, expected 32");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Forgets the epoch secrets of the account this device leaves, so that the new account's secrets
// (which never replace a stored one) go in.
Result<void> forget_old_account_secrets(const db::Connection& conn) {
  // An underscore in LIKE matches any single character, so it is escaped to stand for itself. The
  // doubled backslashes are C++ escapes; the database sees epoch\_secret\_% and leaves a role such
  // as epochXsecretX1 alone.
  if (auto r = conn.execute("DELETE FROM sync_keys WHERE role LIKE 'epoch\\_secret\\_%' ESCAPE '\\'"); !r)
    return fail(r.error());
  if (auto r = conn.execute("DELETE FROM sync_keys WHERE role = ?", {std::string(keys::kRolePhrase)}); !r)
    return fail(r.error());
  return {};
}

}  // namespace

// The real, blocking wait. The polling functions take the wait as a parameter, so a caller can
// pass one that returns at once.
WaitFn sleeping_wait() {
  return [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

// Decides by the message text, as the callers hold no status code at this point. Either marker is
// enough.
std::uint32_t wait_after(std::string_view error_text) {
  if (contains(error_text, "429")) return kRateLimitedWaitMs;
  if (contains(error_text, "rate_limited")) return kRateLimitedWaitMs;
  return kWaitMs;
}

// ---- PairingSessions ----

Result<void> PairingSessions::put(const std::string& token, const Key32& secret) {
  // A second join with the same token replaces the secret of the first, so the stored one belongs
  // to the key uploaded last.
  std::lock_guard lk(mu_);
  if (poisoned_) return fail(std::string(db::kPoisonedLock));
  entries_.insert_or_assign(token, secret);
  return {};
}

// Hands the secret out once and erases it. An empty optional means there is no such session, while
// an error means the lock is poisoned. After a complete that failed later on, join has to run
// again.
Result<std::optional<Key32>> PairingSessions::take(const std::string& token) {
  std::lock_guard lk(mu_);
  if (poisoned_) return fail(std::string(db::kPoisonedLock));
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::optional<Key32>{};
  std::optional<Key32> out(it->second);
  entries_.erase(it);
  return out;
}

// ---- PairSecrets ----

PairSecrets& PairSecrets::instance() {
  // One instance for the process, because start, fetch_sas and confirm are separate calls that
  // share nothing else.
  static PairSecrets s;
  return s;
}

// The caller must hold mu_. An entry that expires at 1000 is still kept at 1000 and dropped from
// 1001 on.
void PairSecrets::drop_expired() {
  const std::int64_t now = now_ms();
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at_ms < now; });
}

void PairSecrets::put(const std::string& token, const Key32& secret, std::int64_t expires_at_ms) {
  std::lock_guard lk(mu_);
  drop_expired();
  // A new entry begins without a verified key, so replacing a token's secret also withdraws an
  // earlier verification.
  entries_.insert_or_assign(token, Entry{secret, expires_at_ms, std::nullopt});
}

std::optional<Key32> PairSecrets::secret(const std::string& token) {
  std::lock_guard lk(mu_);
  drop_expired();
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  return it->second.secret;
}

void PairSecrets::mark_verified(const std::string& token, const std::string& ephemeral_pub_b64) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(token);
  // Unknown tokens are ignored. An entry remembers one key, so a later verified key takes the
  // place of the earlier one.
  if (it != entries_.end()) it->second.verified_pub = ephemeral_pub_b64;
}

bool PairSecrets::is_verified(const std::string& token, const std::string& ephemeral_pub_b64) {
  std::lock_guard lk(mu_);
  drop_expired();
  auto it = entries_.find(token);
  // The base64 texts are compared as they are, so confirm must be given exactly the string that
  // fetch_sas returned.
  return it != entries_.end() && it->second.verified_pub && *it->second.verified_pub == ephemeral_pub_b64;
}

std::size_t PairSecrets::size() {
  std::lock_guard lk(mu_);
  drop_expired();
  return entries_.size();
}

// ---- Results ----

nlohmann::ordered_json PairJoinResult::to_json() const {
  nlohmann::ordered_json o;
  o["sas"] = sas;
  o["user_id"] = user_id;
  o["relay_url"] = relay_url;
  return o;
}
nlohmann::ordered_json EnrollResult::to_json() const {
  nlohmann::ordered_json o;
  o["user_id"] = user_id;
  o["device_id"] = device_id;
  return o;
}
// The qr_payload text contains the pair secret, so this answer does not belong in a log.
nlohmann::ordered_json PairStartResult::to_json() const {
  nlohmann::ordered_json o;
  o["qr_payload"] = qr_payload;
  o["pair_token"] = pair_token;
  o["expires_at"] = expires_at;
  return o;
}
nlohmann::ordered_json PairExistingSas::to_json() const {
  nlohmann::ordered_json o;
  o["sas"] = sas;
  o["ephemeral_pub_b64"] = ephemeral_pub_b64;
  return o;
}

// ---- Joining device ----

Result<PairJoinResult> pair_new_join(std::string_view qr_payload, PairingSessions& sessions) {
  VELBRIN_TRY(parsed, read_code(qr_payload));
  auto& code = parsed->code;
  auto uid = Uuid::parse(code.uid);
  if (!uid) return fail("user_id not a uuid: " + uid.error().message);
  if (!code.sec) return fail("pairing code carries no pair secret");
  auto pair_secret = pairing::decode_pair_secret(*code.sec);
  // Wiped before the result is tested, so the failure return leaves no readable copy in the parsed
  // code either.
  primitives::wipe_string(*code.sec);
  if (!pair_secret) return fail(pair_secret.error());

  Key32 secret;
  // Each join makes a new key pair. Only the public half is sent; the secret half stays in the
  // session until complete takes it.
  primitives::random_bytes(secret.span());
  const auto pub = primitives::x25519_public(secret.span());
  const std::string pub_b64 = encoding::base64_encode(pub);
  // The proof ties the public key to the token and to the secret from the code, so a key exchanged
  // on the way to the enrolled device fails its check there.
  const auto proof = pairing::compute_pair_proof(*pair_secret, parsed->token, pub);
  const std::string mac = encoding::base64_encode(proof);

  if (auto up = wire::pair_upload_ephemeral(code.relay, code.uid, code.tok, pub_b64, mac); !up)
    return fail(wire_text(up.error(), code.tok));
  std::string sas = pairing::compute_pair_sas(parsed->token, pub);
  // The session is stored only after the upload went through, so a failed upload leaves nothing
  // for complete to find.
  if (auto put = sessions.put(code.tok, secret); !put) return fail(put.error());
  return PairJoinResult{std::move(sas), code.uid, code.relay};
}

// Errors and "pending" are tried again, while "expired" or an unknown status ends the polling at
// once. There is no wait after the last attempt: 3 attempts make at most 3 requests and 2 waits.
// With 0 attempts it fails without a request.
Result<wire::PairStatusResponse> poll_pair_status(std::string_view relay_url, std::string_view user_id,
                                                  std::string_view pair_token, std::uint32_t attempts,
                                                  const WaitFn& wait) {
  std::string last;
  for (std::uint32_t i = 0; i < attempts; ++i) {
    auto st = wire::pair_status(relay_url, user_id, pair_token);
    if (!st) {
      last = wire_text(st.error(), pair_token);
      log()->info("pair join: status attempt {}: {}", i, last);
      if (contains(last, "expired")) return fail(last);
      if (i + 1 < attempts) wait(wait_after(last));
      continue;
    }
    log()->info("pair join: status attempt {}: {}", i, st->status);
    if (st->status == "pending") {
      last = "still pending";
      if (i + 1 < attempts) wait(kWaitMs);
      continue;
    }
    if (st->status == "ready") return std::move(*st);
    return fail("unexpected pair status: " + st->status);
  }
  return fail("pair_status never ready: " + last);
}

// Works in three stages: fetch and open the sealed bundle, wait until the relay reports ready,
// then store the identity and restart the worker. A failure in the first two stages leaves the
// database and the running worker as they were. A given poll_attempts applies to each of the two
// polling loops separately, not to their sum.
Result<EnrollResult> pair_new_complete(std::string_view qr_payload, std::optional<std::uint32_t> poll_attempts,
                                       PairingSessions& sessions, const std::shared_ptr<db::DbHandle>& db,
                                       const op_log::SharedEngine& engine, config::WorkerSlot& slot,
                                       const WaitFn& wait) {
  VELBRIN_TRY(parsed, read_code(qr_payload));
  auto& code = parsed->code;
  // The pair secret has done its work in join, so the copy in the code is wiped unread.
  if (code.sec) primitives::wipe_string(*code.sec);
  auto taken = sessions.take(code.tok);
  if (!taken) return fail(taken.error());
  if (!*taken) return fail("no pairing session for this token (did join run?)");
  const Key32 secret = **taken;
  taken->reset();

  // The sealed bundle.
  std::string last;
  std::optional<std::string> wrapped;
  const std::uint32_t attempts = poll_attempts.value_or(kBundleAttempts);
  for (std::uint32_t i = 0; i < attempts; ++i) {
    auto got = wire::pair_fetch_wrapped(code.relay, code.uid, code.tok);
    if (got) {
      log()->info("pair join: keys arrived, attempt {}", i);
      // An empty answer also ends the loop but leaves wrapped unset, which leads to the failure
      // below.
      if (!got->empty()) wrapped = std::move(*got);
      break;
    }
    last = wire_text(got.error(), code.tok);
    log()->info("pair join: waiting for the keys, attempt {}: {}", i, last);
    // Waiting cannot mend these two. Other errors are retried, since the enrolled user may not
    // have confirmed yet.
    if (contains(last, "expired") || contains(last, "pair_token_unknown")) return fail(last);
    if (i + 1 < attempts) wait(wait_after(last));
  }
  if (!wrapped) return fail("wrapped bundle never deposited: " + last);

  auto sealed = encoding::base64_decode_strict(*wrapped);
  if (!sealed) return fail("wrapped envelope not base64: " + sealed.error().message);
  auto bundle = pairing::open_key_bundle(*sealed, secret.span());
  if (!bundle) return fail(bundle.error());
  auto identity = bundle->device_identity();
  if (!identity) return fail(identity.error());
  if (!*identity) return fail("wrapped bundle missing device identity");
  auto epoch_secrets = bundle->epoch_secrets();
  if (!epoch_secrets) return fail(epoch_secrets.error());
  // The bundle must be for the account named in the code that was scanned, even though it opened
  // correctly with our secret.
  if (!same_uuid(bundle->user_id, code.uid)) return fail("key bundle is for another account than the pairing code");
  // This call consumes the bundle, so the device identity, the epoch secrets and the user id are
  // read from it beforehand.
  auto user = std::move(*bundle).user_keys();
  if (!user) return fail(user.error());
  // The id is optional in the user keys and is dereferenced below.
  if (!user->user_id) return fail("key bundle is for another account than the pairing code");

  Key32 kex;
  primitives::random_bytes(kex.span());
  // The signing seed and the device id come from the bundle, made by the enrolled device, while
  // kex is drawn here at random.
  const keys::DeviceKeys device{primitives::Ed25519SigningKey::from_seed((*identity)->device_sign_seed.span()), kex,
                                (*identity)->device_id};
  const std::string user_id = user->user_id->to_string();
  const std::string device_id = device.device_id.to_string();

  // Finalization; the relay's ids, when it names them, must be the bundle's.
  auto status = poll_pair_status(code.relay, code.uid, code.tok, poll_attempts.value_or(kStatusAttempts), wait);
  if (!status) return fail(status.error());
  // The relay may leave either id out; only an id that is present and different is refused.
  if (status->user_id && !same_uuid(*status->user_id, user_id))
    return fail("pairing status names another account than the key bundle");
  if (status->device_id && !same_uuid(*status->device_id, device_id))
    return fail("pairing status names another device than the key bundle");

  // Relay URL, keys and epoch secrets in one transaction; an identity that replaces another
  // account's starts that account's op log and cursor afresh. The old worker goes first: a tick of
  // it after the write would seal the unsent rows under the old account's keys, and nothing seals
  // a sealed row again. From here on every way out starts a worker again on what is stored.
  auto held = commands::hold_passes(slot);
  if (!held) return fail(held.error());
  // The lambda catches every early return as a value, so that the unlock and the worker restart
  // below run after a failure too.
  auto enrolled = [&]() -> Result<EnrollResult> {
    {
      auto g = db->lock();
      if (!g) return fail(g.error());
      const db::Connection& conn = g->conn();
      auto stored = db::with_savepoint(conn, "pair_new_complete", [&]() -> Result<void> {
        // Must come before store_user_keys: once the new keys are in place, there is no old
        // identity left to compare with.
        auto changed = commands::identity_changed(conn, *user);
        if (!changed) return fail(changed.error());
        if (*changed) {
          if (auto r = commands::reset_for_identity_change(conn); !r) return r;
          if (auto r = forget_old_account_secrets(conn); !r) return r;
        }
        if (auto r = config::set_relay_url(conn, code.relay); !r) return r;
        if (auto r = keys::store_device_keys(conn, device); !r) return r;
        if (auto r = keys::store_user_keys(conn, *user); !r) return r;
        auto n = rotation::store_bundle_epoch_secrets(conn, *epoch_secrets);
        if (!n) return fail(n.error());
        return {};
      });
      if (!stored) return fail(stored.error());
    }
    commands::identity_point("identity_stored");
    // The database guard ended with the block above, since this call is given the handle itself. A
    // failure here is returned although the identity is already stored.
    auto joined = snapshot::record_join(*db, code.relay, device, user_id, device_id, now_ms(), true, engine.get());
    if (!joined) return fail(joined.error());
    return EnrollResult{user_id, device_id};
  }();
  held->unlock();

  // A worker that does not start is only logged, because the enrolment result stands without it. A
  // poisoned database lock is the exception and replaces even a successful result.
  if (auto restarted = commands::restart_worker(db, engine, slot); !restarted) {
    if (restarted.error().message == db::kPoisonedLock) return fail(restarted.error());
    log()->warn("pair join: the sync worker did not start: {}", restarted.error().message);
  }
  return enrolled;
}

// ---- Enrolled device ----

Result<PairStartResult> pair_existing_start(db::DbHandle& db, std::uint32_t ttl_seconds) {
  log()->info("pair_existing_start: acquiring db lock");
  VELBRIN_TRY(me, enrolment_checks(db, false));
  log()->info("pair_existing_start: lock acquired");
  log()->info("pair_existing_start: calling pair_start");
  auto start = wire::pair_start(me->relay_url, *me->device, me->user_id, ttl_seconds);
  if (!start) {
    // No token exists yet at this point, so there is nothing to blank in the text.
    const std::string text = wire::display_wire_error(start.error());
    log()->error("pair_existing_start: FAILED: {}", text);
    return fail(text);
  }
  log()->info("pair_existing_start: success");
  // The secret is made after the relay has answered and is not part of the request. It leaves this
  // function only inside the code and in PairSecrets.
  const Key32 pair_secret = pairing::generate_pair_secret();
  std::string sec = encoding::base64_encode(pair_secret.span());
  std::string code = wire::write_qr_payload({me->relay_url, me->user_id, start->pair_token, sec});
  primitives::wipe_string(sec);
  // Kept under the relay's own expiry time. After that fetch_sas and confirm refuse the token.
  PairSecrets::instance().put(start->pair_token, pair_secret, start->expires_at);
  return PairStartResult{std::move(code), start->pair_token, start->expires_at};
}

// Polls until the joining device's key arrives, then checks its proof. A key that fails any check
// ends the call at once, with no further attempt, and is not marked as verified.
Result<PairExistingSas> pair_existing_fetch_sas(db::DbHandle& db, std::string_view pair_token,
                                                std::optional<std::uint32_t> attempts, const WaitFn& wait) {
  VELBRIN_TRY(me, enrolment_checks(db, false));
  auto uid = Uuid::parse(me->user_id);
  if (!uid) return fail("user_id not a uuid: " + uid.error().message);
  const std::string token(pair_token);
  std::string last;
  const std::uint32_t n = attempts.value_or(kEphemeralAttempts);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto got = wire::pair_fetch_ephemeral_key(me->relay_url, *me->device, me->user_id, token);
    if (got) {
      VELBRIN_TRY(pub, decode_ephemeral(got->ephemeral_pub));
      auto tok = Uuid::parse(token);
      if (!tok) return fail("pair token not a uuid: " + tok.error().message);
      // Only a key that proves knowledge of the pair secret in our code is shown or sealed to.
      auto secret = PairSecrets::instance().secret(token);
      // Empty when the entry has expired or when start did not run in this process for this token.
      if (!secret) return fail("ephemeral key refused: this device holds no pair secret for the session");
      if (!got->mac) return fail("ephemeral key refused: it carries no pairing proof");
      auto mac = encoding::base64_decode_strict(*got->mac);
      // A proof that is not valid base64 is refused in the same way as a wrong one; the first test
      // keeps the dereference from running on it.
      if (!mac || !pairing::verify_pair_proof(*secret, *tok, *pub, *mac))
        return fail("ephemeral key refused: its pairing proof does not verify");
      PairSecrets::instance().mark_verified(token, got->ephemeral_pub);
      // Computed from the same token and key as in pair_new_join, so both devices show the same
      // text when the key arrived unchanged.
      std::string sas = pairing::compute_pair_sas(*tok, *pub);
      log()->info("pair show: the other device joined, attempt {}", i);
      return PairExistingSas{std::move(sas), std::move(got->ephemeral_pub)};
    }
    last = wire_text(got.error(), token);
    log()->info("pair show: waiting for the other device, attempt {}: {}", i, last);
    // These texts mean that the key is not there yet or that requests come too fast; anything else
    // is final. The blanked form "<pair token>" has a space, so it does not count as "pair_token"
    // here.
    const bool waits = contains(last, "404") || contains(last, "pair_token") || contains(last, "429") ||
                       contains(last, "rate_limited");
    if (!waits) return fail(last);
    if (i + 1 < n) wait(wait_after(last));
  }
  return fail("pair_ephemeral timed out: " + last);
}

// Makes the new device's identity, seals it with the account keys for the joining device, and then
// finalizes the pairing at the relay. It depends on an earlier fetch_sas for the same token and
// key in this process.
Result<void> pair_existing_confirm(db::DbHandle& db, std::string_view pair_token, std::string_view ephemeral_pub_b64,
                                   std::string_view new_device_label) {
  VELBRIN_TRY(me, enrolment_checks(db, true));
  auto uid = Uuid::parse(me->user_id);
  if (!uid) return fail("user_id parse: " + uid.error().message);
  keys::UserKeys user = *me->user;
  // The account id is taken from the configuration, so the bundle names the account that the
  // joining device compares with its code.
  user.user_id = *uid;
  VELBRIN_TRY(pub, decode_ephemeral(ephemeral_pub_b64));
  const std::string token(pair_token);
  // Tested before any key is made or sent: a key that has the right form but was not proven gets
  // nothing.
  if (!PairSecrets::instance().is_verified(token, std::string(ephemeral_pub_b64)))
    return fail("ephemeral key refused: its pairing proof was not verified on this device");

  const keys::DeviceKeys fresh = keys::generate_device_identity();
  const std::string sign_pub = encoding::base64_encode(fresh.device_sign.public_key());
  auto base = pairing::KeyBundle::from_user_keys(user);
  if (!base) return fail(base.error());
  // Held in a variable because with_device is given a span into it.
  const auto seed = fresh.device_sign.seed();
  auto bundle = std::move(*base).with_device(seed.span(), fresh.device_id).with_epoch_secrets(me->epoch_secrets);
  // Sealed to the ephemeral public key, so opening it takes the secret that the joining device
  // keeps in its session.
  auto sealed = pairing::seal_key_bundle(bundle, *pub);
  if (!sealed) return fail(sealed.error());
  const std::string wrapped = encoding::base64_encode(*sealed);

  log()->info("pair show: codes match pressed, sending the keys");
  // The keys are posted before the pairing is finalized, matching the joining device, which waits
  // for the bundle first and for the ready status second. If this fails, finalize is not
  // attempted.
  if (auto r = wire::pair_post_wrapped(me->relay_url, *me->device, me->user_id, token, wrapped); !r) {
    const std::string text = wire_text(r.error(), token);
    log()->warn("pair show: sending the keys failed: {}", text);
    return fail(text);
  }
  log()->info("pair show: keys sent, finalizing");
  // The user key signs the raw 32 bytes of the new device's public key, the same statement that
  // authored operations carry as asig.
  const auto sig = user.user_sign.sign(fresh.device_sign.public_key());
  const std::string sig_b64 = encoding::base64_encode(sig);
  if (auto r = wire::pair_finalize(me->relay_url, *me->device, me->user_id, token, sign_pub,
                                   fresh.device_id.to_string(), new_device_label, sig_b64);
      !r) {
    const std::string text = wire_text(r.error(), token);
    log()->warn("pair show: finalize failed: {}", text);
    return fail(text);
  }
  log()->info("pair show: finalized");
  return {};
}

}  // namespace velbrin::sync::pairing_commands
