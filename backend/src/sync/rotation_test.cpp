// Rotation, adoption and recovery against a scripted relay.
#include "sync/rotation.h"

#include <gtest/gtest.h>

#include "encoding/base64.h"
#include "sync/epoch_keys.h"
#include "sync/primitives/ed25519.h"
#include "sync/primitives/random.h"
#include "sync/primitives/x25519.h"
#include "sync/test_support.h"

namespace velbrin::sync::rotation {
namespace {

using primitives::Key32;
using test_support::fixed_mnemonic;

// Each call draws fresh random bytes, so two secrets in one test differ and comparing them tells
// which one ended up in the database.
Key32 random_key() {
  Key32 k;
  primitives::random_bytes(k.span());
  return k;
}

// Answers what the test scripted and records what was published.
class ScriptedRelay : public EpochRelay {
 public:
  // Each answer is a Result, so a test scripts a refusal by assigning fail(...) to the field. The
  // defaults describe an account at epoch 0 with no devices, no wrapped keys and no recovery key.
  Result<std::vector<DeviceInfo>> devices = std::vector<DeviceInfo>{};
  Result<EpochKeysAnswer> epoch_keys = EpochKeysAnswer{};
  Result<std::vector<WrappedRow>> recovery_rows = std::vector<WrappedRow>{};
  // Given back as it stands on each publish_epoch call, whatever epoch was asked for. A test
  // therefore sets it to the epoch it expects to be accepted, and a second try inside one rotation
  // gets the same answer as the first.
  Result<std::int64_t> publish_answer = std::int64_t{0};
  struct Published {
    std::int64_t epoch;
    std::vector<RecipientEntry> wrapped;
    std::vector<Attestation> attestations;
  };
  std::vector<Published> published;

  Result<std::vector<DeviceInfo>> list_devices() override { return devices; }
  Result<EpochKeysAnswer> get_epoch_keys() override { return epoch_keys; }
  Result<std::vector<WrappedRow>> get_recovery_key() override { return recovery_rows; }
  Result<std::int64_t> publish_epoch(std::int64_t epoch, std::vector<RecipientEntry> w,
                                     std::vector<Attestation> a) override {
    // Recorded before the answer is given, so refused publications are in the list too. After a
    // failed attempt, the latest one is at back(), not at index 0.
    published.push_back({epoch, std::move(w), std::move(a)});
    return publish_answer;
  }
};

// A device of the account: its keys, and its DeviceInfo as the relay lists it.
struct Peer {
  keys::DeviceKeys keys = keys::generate_device_identity();
  // Leaves revoked_at unset, so the device counts as remaining unless the test marks it or names
  // its id as the revoked one. The key exchange field of the peer is the secret half, hence the
  // public half is computed here.
  DeviceInfo info() const {
    DeviceInfo d;
    d.id = keys.device_id.to_string();
    d.device_kex_pub = encoding::base64_encode(primitives::x25519_public(keys.device_kex.span()));
    d.device_sign_pub = encoding::base64_encode(keys.device_sign.public_key());
    return d;
  }
};

// One device's side of the account: its own database and its own identity. The operations get both
// passed in, so a test can run several accounts side by side, as the pairing test does.
struct Account {
  db::DbHandle db{test_support::schema_db()};
  Peer self;
  const db::Connection& conn() { return locked_conn(); }

  std::int64_t current() { return *key_rows::current_epoch(conn()); }
  // The arrow reaches through the Result to the optional inside: false means that no secret is
  // stored for the epoch, which is not the same as a read that failed.
  bool has_secret(std::int64_t e) { return key_rows::load_epoch_secret(conn(), e)->has_value(); }

 private:
  // Tests run on one thread; reading through the handle's connection while nobody holds the lock.
  const db::Connection& locked_conn() {
    // The guard ends when this function returns, so an operation called next can take the lock for
    // itself. The connection pointer is fetched anew on each call.
    auto g = db.lock();
    conn_ = &g->conn();
    return *conn_;
  }
  const db::Connection* conn_ = nullptr;
};

// Each case serves a device list that must be refused as a whole. Besides the exact error text,
// the loop checks that nothing reached the relay and that the epoch is still 0, since a published
// epoch that a remaining device cannot open would cut that device off.
TEST(Rotation, RefusesBeforeAnythingIsDrawn) {
  Peer other, revoked;
  struct C {
    const char* what;
    // A function rather than a ready list, because some cases include the account's own device and
    // the account is only built inside the loop.
    std::function<std::vector<DeviceInfo>(Account&)> list;
    std::string error;
  } cases[] = {
      {"only revoked devices",
       [&](Account&) {
         // Both grounds for dropping a device are used here: this one carries a revocation time,
         // while the other is unmarked and goes only because its id is the one being revoked. That
         // leaves an empty list.
         auto a = other.info();
         a.revoked_at = 5;
         return std::vector<DeviceInfo>{a, revoked.info()};
       },
       "rotation aborted: no remaining devices to wrap to"},
      {"kex key missing",
       [&](Account& acc) {
         // This device is ready and comes first in the list, yet one unready peer is enough to
         // stop the rotation for everyone.
         auto a = other.info();
         a.device_kex_pub.reset();
         return std::vector<DeviceInfo>{acc.self.info(), a};
       },
       "device " + other.keys.device_id.to_string() + " is not ready for rotation (kex/sign pubkey not yet published)"},
      {"sign key empty",
       [&](Account&) {
         auto a = other.info();
         // An empty signing key means unknown. Without it there is nothing to attest, so it is
         // refused with the same text as an absent key exchange key.
         a.device_sign_pub.clear();
         return std::vector<DeviceInfo>{a};
       },
       "device " + other.keys.device_id.to_string() + " is not ready for rotation (kex/sign pubkey not yet published)"},
      {"kex key of 31 bytes",
       [&](Account&) {
         auto a = other.info();
         // 31 and 32 bytes both encode to 44 base64 characters, so the text length gives nothing
         // away and only the decoded size shows the error.
         a.device_kex_pub = encoding::base64_encode(std::vector<std::uint8_t>(31, 1));
         return std::vector<DeviceInfo>{a};
       },
       "device_kex_pub is 31 bytes, expected 32"},
      {"kex key not base64",
       [&](Account&) {
         auto a = other.info();
         // Padded base64 comes in groups of four characters, so three characters fail at decoding,
         // before the check for 32 bytes.
         a.device_kex_pub = "abc";
         return std::vector<DeviceInfo>{a};
       },
       "device_kex_pub base64: invalid base64 length 3 (not a multiple of 4)"},
  };
  for (const auto& c : cases) {
    Account acc;
    ScriptedRelay relay;
    relay.devices = c.list(acc);
    auto r = rotate_after_revoke(acc.db, acc.self.keys, relay, revoked.keys.device_id.to_string());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_TRUE(relay.published.empty()) << c.what;
    EXPECT_EQ(acc.current(), 0) << c.what;
  }
}

// The normal path: device and relay both stand at epoch 4, so the rotation publishes 4 + 1 = 5
// and, once that is accepted, stores the same secret locally.
TEST(Rotation, PublishesWrapsAndAttestationsThenStores) {
  Account acc;
  Peer other, revoked;
  // No secret for epoch 4 is stored and the relay serves none. Because the relay is past epoch 0,
  // the adoption that runs first leaves the device at 4 instead of dropping it to 0.
  ASSERT_TRUE(key_rows::raise_current_epoch(acc.conn(), 4));
  ScriptedRelay relay;
  // The revoked device sits in the middle, so the recipient checks below also show that dropping
  // it keeps the others in the relay's order.
  relay.devices = std::vector<DeviceInfo>{acc.self.info(), revoked.info(), other.info()};
  relay.epoch_keys = EpochKeysAnswer{4, {}, std::nullopt};  // no recovery key published
  relay.publish_answer = 5;
  auto r = rotate_after_revoke(acc.db, acc.self.keys, relay, revoked.keys.device_id.to_string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 5);
  ASSERT_EQ(relay.published.size(), 1u);
  const auto& pub = relay.published[0];
  EXPECT_EQ(pub.epoch, 5);
  ASSERT_EQ(pub.wrapped.size(), 2u);  // this device and the other; no "recovery" entry
  EXPECT_EQ(pub.wrapped[0].recipient_id, acc.self.keys.device_id.to_string());
  EXPECT_EQ(pub.wrapped[1].recipient_id, other.keys.device_id.to_string());
  EXPECT_EQ(acc.current(), 5);
  // The first dereference opens the Result, the second the optional inside it.
  const Key32 stored = **key_rows::load_epoch_secret(acc.conn(), 5);
  // Each recipient opens its own copy; the attestations verify under the epoch's user-signing key.
  EXPECT_EQ(*epoch::unwrap_epoch_secret(other.keys.device_kex.span(), pub.wrapped[1].wrapped), stored);
  EXPECT_FALSE(epoch::unwrap_epoch_secret(revoked.keys.device_kex.span(), pub.wrapped[1].wrapped));
  const auto epoch_keys = epoch::derive_epoch_keys(stored.span());
  ASSERT_EQ(pub.attestations.size(), 2u);
  // Attestations follow the order of the wrapped entries, so index 1 is the other device. The
  // signature covers that device's signing key and is made with the user-signing key derived from
  // the new epoch secret.
  EXPECT_TRUE(primitives::ed25519_verify(epoch_keys.user_sign.public_key(), other.keys.device_sign.public_key(),
                                         pub.attestations[1].authorized_sig));
}

// A rotation that fails after the revocation stays pending in a device-local setting and is run
// again until it succeeds; nothing is pending before a failure or after the success.
TEST(Rotation, FailedRotationStaysPendingUntilARetrySucceeds) {
  Account acc;
  Peer other, revoked;
  ScriptedRelay relay;
  relay.devices = std::vector<DeviceInfo>{acc.self.info(), revoked.info(), other.info()};
  relay.epoch_keys = EpochKeysAnswer{0, {}, std::nullopt};
  relay.publish_answer = 1;
  // A query that yields no text reads as nullopt, but a stored empty string would not. The check
  // after the successful retry therefore needs the setting gone, not blanked.
  auto pending = [&] {
    auto v = acc.conn().query_row("SELECT value FROM settings WHERE key = ?", {std::string(kPendingRotationSetting)},
                                  [](const db::Row& r) { return r.text(0); });
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  // The relay would accept a publication at this point, so the empty list below proves that no
  // attempt was made, rather than that one was refused.
  auto none = retry_pending_rotation(acc.db, acc.self.keys, relay);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  EXPECT_TRUE(relay.published.empty());

  // This error is not an epoch conflict, so it does not lead to a second try within the same call;
  // only the pending setting brings the rotation back.
  relay.publish_answer = fail("relay returned 503 unavailable: down");
  const std::string revoked_id = revoked.keys.device_id.to_string();
  EXPECT_FALSE(rotate_or_keep_pending(acc.db, acc.self.keys, relay, revoked_id));
  EXPECT_EQ(pending(), revoked_id);
  EXPECT_FALSE(retry_pending_rotation(acc.db, acc.self.keys, relay));  // still failing: still pending
  EXPECT_EQ(pending(), revoked_id);
  // The local epoch moves only after the relay has accepted the new one, so two refused attempts
  // leave it at 0.
  EXPECT_EQ(acc.current(), 0);

  relay.publish_answer = 1;
  auto done = retry_pending_rotation(acc.db, acc.self.keys, relay);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, std::optional<std::int64_t>(1));
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_EQ(acc.current(), 1);
  ASSERT_FALSE(relay.published.empty());
  // The relay still lists the device without a revocation time, so only the id kept in the pending
  // setting can have excluded it. The last publication is the one checked, as the refused ones are
  // recorded before it.
  for (const auto& w : relay.published.back().wrapped) EXPECT_NE(w.recipient_id, revoked_id);
  auto again = retry_pending_rotation(acc.db, acc.self.keys, relay);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(Rotation, RecoveryEntryAndItsFailures) {
  Peer other;
  {
    // Reading the recovery key fails: the rotation still publishes, device-only.
    Account acc;
    ScriptedRelay relay;
    relay.devices = std::vector<DeviceInfo>{acc.self.info()};
    // The same relay call feeds the adoption step and supplies the recovery key, so this also
    // shows that a failed adoption does not stop the rotation.
    relay.epoch_keys = fail("relay error 503");
    relay.publish_answer = 1;
    ASSERT_TRUE(rotate_after_revoke(acc.db, acc.self.keys, relay, other.keys.device_id.to_string()));
    EXPECT_EQ(relay.published[0].wrapped.size(), 1u);
  }
  {
    // The publication fails: nothing is stored and the epoch stays.
    Account acc;
    ScriptedRelay relay;
    relay.devices = std::vector<DeviceInfo>{acc.self.info()};
    // The text names an epoch conflict, which makes the rotation adopt and try once more. The
    // script refuses again, and that second refusal is the error the caller gets.
    relay.publish_answer = fail("relay 409 epoch_conflict: stale epoch");
    auto r = rotate_after_revoke(acc.db, acc.self.keys, relay, other.keys.device_id.to_string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "relay 409 epoch_conflict: stale epoch");
    // A secret stored before acceptance would leave this device sealing under an epoch that no
    // other device can open.
    EXPECT_FALSE(acc.has_secret(1));
    EXPECT_EQ(acc.current(), 0);
  }
  {
    // A phrase-holding device refuses a relay-served recovery key that its phrase does not give,
    // and wraps to the one it derives; without a phrase the served key is used.
    for (bool holds_phrase : {true, false}) {
      Account acc;
      if (holds_phrase) {
        ASSERT_TRUE(keys::store_user_keys_from_phrase(acc.conn(), fixed_mnemonic()));
      }
      // Stands for a recovery key that has nothing to do with the phrase, so whichever secret
      // opens the entry shows which public key was wrapped to.
      const Key32 relay_secret = random_key();
      ScriptedRelay relay;
      relay.devices = std::vector<DeviceInfo>{acc.self.info()};
      relay.epoch_keys = EpochKeysAnswer{0, {}, encoding::base64_encode(primitives::x25519_public(relay_secret.span()))};
      relay.publish_answer = 1;
      ASSERT_TRUE(rotate_after_revoke(acc.db, acc.self.keys, relay, other.keys.device_id.to_string()));
      const auto& entries = relay.published[0].wrapped;
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[1].recipient_id, "recovery");
      const Key32 recovery = epoch::derive_recovery_kex_secret(fixed_mnemonic().to_seed().span());
      // Exactly one of the two secrets may open the entry. With a phrase the relay's secret fails
      // and the derived one works; without a phrase it is the other way round.
      EXPECT_EQ(epoch::unwrap_epoch_secret(relay_secret.span(), entries[1].wrapped).has_value(), !holds_phrase);
      EXPECT_EQ(epoch::unwrap_epoch_secret(recovery.span(), entries[1].wrapped).has_value(), holds_phrase);
    }
  }
}

struct AdoptFixture {
  Account acc;
  ScriptedRelay relay;
  // The defaults give an op that has not left the device and has no ciphertext yet. A non-null
  // ciphertext is what makes an op count as sealed. A failing ASSERT in this helper returns from
  // the helper only, so the test itself runs on.
  void op(const std::string& id, std::int64_t epoch, const char* state = "local_only", bool sealed = false) {
    ASSERT_TRUE(acc.conn().execute(
        "INSERT INTO op_log (op_id, op_kind, payload_blob, ciphertext, hlc_ts, state, applied_at, created_at, epoch) "
        "VALUES (?, 'k', x'00', ?, 1, ?, 1, 1, ?)",
        {id, sealed ? db::Param(db::Blob{1}) : db::Param(nullptr), state, epoch}));
  }
  // Starts with an object key, an object epoch and three upload attempts, so that clearing them
  // leaves a visible change.
  void attachment(const std::string& hash, std::int64_t epoch) {
    ASSERT_TRUE(acc.conn().execute(
        "INSERT INTO attachments (blob_hash, filename, size_bytes, created_at, last_seen_at, object_key, "
        "object_epoch, upload_attempts, upload_retry_at_ms) VALUES (?, 'f', 1, 'x', 'x', 'obj', ?, 3, 99)",
        {hash, epoch}));
  }
  std::int64_t op_epoch(const std::string& id) {
    return *acc.conn().query_row("SELECT epoch FROM op_log WHERE op_id = ?", {id},
                                 [](const db::Row& r) { return r.integer(0); });
  }
  bool object_cleared(const std::string& hash) {
    // All three conditions must hold, so an attachment that lost its key but kept its attempt
    // count does not pass as cleared.
    return *acc.conn().query_row("SELECT object_key IS NULL AND object_epoch IS NULL AND upload_attempts = 0 FROM "
                                 "attachments WHERE blob_hash = ?",
                                 {hash}, [](const db::Row& r) { return r.integer(0); }) == 1;
  }
  WrappedRow row_for_self(std::int64_t epoch, const Key32& secret) {
    auto pub = primitives::x25519_public(acc.self.keys.device_kex.span());
    return {epoch, *epoch::wrap_epoch_secret(secret.span(), pub)};
  }
};

TEST(Adoption, StoresNewSecretsAndRaises) {
  AdoptFixture f;
  const Key32 s1 = random_key(), s2 = random_key();
  ASSERT_TRUE(key_rows::store_epoch_secret(f.acc.conn(), 1, s1));
  // The row for epoch 1 wraps a different secret from the stored s1, so an overwrite would show.
  // Only epoch 2 is new, hence the answer 1 for two rows served.
  f.relay.epoch_keys = EpochKeysAnswer{2, {f.row_for_self(1, random_key()), f.row_for_self(2, s2)}, std::nullopt};
  auto n = adopt_epoch_keys(f.acc.db, f.acc.self.keys, f.relay);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(**key_rows::load_epoch_secret(f.acc.conn(), 1), s1);  // a stored secret is never replaced
  EXPECT_EQ(**key_rows::load_epoch_secret(f.acc.conn(), 2), s2);
  EXPECT_EQ(f.acc.current(), 2);
  EXPECT_EQ(*adopt_epoch_keys(f.acc.db, f.acc.self.keys, f.relay), 0u);  // all stored: nothing new
}

TEST(Adoption, MissingCurrentKeyFallsBackOnlyWhileTheAccountIsAtEpochZero) {
  for (std::int64_t relay_epoch : {0, 3}) {
    AdoptFixture f;
    // The device stands at epoch 3 but holds a secret only for epoch 1, so it cannot seal under
    // its current epoch. What happens next depends on where the relay says the account is.
    ASSERT_TRUE(key_rows::raise_current_epoch(f.acc.conn(), 3));
    ASSERT_TRUE(key_rows::store_epoch_secret(f.acc.conn(), 1, random_key()));
    // The ops differ from the first one in a single respect each: epoch, ciphertext or state. Only
    // an unsealed, local-only op at the keyless epoch may be moved to epoch 0; a sealed one is
    // already bound to the epoch it was sealed under.
    f.op("unsealed3", 3);
    f.op("unsealed1", 1);
    f.op("sealed3", 3, "local_only", true);
    f.op("committed3", 3, "committed");
    f.attachment("a3", 3);
    f.attachment("a1", 1);
    f.relay.epoch_keys = EpochKeysAnswer{relay_epoch, {}, std::nullopt};
    auto n = adopt_epoch_keys(f.acc.db, f.acc.self.keys, f.relay);
    ASSERT_TRUE(n) << n.error().message;
    if (relay_epoch == 0) {
      EXPECT_EQ(f.acc.current(), 0);
      EXPECT_EQ(f.op_epoch("unsealed3"), 0);
    } else {
      // The account is past epoch 0, which revoked devices can read: hold at epoch 3 instead.
      EXPECT_EQ(f.acc.current(), 3);
      EXPECT_EQ(f.op_epoch("unsealed3"), 3);
    }
    EXPECT_EQ(f.op_epoch("unsealed1"), 1);
    EXPECT_EQ(f.op_epoch("sealed3"), 3);
    EXPECT_EQ(f.op_epoch("committed3"), 3);
    // Holds for both relay epochs: uploads recorded under epoch 3 are forgotten even when the
    // device stays at 3, while the one under epoch 1, whose secret is stored, keeps its object.
    EXPECT_TRUE(f.object_cleared("a3"));
    EXPECT_FALSE(f.object_cleared("a1"));
  }
}

TEST(Adoption, RelayEpochWithoutKeyHereLeavesCurrentAndUnwrapFailureStops) {
  AdoptFixture f;
  ASSERT_TRUE(key_rows::raise_current_epoch(f.acc.conn(), 1));
  ASSERT_TRUE(key_rows::store_epoch_secret(f.acc.conn(), 1, random_key()));
  // The relay is at 6 but has no row for this device. The local epoch follows the secrets held,
  // not the relay's number, so it stays at 1.
  f.relay.epoch_keys = EpochKeysAnswer{6, {}, std::nullopt};
  ASSERT_TRUE(adopt_epoch_keys(f.acc.db, f.acc.self.keys, f.relay));
  EXPECT_EQ(f.acc.current(), 1);

  Peer stranger;
  const Key32 s = random_key();
  // Rows are handled in order: epoch 2 opens and is stored, then epoch 3, wrapped to a stranger's
  // key, fails and ends the adoption with an error.
  f.relay.epoch_keys = EpochKeysAnswer{
      7, {f.row_for_self(2, s), {3, *epoch::wrap_epoch_secret(s.span(), primitives::x25519_public(stranger.keys.device_kex.span()))}},
      std::nullopt};
  auto r = adopt_epoch_keys(f.acc.db, f.acc.self.keys, f.relay);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("age decrypt: "));
  EXPECT_TRUE(f.acc.has_secret(2));  // stored before the failure: kept

  f.relay.epoch_keys = fail("relay 401 device_revoked: revoked");
  EXPECT_EQ(adopt_epoch_keys(f.acc.db, f.acc.self.keys, f.relay).error().message, "relay 401 device_revoked: revoked");
}

TEST(Recovery, FromThePhrase) {
  const Key32 recovery = epoch::derive_recovery_kex_secret(fixed_mnemonic().to_seed().span());
  const auto recovery_pub = primitives::x25519_public(recovery.span());
  {
    // Nothing is scripted on the relay, so the refusal comes from the absent phrase alone.
    Account acc;
    ScriptedRelay relay;
    EXPECT_EQ(recover_epoch_keys(acc.db, acc.self.keys, relay).error().message,
              "no phrase stored on this device; cannot recover epoch keys");
  }
  {
    Account acc;
    ASSERT_TRUE(keys::store_user_keys_from_phrase(acc.conn(), fixed_mnemonic()));
    ScriptedRelay relay;
    // No recovery rows is a success with nothing stored, not an error.
    EXPECT_EQ(*recover_epoch_keys(acc.db, acc.self.keys, relay), 0u);
    EXPECT_EQ(acc.current(), 0);

    const Key32 s1 = random_key(), s2 = random_key(), s3 = random_key();
    ASSERT_TRUE(key_rows::store_epoch_secret(acc.conn(), 2, s2));
    // Epoch 2 is already held and the relay's row wraps another secret, so it is skipped: of three
    // rows two are stored, and the current epoch rises from 0 to 3.
    relay.recovery_rows = std::vector<WrappedRow>{{1, *epoch::wrap_epoch_secret(s1.span(), recovery_pub)},
                                                  {2, *epoch::wrap_epoch_secret(random_key().span(), recovery_pub)},
                                                  {3, *epoch::wrap_epoch_secret(s3.span(), recovery_pub)}};
    EXPECT_EQ(*recover_epoch_keys(acc.db, acc.self.keys, relay), 2u);
    EXPECT_EQ(acc.current(), 3);
    EXPECT_EQ(**key_rows::load_epoch_secret(acc.conn(), 1), s1);
    EXPECT_EQ(**key_rows::load_epoch_secret(acc.conn(), 2), s2);
    EXPECT_EQ(**key_rows::load_epoch_secret(acc.conn(), 3), s3);
  }
}

// A device paired after a rotation receives the epoch secrets with its bundle and starts at the
// account's current epoch.
TEST(PairingHandOver, EpochSecretsTravelInTheBundle) {
  Account existing, joiner;
  const Key32 s1 = random_key(), s2 = random_key();
  ASSERT_TRUE(key_rows::store_epoch_secret(existing.conn(), 1, s1));
  ASSERT_TRUE(key_rows::store_epoch_secret(existing.conn(), 2, s2));
  // Only secrets for epochs 1 up to the current one are handed over, so without this raise the two
  // stored secrets would stay out of the bundle.
  ASSERT_TRUE(key_rows::raise_current_epoch(existing.conn(), 2));
  auto held = held_epoch_secrets(existing.conn());
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 2u);

  keys::UserKeys user = keys::derive_user_keys(fixed_mnemonic());
  user.user_id = primitives::Uuid::random_v4();
  // The joining side's one-off key: the bundle is sealed to its public half and opened with the
  // secret half.
  const Key32 eph = random_key();
  auto sealed = pairing::seal_key_bundle(
      std::move(*pairing::KeyBundle::from_user_keys(user)).with_epoch_secrets(*held),
      primitives::x25519_public(eph.span()));
  auto opened = pairing::open_key_bundle(*sealed, eph.span());
  ASSERT_TRUE(opened);
  auto received = opened->epoch_secrets();
  ASSERT_TRUE(received);
  // The joiner held nothing, so both secrets count as stored, and its epoch goes from 0 to 2, the
  // highest received.
  EXPECT_EQ(*store_bundle_epoch_secrets(joiner.conn(), *received), 2u);
  EXPECT_EQ(joiner.current(), 2);
  EXPECT_EQ(**key_rows::load_epoch_secret(joiner.conn(), 2), s2);
}

TEST(RotationHelpers, DevicesToWrapToAndResets) {
  std::vector<DeviceInfo> list(4);
  list[0].id = "a";
  list[1].id = "b";
  list[1].revoked_at = 1;
  list[2].id = "c";
  list[3].id = "d";
  // The second entry goes because of its revocation time and the third because of its id. They are
  // neighbours, so removal in place must not skip an entry after dropping one.
  devices_to_wrap_to(list, "c");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "d");

  Account acc;
  ASSERT_TRUE(key_rows::raise_current_epoch(acc.conn(), 9));
  ASSERT_TRUE(key_rows::raise_current_epoch(acc.conn(), 4));  // raising never lowers
  EXPECT_EQ(acc.current(), 9);
  // Raising cannot go down, so returning to epoch 0 needs this separate call.
  ASSERT_TRUE(reset_current_epoch(acc.conn()));
  EXPECT_EQ(acc.current(), 0);
}

}  // namespace
}  // namespace velbrin::sync::rotation
