/*
 * Derives the account keys from a mnemonic, creates random device keys, and keeps both in database
 * rows through key_rows. Storing user keys tries the secret store first and then writes the rows
 * whatever the outcome, while loading reads only the rows. If one of the four user key rows is
 * missing, the keys are derived again from the stored phrase. Nothing here opens a transaction, so
 * a caller that needs several row writes to succeed or fail together has to provide one.
 */
#include "sync/keys.h"

#include <atomic>
#include <chrono>

#include "logging/log.h"
#include "sync/key_rows.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/labels.h"
#include "sync/primitives/random.h"
#include "sync/secret_store.h"

namespace velbrin::sync::keys {
namespace {

using primitives::as_bytes;
using primitives::SecretArray;
using primitives::SecretBytes;

constexpr std::string_view kLogTarget = "velbrin_lib::sync::keys";

// Shared by the whole process and atomic, so that concurrent loads still log the warning once.
std::atomic<bool> g_warned{false};

// The length is assumed, not checked: callers must have made sure that the row holds 32 bytes, or
// the span reaches past its end.
std::span<const std::uint8_t, 32> as32(const SecretBytes& b) { return std::span<const std::uint8_t, 32>(b.data(), 32); }

// The result can be ignored because HKDF-Expand refuses only outputs longer than 255 hash blocks,
// and 32 bytes is far below that.
Key32 expand(const Key32& prk, std::string_view label) {
  Key32 out;
  (void)primitives::hkdf_expand(prk, as_bytes(label), out.span());
  return out;
}

std::string length_error(std::string_view role, std::size_t len, std::size_t want) {
  return std::string(role) + " row is " + std::to_string(len) + " bytes, expected " + std::to_string(want);
}

secret_store::SecretBundle bundle_of(const UserKeys& k, std::optional<SecretString> phrase) {
  return secret_store::SecretBundle{std::move(phrase), k.user_sign.seed(), k.user_kex, k.content_master_key,
                                    k.meta_key};
}

// The secret store's outcome decides only what is logged; the returned result is that of the
// database rows. Without a phrase the bundle goes to the store with that part empty.
Result<void> store_with_bundle(const db::Connection& conn, const UserKeys& keys,
                               const std::optional<std::string_view>& phrase) {
  std::optional<SecretString> bundle_phrase;
  if (phrase) bundle_phrase = SecretString(std::string(*phrase));
  const auto bundle = bundle_of(keys, std::move(bundle_phrase));
  if (auto st = secret_store::store_bundle(bundle); !st) {
    // The desktop store keeps nothing by design: no write was tried, so none failed.
    if (st.error().kind == secret_store::SecretStoreError::Kind::Unavailable) {
      logging::logger(kLogTarget)->info("user keys stored in sync_keys only ({})", st.error().text);
    } else {
      logging::logger(kLogTarget)
          ->warn("keyring write failed ({}); user keys will live in sync_keys only", st.error().display());
    }
  }
  return write_user_key_rows(conn, keys, phrase);
}

}  // namespace

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a negative timestamp.
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Whole seconds and the remainder are converted separately, and the fraction is cut off:
  // 1.234567 seconds becomes 1000 + 234 = 1234.
  return static_cast<std::int64_t>(secs.count()) * 1000 + static_cast<std::int64_t>(nanos.count() / 1000000);
}

// The Mnemonic result is used unchecked because its input size is fixed: BIP39 adds 8 checksum
// bits to 256 bits of entropy, and 264 bits are exactly 24 words of 11 bits.
SecretString sync_generate_phrase() {
  SecretArray<32> entropy;
  primitives::random_bytes(entropy.span());
  auto m = Mnemonic::from_entropy(entropy.span());  // 32 bytes always give 24 words
  return SecretString(m->phrase());
}

// Fully determined by the mnemonic, which is what lets a phrase restore an account. One extract
// step condenses the 64-byte seed, then a separate label gives each key its own value. Changing a
// label would change that key for existing phrases. The user id cannot be derived and stays unset.
UserKeys derive_user_keys(const Mnemonic& mnemonic) {
  const SecretArray<64> seed = mnemonic.to_seed();
  const Key32 prk = primitives::hkdf_extract({}, seed.span());
  const Key32 sign_seed = expand(prk, labels::kUserSign);
  return UserKeys{Ed25519SigningKey::from_seed(sign_seed.span()), expand(prk, labels::kUserKex),
                  expand(prk, labels::kContentMaster), expand(prk, labels::kMetaKey), std::nullopt};
}

// Nothing here depends on the phrase, so two devices of one account get different keys. They last
// only if the caller passes them to store_device_keys.
DeviceKeys generate_device_identity() {
  Key32 kex;
  primitives::random_bytes(kex.span());
  return DeviceKeys{Ed25519SigningKey::generate(), kex, Uuid::random_v4()};
}

Result<std::optional<SecretString>> load_phrase(const db::Connection& conn) {
  auto row = key_rows::load_key_row(conn, kRolePhrase);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<SecretString>{};
  const SecretBytes& b = **row;
  std::string text(reinterpret_cast<const char*>(b.data()), b.size());
  SecretString phrase(std::move(text));
  // Validate UTF-8 without copying the phrase anywhere else.
  const auto& s = phrase.str();
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0x41 gives 1, 0xc3 gives 2, 0xe2 gives 3 and 0xf0
    // gives 4. A continuation byte such as 0x80 matches no pattern and gives 0, which is refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text is marked bad here, which also keeps the loop
    // below from reading past the end.
    bool bad = n == 0 || i + n > s.size();
    for (std::size_t k = 1; !bad && k < n; ++k) bad = (static_cast<unsigned char>(s[i + k]) >> 6) != 2;
    if (!bad && n > 1) {
      // Refuse overlong forms, surrogates and code points beyond U+10FFFF.
      std::uint32_t cp = c & (0x7f >> n);
      // The lead byte contributes its low 7 - n bits and each following byte six more. For c3 a9
      // that is 3, then 3 * 64 + 0x29 = 0xe9.
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      // The bytes c0 80 decode to 0 although one byte would do, so they are overlong; ed a0 80
      // decodes to 0xd800, a surrogate.
      bad = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff);
    }
    // Gives only the position where the bad sequence starts, so no part of the phrase reaches the
    // message.
    if (bad) return fail("bip39 phrase row is not UTF-8: invalid utf-8 sequence at byte " + std::to_string(i));
    i += n;
  }
  return std::optional<SecretString>(std::move(phrase));
}

Result<std::optional<UserKeyMaterial>> load_user_key_material(const db::Connection& conn) {
  // The positions matter: the rows are read in this order and picked by index when UserKeys is
  // built below.
  constexpr std::string_view roles[] = {kRoleUserSign, kRoleUserKex, kRoleContentMaster, kRoleMetaKey};
  std::optional<SecretBytes> rows[4];
  bool all = true;
  for (int i = 0; i < 4; ++i) {
    auto r = key_rows::load_key_row(conn, roles[i]);
    if (!r) return fail(r.error());
    rows[i] = std::move(*r);
    all = all && rows[i].has_value();
  }
  // Lengths are looked at only once all four rows exist. If one is missing, the others are
  // ignored, even malformed ones, and the phrase decides.
  if (all) {
    for (int i = 0; i < 4; ++i) {
      // A row of the wrong length is an error and does not fall back to the phrase, so damage is
      // not hidden.
      if (rows[i]->size() != 32) return fail(length_error(roles[i], rows[i]->size(), 32));
    }
    UserKeys k{Ed25519SigningKey::from_seed(as32(*rows[0])), Key32(as32(*rows[1])), Key32(as32(*rows[2])),
               Key32(as32(*rows[3])), std::nullopt};
    // Having no phrase is fine here, but a phrase row that cannot be read fails the whole load,
    // even with four good keys.
    auto phrase = load_phrase(conn);
    if (!phrase) return fail(phrase.error());
    return std::optional<UserKeyMaterial>(UserKeyMaterial{std::move(k), std::move(*phrase)});
  }
  auto phrase = load_phrase(conn);
  if (!phrase) return fail(phrase.error());
  if (!*phrase) return std::optional<UserKeyMaterial>{};
  auto m = Mnemonic::parse((*phrase)->str());
  if (!m) return fail("stored bip39 phrase is invalid: " + m.error().message);
  // The derived keys are not written back, so each load repeats the derivation until something
  // stores the rows.
  return std::optional<UserKeyMaterial>(UserKeyMaterial{derive_user_keys(*m), std::move(*phrase)});
}

Result<std::optional<UserKeys>> load_user_keys(const db::Connection& conn) {
  auto material = load_user_key_material(conn);
  if (!material) return fail(material.error());
  if (!*material) return std::optional<UserKeys>{};
  UserKeys keys = std::move((*material)->keys);
  // Only the keys are needed from here on, so the phrase is released before the remaining database
  // work.
  material->reset();
  // exchange() sets the flag and returns its old value in one step, so just the first caller sees
  // false.
  if (!g_warned.exchange(true)) {
    logging::logger(kLogTarget)
        ->warn(
            "sync keys are kept in the database, not in the system keyring (this desktop build keeps the sync "
            "identity there): they are as safe as the database file, readable to anyone with file-system access "
            "unless a passphrase encrypts it.");
  }
  auto user_id = key_rows::load_user_id(conn);
  if (!user_id) return fail(user_id.error());
  if (*user_id) {
    // An id that does not parse leaves user_id unset and the load still succeeds;
    // KeyBundle::from_user_keys then refuses such keys.
    if (auto u = Uuid::parse(**user_id)) keys.user_id = *u;
  }
  return std::optional<UserKeys>(std::move(keys));
}

// A read error or a malformed row gives false as well, so false does not prove that nothing is
// stored.
bool user_keys_in_database(const db::Connection& conn) {
  auto material = load_user_key_material(conn);
  return material && material->has_value();
}

// The signing seed and the id are both required; if either row is missing, the device counts as
// not set up. This load can also write, as it fills in the key-exchange secret.
Result<std::optional<DeviceKeys>> load_device_keys(const db::Connection& conn) {
  auto sign = key_rows::load_key_row(conn, kRoleDeviceSign);
  if (!sign) return fail(sign.error());
  if (!*sign) return std::optional<DeviceKeys>{};
  auto id = key_rows::load_key_row(conn, kRoleDeviceId);
  if (!id) return fail(id.error());
  if (!*id) return std::optional<DeviceKeys>{};
  if ((*sign)->size() != 32) return fail(length_error(kRoleDeviceSign, (*sign)->size(), 32));
  // The id is stored as its 16 raw bytes, not as UUID text.
  if ((*id)->size() != 16) return fail(length_error(kRoleDeviceId, (*id)->size(), 16));
  auto device_sign = Ed25519SigningKey::from_seed(as32(**sign));
  const Uuid device_id = Uuid::from_bytes(std::span<const std::uint8_t, 16>((*id)->data(), 16));
  auto kex_row = key_rows::load_key_row(conn, kRoleDeviceKex);
  if (!kex_row) return fail(kex_row.error());
  Key32 kex;
  // A secret of the wrong length is treated like a missing one and replaced, unlike the two rows
  // above, where it is an error.
  if (*kex_row && (*kex_row)->size() == 32) {
    kex = Key32(as32(**kex_row));
  } else {
    // Devices set up before they had a key-exchange secret gain one on their first load.
    primitives::random_bytes(kex.span());
    // The new secret is returned only after it has been stored; otherwise the next load would
    // create a different one.
    if (auto st = key_rows::store_key_row(conn, kRoleDeviceKex, kex.span(), now_ms()); !st) return fail(st.error());
  }
  return std::optional<DeviceKeys>(DeviceKeys{std::move(device_sign), kex, device_id});
}

// The order limits the harm of a failure midway. With only the seed written, load_device_keys
// finds no device; with seed and id written, it makes a new key-exchange secret.
Result<void> store_device_keys(const db::Connection& conn, const DeviceKeys& keys) {
  if (auto st = key_rows::store_key_row(conn, kRoleDeviceSign, keys.device_sign.seed().span(), now_ms()); !st) {
    return st;
  }
  if (auto st = key_rows::store_key_row(conn, kRoleDeviceId, keys.device_id.bytes, now_ms()); !st) return st;
  return key_rows::store_key_row(conn, kRoleDeviceKex, keys.device_kex.span(), now_ms());
}

// Writing the phrase first means that a failure among the key rows still leaves enough to derive a
// complete set. Without a phrase, an existing phrase row is left as it was. One timestamp is
// shared by the rows of a call.
Result<void> write_user_key_rows(const db::Connection& conn, const UserKeys& keys,
                                 const std::optional<std::string_view>& phrase) {
  const std::int64_t at = now_ms();
  if (phrase) {
    if (auto st = key_rows::store_key_row(conn, kRolePhrase, as_bytes(*phrase), at); !st) return st;
  }
  if (auto st = key_rows::store_key_row(conn, kRoleUserSign, keys.user_sign.seed().span(), at); !st) return st;
  if (auto st = key_rows::store_key_row(conn, kRoleUserKex, keys.user_kex.span(), at); !st) return st;
  if (auto st = key_rows::store_key_row(conn, kRoleContentMaster, keys.content_master_key.span(), at); !st) return st;
  return key_rows::store_key_row(conn, kRoleMetaKey, keys.meta_key.span(), at);
}

// Stores the phrase next to the keys derived from it, so both ways of loading lead to the same
// keys.
Result<void> store_user_keys_from_phrase(const db::Connection& conn, const Mnemonic& mnemonic) {
  const UserKeys keys = derive_user_keys(mnemonic);
  return store_with_bundle(conn, keys, std::string_view(mnemonic.phrase()));
}

Result<void> store_user_keys(const db::Connection& conn, const UserKeys& keys) {
  return store_with_bundle(conn, keys, std::nullopt);
}

// Lets a test see the one-time warning again, whatever ran earlier in the process.
void reset_warn_once_for_tests() { g_warned.store(false); }

}  // namespace velbrin::sync::keys
