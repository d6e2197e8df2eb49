/*
 * Checks that a sealed bundle opens to the same keys, that its JSON keeps its written form, that
 * bad input fails at the expected stage, and that the pairing code and proof depend on their
 * inputs. Account keys come from one fixed mnemonic, while the ephemeral and epoch keys are random
 * on each run, so results are compared with the inputs and not with stored bytes. Two tests also
 * have the age and b3sum programs confirm the result, and skip that part where the program is not
 * installed.
 */
#include "sync/key_bundle.h"

#include <gtest/gtest.h>

#include "encoding/base64.h"
#include "sync/primitives/age.h"
#include "sync/primitives/random.h"
#include "sync/primitives/x25519.h"
#include "sync/test_support.h"

namespace velbrin::sync::pairing {
namespace {

using test_support::fixed_mnemonic;

// Serves both as an epoch secret and as an X25519 private key. Any 32 bytes will do for the
// latter, since X25519 clamps the scalar itself.
Key32 random_key() {
  Key32 k;
  primitives::random_bytes(k.span());
  return k;
}

keys::UserKeys user_with_id() {
  keys::UserKeys u = keys::derive_user_keys(fixed_mnemonic());
  // derive_user_keys leaves the id unset, and from_user_keys refuses keys without one.
  u.user_id = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  return u;
}

// Only a view: the string has to outlive it. A temporary works as long as the span is used within
// the same full expression, as in the parse calls below.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(KeyBundle, SealOpenRoundTripWithDeviceAndEpochSecrets) {
  const keys::UserKeys user = user_with_id();
  const keys::DeviceKeys newcomer = keys::generate_device_identity();
  // Plays the joining device's private key. Sealing gets only its public half, opening gets the
  // key itself.
  const Key32 eph = random_key();
  const Key32 e3 = random_key();
  auto bundle = KeyBundle::from_user_keys(user);
  ASSERT_TRUE(bundle);
  // Each builder is callable only on an rvalue and returns a new bundle, which is why the calls
  // chain after a single std::move.
  KeyBundle full = std::move(*bundle)
                       .with_device(newcomer.device_sign.seed().span(), newcomer.device_id)
                       .with_epoch_secrets({{3, e3}});
  auto sealed = seal_key_bundle(full, primitives::x25519_public(eph.span()));
  ASSERT_TRUE(sealed);
  auto opened = open_key_bundle(*sealed, eph.span());
  ASSERT_TRUE(opened) << opened.error().message;

  auto identity = opened->device_identity();
  // Two levels are checked: the call succeeded, and the optional inside holds an identity.
  ASSERT_TRUE(identity && *identity);
  EXPECT_EQ((*identity)->device_id, newcomer.device_id);
  // The bundle carries only the seed, so the key pair is rebuilt and compared by its public half.
  EXPECT_EQ(primitives::Ed25519SigningKey::from_seed((*identity)->device_sign_seed.span()).public_key(),
            newcomer.device_sign.public_key());
  auto epochs = opened->epoch_secrets();
  ASSERT_TRUE(epochs);
  ASSERT_EQ(epochs->size(), 1u);
  EXPECT_EQ((*epochs)[0].epoch, 3);
  EXPECT_EQ((*epochs)[0].secret, e3);

  // Comes last because it empties the opened bundle; the device and epoch reads above need its
  // contents.
  auto keys = std::move(*opened).user_keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->user_sign.public_key(), user.user_sign.public_key());
  EXPECT_EQ(keys->user_kex, user.user_kex);
  EXPECT_EQ(keys->content_master_key, user.content_master_key);
  EXPECT_EQ(keys->meta_key, user.meta_key);
  EXPECT_EQ(keys->user_id, user.user_id);

  // Without an id the bundle must be refused at the start, before anything could be sealed.
  keys::UserKeys no_id = keys::derive_user_keys(fixed_mnemonic());
  EXPECT_EQ(KeyBundle::from_user_keys(no_id).error().message, "user_keys.user_id must be set before wrapping bundle");
}

// The written form: seven string members in order (old readers see exactly the record they know),
// the epoch secrets after them only when there are any. The age program opens the sealed bundle.
TEST(KeyBundle, WrittenFormAndAgeInterop) {
  const Key32 eph = random_key();
  const KeyBundle plain = *KeyBundle::from_user_keys(user_with_id());
  const std::string json = plain.to_json();
  EXPECT_TRUE(json.starts_with("{\"user_sign_priv\":\""));
  // Matching up to the closing brace also shows that no epoch_secrets member follows when there
  // are none, and that unset device fields are still written.
  EXPECT_TRUE(json.ends_with(",\"user_id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\"device_sign_priv\":\"\","
                             "\"device_id\":\"\"}"));
  // Placed after the JSON checks, so those run on machines without the program too.
  if (!testing_tools::have("age")) GTEST_SKIP() << "age not installed";
  testing_tools::TempDir dir;
  testing_tools::write_file(dir.file("id"), *primitives::age::identity_text(eph.span()) + "\n");
  testing_tools::write_file(dir.file("sealed"), *seal_key_bundle(plain, primitives::x25519_public(eph.span())));
  auto r = testing_tools::run("age -d -i " + dir.file("id") + " " + dir.file("sealed"));
  ASSERT_EQ(r.status, 0);
  // Byte equality shows that sealing adds nothing around the JSON and that an independent reader
  // gets the same text.
  EXPECT_EQ(r.out, json);
}

TEST(KeyBundle, ReadingRules) {
  const KeyBundle base = *KeyBundle::from_user_keys(user_with_id());
  // A well-formed key text, 44 characters for 32 bytes, reused wherever a case needs a field that
  // is not at fault.
  const std::string k32 = base.user_kex_priv.str();
  // Writes the record by hand so that a case can spoil one part of it. extra is raw JSON placed
  // after the last member, so it has to begin with its own comma.
  auto make = [&](const std::string& user_kex, const std::string& user_id, const std::string& extra) {
    return "{\"user_sign_priv\":\"" + base.user_sign_priv.str() + "\",\"user_kex_priv\":\"" + user_kex +
           "\",\"content_master_key\":\"" + base.content_master_key.str() + "\",\"meta_key\":\"" +
           base.meta_key.str() + "\",\"user_id\":\"" + user_id + "\"" + extra + "}";
  };
  const std::string uid = "6BA7B8109DAD11D180B400C04FD430C8";  // another accepted UUID form

  // Parses, with no device identity, whether the device fields are absent or one is empty.
  for (const std::string& extra : {std::string(""), std::string(",\"device_id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\""),
                                   std::string(",\"device_sign_priv\":\"" + k32 + "\",\"device_id\":\"\""),
                                   std::string(",\"unknown\":{\"a\":[1]}")}) {
    auto b = parse_key_bundle(as_span(make(k32, uid, extra)));
    ASSERT_TRUE(b) << extra << ": " << b.error().message;
    auto id = b->device_identity();
    // A missing identity must be a success with an empty optional, not an error, hence the two
    // separate checks.
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->has_value()) << extra;
    auto keys = std::move(*b).user_keys();
    ASSERT_TRUE(keys);
    // The id went in as upper-case hex without hyphens and comes out in the usual form.
    EXPECT_EQ(keys->user_id->to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  }

  struct C {
    std::string json;
    std::string parse_error;  // non-empty: parse_key_bundle fails and its text contains this
    std::string keys_error;   // else: user_keys() fails with exactly this
  } cases[] = {
      {"{\"user_sign_priv\":\"" + base.user_sign_priv.str() + "\"}", "missing field `user_kex_priv`", ""},
      {make(k32, uid, "") + " x", "parse error", ""},
      {make(k32, uid, ",\"meta_key\":\"x\""), "duplicate field `meta_key`", ""},
      {make(k32, uid, ",\"device_id\":5"), "invalid type: integer `5`", ""},
      {make(k32.substr(0, 43), uid, ""), "",
       "bundle field user_kex_priv not base64: invalid base64 length 43 (not a multiple of 4)"},
      {make(encoding::base64_encode(std::vector<std::uint8_t>(31, 1)), uid, ""), "",
       "bundle field user_kex_priv is 31 bytes, expected 32"},
      // Both the user id and the signing seed are bad: the user id is checked first.
      {[&] {
         std::string j = make(k32, "not-a-uuid", "");
         j.replace(j.find(base.user_sign_priv.str()), base.user_sign_priv.str().size(), "AAA");
         return j;
       }(),
       "", "bundle user_id is not a UUID: invalid UUID length 10"},
  };
  // The cases also fix where a rule is enforced: with parse_error set, parsing itself must fail;
  // otherwise it must succeed and user_keys() must report the fault. The 31-byte key shows why the
  // decoded size is checked, as its text is 44 characters long like a valid one.
  for (const auto& c : cases) {
    auto b = parse_key_bundle(as_span(c.json));
    if (!c.parse_error.empty()) {
      ASSERT_FALSE(b) << c.json;
      EXPECT_NE(b.error().message.find(c.parse_error), std::string::npos) << b.error().message;
      continue;
    }
    ASSERT_TRUE(b) << b.error().message;
    auto keys = std::move(*b).user_keys();
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message, c.keys_error);
  }

  // The seed is well formed, so the UUID is the only fault. Parsing accepts it, and the error
  // waits until the identity is asked for.
  auto with_bad_device = parse_key_bundle(as_span(make(k32, uid, ",\"device_sign_priv\":\"" + k32 + "\",\"device_id\":\"nope\"")));
  ASSERT_TRUE(with_bad_device);
  EXPECT_TRUE(with_bad_device->device_identity().error().message.starts_with("bundle device_id is not a UUID: "));
}

TEST(KeyBundle, OpenFailures) {
  const Key32 eph = random_key(), stranger = random_key();
  const auto sealed = *seal_key_bundle(*KeyBundle::from_user_keys(user_with_id()), primitives::x25519_public(eph.span()));
  // The file is intact but was sealed to another key, so it fails while the header is unwrapped.
  EXPECT_TRUE(open_key_bundle(sealed, stranger.span()).error().message.starts_with("age decrypt: "));
  auto flipped = sealed;
  // An age payload ends in a 16-byte tag, so the twentieth byte from the end is ciphertext. The
  // header still unwraps with the right key, and authentication fails only when the payload is
  // read.
  flipped[flipped.size() - 20] ^= 1;
  EXPECT_TRUE(open_key_bundle(flipped, eph.span()).error().message.starts_with("age read: "));
  // 200 equal bytes carry no age header, so opening stops before any key is tried.
  const std::vector<std::uint8_t> random_bytes(200, 0x5a);
  EXPECT_TRUE(open_key_bundle(random_bytes, eph.span()).error().message.starts_with("age decryptor setup: "));
  // The text-armoured form is refused at the same stage, because bundles are exchanged only as
  // binary age files.
  const std::string armoured = "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n";
  EXPECT_TRUE(open_key_bundle(as_span(armoured), eph.span()).error().message.starts_with("age decryptor setup: "));
  const auto pw = testing_tools::read_file(std::string(VELBRIN_SOURCE_DIR) +
                                           "/backend/src/sync/primitives/testdata/passphrase.age");
  // The file is real age data, so this shows that the kind of encryption is checked before the
  // unwrap.
  EXPECT_EQ(open_key_bundle(pw, eph.span()).error().message, "bundle is passphrase-encrypted, not x25519-recipient");
  // A sealed text that is not a bundle.
  auto w = primitives::age::Writer::open(*primitives::age::parse_recipient(
      *primitives::age::recipient_text(primitives::x25519_public(eph.span()))));
  (void)w->write(as_span(std::string("{\"user_id\":1}")));
  // Decryption succeeds and the text is valid JSON, so the failure comes from the record rules:
  // user_sign_priv is looked up first and is missing.
  EXPECT_TRUE(open_key_bundle(*w->finish(), eph.span()).error().message.starts_with("bundle JSON parse: "));
}

// The six digits for fixed inputs, recomputed by b3sum from the 97-byte message.
TEST(PairSas, MatchesB3sumAndKeepsLeadingZeros) {
  const Uuid token = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  std::array<std::uint8_t, 32> key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::string msg = pair_sas_message(token, key);
  ASSERT_EQ(msg.size(), 97u);
  // The token text starts right after the 16-byte label and is closed by the newline.
  EXPECT_EQ(msg.substr(16, 37), "0f8fad5b-d9cb-469f-a165-70867728950e\n");
  const std::string code = compute_pair_sas(token, key);
  ASSERT_EQ(code.size(), 6u);
  // The same token in upper case without hyphens must give the same code, since the message uses
  // the parsed UUID's own text.
  EXPECT_EQ(compute_pair_sas(*Uuid::parse("0F8FAD5BD9CB469FA16570867728950E"), key), code);
  auto flipped = key;
  // One changed bit in the last key byte is enough to show that the whole key is hashed.
  flipped[31] ^= 1;
  EXPECT_NE(compute_pair_sas(token, flipped), code);
  EXPECT_NE(compute_pair_sas(Uuid::random_v4(), key), code);

  if (!testing_tools::have("b3sum")) GTEST_SKIP() << "b3sum not installed";
  testing_tools::TempDir dir;
  // Keys chosen so that one code has a remainder below 100000: its leading zero must stay.
  int checked = 0;
  bool saw_leading_zero = false;
  // Runs until three codes have been compared and one of them began with a zero. About one code in
  // ten does, so 400 keys are ample.
  for (int i = 0; i < 400 && (checked < 3 || !saw_leading_zero); ++i) {
    key[0] = static_cast<std::uint8_t>(i);
    // Carries the counter into a second byte; with key[0] alone, i = 256 would repeat the key of i
    // = 0.
    key[1] = static_cast<std::uint8_t>(i >> 8);
    const std::string c = compute_pair_sas(token, key);
    const bool leading_zero = c[0] == '0';
    // After three comparisons only a code with a leading zero is still of interest, which avoids
    // starting b3sum for the others.
    if (checked >= 3 && !leading_zero) continue;
    testing_tools::write_file(dir.file("msg"), pair_sas_message(token, key));
    const std::string digest = testing_tools::trim(testing_tools::run("b3sum --no-names " + dir.file("msg")).out);
    ASSERT_EQ(digest.size(), 64u);
    std::uint32_t v = 0;
    // Goes from the fourth byte back to the first to rebuild the little-endian number: a digest
    // starting 40e20100 gives 0x0001e240, or 123456.
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<std::uint32_t>(std::stoul(digest.substr(2 * b, 2), nullptr, 16));
    char expect[7];
    std::snprintf(expect, sizeof expect, "%06u", v % 1000000);
    EXPECT_EQ(c, expect);
    saw_leading_zero |= leading_zero;
    ++checked;
  }
  // Fails if the search ended without meeting the padded case, which would otherwise go untested
  // unnoticed.
  EXPECT_TRUE(saw_leading_zero);
}

// A relay that swaps in its own ephemeral key cannot produce the proof without the pair secret.
TEST(PairProof, BindsTheKeyToThePairingCode) {
  const Key32 secret = generate_pair_secret();
  const Uuid token = Uuid::random_v4();
  const auto joiner = primitives::x25519_public(random_key().span());
  const auto relay_key = primitives::x25519_public(random_key().span());
  const auto proof = compute_pair_proof(secret, token, joiner);
  EXPECT_TRUE(verify_pair_proof(secret, token, joiner, proof));
  // This and the next two checks change one input each (key, secret, token), so each is shown to
  // matter by itself.
  EXPECT_FALSE(verify_pair_proof(secret, token, relay_key, proof));
  EXPECT_FALSE(verify_pair_proof(generate_pair_secret(), token, joiner, proof));
  EXPECT_FALSE(verify_pair_proof(secret, Uuid::random_v4(), joiner, proof));
  // A correct but shortened proof must fail: matching the first 31 bytes is not enough.
  EXPECT_FALSE(verify_pair_proof(secret, token, joiner, std::span(proof).first(31)));

  const std::string text = encoding::base64_encode(secret.span());
  EXPECT_EQ(*decode_pair_secret(text), secret);
  // The 40 characters kept are 30 bytes and "AA==" adds one more, so the text is valid base64 of
  // the wrong size.
  EXPECT_FALSE(decode_pair_secret(text.substr(0, 40) + "AA=="));  // 31 bytes... or other length
  // Three characters are not a whole base64 group, so this one fails in the decoder, before the
  // size check.
  EXPECT_FALSE(decode_pair_secret("abc"));
}

}  // namespace
}  // namespace velbrin::sync::pairing
