/*
 * Turns an epoch number into that epoch's keys, and carries epoch secrets in and out of age files.
 * The three look-ups share one path: epoch 0 is answered from the caller's UserKeys, and any other
 * number goes through keys_of_epoch, which loads the stored secret and derives all three keys with
 * HKDF. The recovery functions go from the stored phrase to a seed, then a secret, then a public
 * key. Failures come back as errors, while an absent secret or phrase is a successful result
 * holding an empty optional, so callers check both layers.
 */
#include "sync/epoch_keys.h"

#include "encoding/base64.h"
#include "sync/key_rows.h"
#include "sync/primitives/age.h"
#include "sync/primitives/bip39.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/labels.h"

namespace velbrin::sync::epoch {
namespace {

using primitives::as_bytes;
namespace age = primitives::age;

// The expand half of HKDF. Keys from one prk differ only through their label, so two uses must not
// share one. The 32 bytes asked for are far below HKDF's limit of 255 hash blocks.
Key32 expand(const Key32& prk, std::string_view label) {
  Key32 out;
  (void)primitives::hkdf_expand(prk, as_bytes(label), out.span());
  return out;
}

// The secret of epoch N (N != 0) from the database; nothing when absent or malformed.
Result<std::optional<EpochKeys>> keys_of_epoch(const db::Connection& conn, std::int64_t epoch) {
  auto secret = key_rows::load_epoch_secret(conn, epoch);
  if (!secret) return fail(secret.error());
  if (!*secret) return std::optional<EpochKeys>{};
  return std::optional<EpochKeys>(derive_epoch_keys((*secret)->span()));
}

}  // namespace

EpochKeys derive_epoch_keys(std::span<const std::uint8_t, 32> secret) {
  // One extraction serves all three expansions. Changing the salt or a label changes the keys, and
  // data sealed under the old ones would no longer open.
  const Key32 prk = primitives::hkdf_extract({}, secret);
  // An Ed25519 seed is 32 bytes, so the expanded bytes serve directly as the seed.
  const Key32 sign_seed = expand(prk, labels::kEpochUserSign);
  return EpochKeys{expand(prk, labels::kEpochContentMaster), expand(prk, labels::kEpochMetaKey),
                   Ed25519SigningKey::from_seed(sign_seed.span())};
}

// The EpochKeys returned by keys_of_epoch are wiped when they leave scope (all three members
// wipe themselves), so returning one key leaves no copy of the other two.
Result<std::optional<Key32>> content_master_key_for_epoch(const db::Connection& conn, const keys::UserKeys& user,
                                                          std::int64_t epoch) {
  // Epoch 0 returns before conn is touched, so it needs no stored secret.
  if (epoch == 0) return std::optional<Key32>(user.content_master_key);
  auto k = keys_of_epoch(conn, epoch);
  if (!k) return fail(k.error());
  if (!*k) return std::optional<Key32>{};
  return std::optional<Key32>((*k)->content_master);
}

Result<std::optional<Key32>> meta_key_for_epoch(const db::Connection& conn, const keys::UserKeys& user,
                                                std::int64_t epoch) {
  if (epoch == 0) return std::optional<Key32>(user.meta_key);
  auto k = keys_of_epoch(conn, epoch);
  if (!k) return fail(k.error());
  if (!*k) return std::optional<Key32>{};
  return std::optional<Key32>((*k)->meta_key);
}

Result<std::optional<Ed25519SigningKey>> user_signing_key_for_epoch(const db::Connection& conn,
                                                                   const keys::UserKeys& user, std::int64_t epoch) {
  // The key pair follows from the seed alone, so the rebuilt key has the same public half as
  // user.user_sign.
  if (epoch == 0) return std::optional<Ed25519SigningKey>(Ed25519SigningKey::from_seed(user.user_sign.seed().span()));
  auto k = keys_of_epoch(conn, epoch);
  if (!k) return fail(k.error());
  if (!*k) return std::optional<Ed25519SigningKey>{};
  return std::optional<Ed25519SigningKey>((*k)->user_sign);
}

// Wrapping the same secret twice gives different bytes, because age draws fresh randomness for
// each file; compare unwrapped secrets, not files.
Result<std::vector<std::uint8_t>> wrap_epoch_secret(std::span<const std::uint8_t, 32> secret,
                                                    std::span<const std::uint8_t, 32> recipient_pub) {
  auto text = age::recipient_text(recipient_pub);
  if (!text) return fail("bech32 recipient encode: " + text.error().message);
  auto recipient = age::parse_recipient(*text);
  if (!recipient) return fail("recipient parse: " + recipient.error().message);
  auto writer = age::Writer::open(*recipient);
  if (!writer) return fail("age wrap setup: " + writer.error().message);
  if (auto st = writer->write(secret); !st) return fail("age write: " + st.error().message);
  // The file is complete only after finish, which must follow the write.
  auto file = writer->finish();
  if (!file) return fail("age finish: " + file.error().message);
  return file;
}

// Each stage has its own error prefix, which tells a bad header from a wrong key or a damaged
// payload.
Result<Key32> unwrap_epoch_secret(std::span<const std::uint8_t, 32> recipient_secret,
                                  std::span<const std::uint8_t> wrapped) {
  auto text = age::identity_text(recipient_secret);
  if (!text) return fail("bech32 identity encode: " + text.error().message);
  // The identity text encodes the secret key itself, so it is moved into a SecretString instead of
  // staying in a plain string.
  primitives::SecretString identity_text(std::move(*text));
  auto identity = age::parse_identity(identity_text.str());
  if (!identity) return fail("identity parse: " + identity.error().message);
  auto reader = age::Reader::open(wrapped);
  if (!reader) return fail("age decryptor setup: " + reader.error().message);
  // Checked before unwrap, so a passphrase file gets this message and not a general decrypt error.
  if (reader->is_passphrase()) return fail("epoch secret is passphrase-encrypted, not x25519");
  if (auto st = reader->unwrap(*identity); !st) return fail("age decrypt: " + st.error().message);
  auto plain = reader->read_all();  // SecretBytes: wiped on every path when it is released
  if (!plain) return fail("age read: " + plain.error().message);
  // The fixed 32-byte span below trusts this check: with a 31-byte payload it would read past the
  // end.
  if (plain->size() != 32) return fail("epoch secret is " + std::to_string(plain->size()) + " bytes, expected 32");
  return Key32(std::span<const std::uint8_t, 32>(plain->data(), 32));
}

Key32 derive_recovery_kex_secret(std::span<const std::uint8_t, 64> bip39_seed) {
  const Key32 prk = primitives::hkdf_extract({}, bip39_seed);
  return expand(prk, labels::kRecoveryKex);
}

// No stored phrase gives an empty optional; a stored phrase that does not parse is an error.
Result<std::optional<Key32>> recovery_kex_secret_from_phrase(const db::Connection& conn) {
  auto phrase = keys::load_phrase(conn);
  if (!phrase) return fail(phrase.error());
  if (!*phrase) return std::optional<Key32>{};
  auto m = primitives::Mnemonic::parse((*phrase)->str());
  if (!m) return fail("stored phrase is invalid: " + m.error().message);
  const auto seed = m->to_seed();
  return std::optional<Key32>(derive_recovery_kex_secret(seed.span()));
}

Result<std::optional<primitives::X25519PublicKey>> recovery_kex_public_from_phrase(const db::Connection& conn) {
  auto secret = recovery_kex_secret_from_phrase(conn);
  if (!secret) return fail(secret.error());
  if (!*secret) return std::optional<primitives::X25519PublicKey>{};
  return std::optional<primitives::X25519PublicKey>(primitives::x25519_public((*secret)->span()));
}

// The same key and id give the same string, so ids can be matched without their plaintext, but
// only within one epoch's meta key.
std::string doc_id_ct(const Key32& meta_key, std::string_view doc_id) {
  return encoding::base64_encode(primitives::hmac_sha256(meta_key.span(), as_bytes(doc_id)));
}

// The hash takes no key, so it can be recomputed from the sealed bytes alone.
std::string blob_hash(std::span<const std::uint8_t> sealed) { return primitives::blake3_hex(sealed); }

}  // namespace velbrin::sync::epoch
