/*
 * Checks the authored-operation wrapper from both sides: bodies sealed by seal_authored must open
 * and verify, and hand-built plaintexts must be sorted into authored, authorless or malformed.
 * Each test builds its own World of random keys. Its record() assembles a correct envelope by
 * hand, and seal_text encrypts any text under the same key and op id, so decryption succeeds and
 * the outcome depends on the envelope parsing alone.
 */
#include "sync/op_auth.h"

#include <gtest/gtest.h>

#include "encoding/base64.h"
#include "sync/primitives/random.h"

namespace velbrin::sync::op_auth {
namespace {

struct World {
  primitives::Key32 content;
  keys::DeviceKeys device = keys::generate_device_identity();
  primitives::Ed25519SigningKey user_sign = primitives::Ed25519SigningKey::generate();
  primitives::Uuid op = primitives::Uuid::random_v4();
  std::vector<std::uint8_t> payload = {'{', '"', 'k', '"', ':', '1', '}'};
  // The other members get their values from initializers; the content key has to be filled here,
  // before a test seals with it.
  World() { primitives::random_bytes(content.span()); }

  AuthoredEnvelope record() const {
    AuthoredEnvelope e;
    e.p = encoding::base64_encode(payload);
    e.aid = device.device_id.to_string();
    e.apk = encoding::base64_encode(device.device_sign.public_key());
    // The signed message is the 16 id bytes followed by the payload, here 16 + 7 = 23 bytes, with
    // no separator or length between them.
    std::vector<std::uint8_t> msg(op.bytes.begin(), op.bytes.end());
    msg.insert(msg.end(), payload.begin(), payload.end());
    e.osig = encoding::base64_encode(device.device_sign.sign(msg));
    // This signature covers the raw 32 key bytes, not the base64 text that goes into apk.
    e.asig = encoding::base64_encode(user_sign.sign(device.device_sign.public_key()));
    return e;
  }
  std::vector<std::uint8_t> seal_text(const std::string& plaintext) const {
    return envelope::encrypt_op(content.span(), op.bytes,
                                std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  }
};

TEST(OpAuth, SealedBodyOpensAndVerifies) {
  World w;
  const auto sealed = seal_authored(w.content.span(), w.op.bytes, w.payload, w.device, w.user_sign);
  auto opened = open_authored(w.content.span(), sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, w.payload);
  EXPECT_EQ(opened->op_id, w.op.bytes);
  ASSERT_TRUE(opened->author);
  EXPECT_EQ(opened->author->author_device_id, w.device.device_id.to_string());
  EXPECT_EQ(check_author(*opened, w.user_sign.public_key()), AuthorCheck::Verified);

  // Another epoch's user-signing key, another op id, another payload: no longer the same author.
  const auto other_epoch = primitives::Ed25519SigningKey::generate();
  // Here only the signature over the device key can fail, since op id and payload are unchanged.
  // The next two checks keep the right user key and break the signature over the op instead.
  EXPECT_FALSE(verify_author(w.op.bytes, *opened->author, opened->payload, other_epoch.public_key()));
  EXPECT_FALSE(verify_author(primitives::Uuid::random_v4().bytes, *opened->author, opened->payload,
                             w.user_sign.public_key()));
  auto changed = opened->payload;
  // Flipping the lowest bit turns '{' (0x7B) into 'z' (0x7A), so one bit of difference must be
  // enough to fail.
  changed[0] ^= 1;
  EXPECT_FALSE(verify_author(w.op.bytes, *opened->author, changed, w.user_sign.public_key()));
}

TEST(OpAuth, WrittenFormIsCompactInKeyOrder) {
  World w;
  const std::string json = write_authored_envelope(w.record());
  EXPECT_TRUE(json.starts_with("{\"av\":1,\"p\":\""));
  // The quotes belong to the search text. Base64 has neither quotes nor spaces, so a match is a
  // real key and not a piece of a value.
  const auto p = json.find("\"p\""), aid = json.find("\"aid\""), apk = json.find("\"apk\""),
             osig = json.find("\"osig\""), asig = json.find("\"asig\"");
  EXPECT_TRUE(p < aid && aid < apk && apk < osig && osig < asig);
  EXPECT_EQ(json.find(' '), std::string::npos);
}

// Plaintexts that are not version-1 records open as bodies without author, and the pull pass's
// check refuses them like a bad signature.
TEST(OpAuth, UnauthoredAndMalformedBodies) {
  World w;
  const AuthoredEnvelope good = w.record();
  std::string as_v2 = write_authored_envelope(good);
  // The replaced text "av":1 is six characters long, quotes included.
  as_v2.replace(as_v2.find("\"av\":1"), 6, "\"av\":2");
  std::string as_300 = as_v2;
  as_300.replace(as_300.find("\"av\":2"), 6, "\"av\":300");
  const std::string reordered = "{\"asig\":\"" + good.asig + "\",\"x\":[1,2],\"osig\":\"" + good.osig +
                                "\",\"apk\":\"" + good.apk + "\",\"aid\":\"" + good.aid + "\",\"p\":\"" + good.p +
                                "\",\"av\":1}";
  const std::string as_array = "[1,\"" + good.p + "\",\"" + good.aid + "\",\"" + good.apk + "\",\"" + good.osig +
                               "\",\"" + good.asig + "\"]";
  // In the duplicate key row, substr(7) cuts the leading {"av":1 from the written form, which
  // leaves a record that starts with av twice and is otherwise correct.
  struct C {
    const char* what;
    std::string plaintext;
    bool authored;
  } cases[] = {
      {"plain operation JSON", R"({"kind":"line","text":"x"})", false},
      {"av 2", as_v2, false},
      {"av 300", as_300, false},
      {"trailing text", write_authored_envelope(good) + " x", false},
      {"trailing white space", write_authored_envelope(good) + " \t\r\n", true},
      {"keys reordered with an extra key", reordered, true},
      {"array form", as_array, true},
      {"duplicate key", "{\"av\":1,\"av\":1" + write_authored_envelope(good).substr(7), false},
  };
  // Opening succeeds in every row. A plaintext that is not accepted as a record comes back whole
  // as the payload, without an author.
  for (const auto& c : cases) {
    auto opened = open_authored(w.content.span(), w.seal_text(c.plaintext));
    ASSERT_TRUE(opened) << c.what;
    EXPECT_EQ(opened->author.has_value(), c.authored) << c.what;
    if (c.authored) {
      EXPECT_EQ(opened->payload, w.payload) << c.what;
      EXPECT_EQ(check_author(*opened, w.user_sign.public_key()), AuthorCheck::Verified) << c.what;
    } else {
      EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), c.plaintext) << c.what;
      EXPECT_EQ(check_author(*opened, w.user_sign.public_key()), AuthorCheck::NoAuthor) << c.what;
    }
  }

  // Each row spoils one field of a good record. Such a record is recognised as authored, so the
  // result is an error and not an authorless body. "!!!!" has a valid base64 length but no valid
  // characters, and gives the same text as a wrong size.
  struct M {
    std::string AuthoredEnvelope::*field;
    std::string value;
    const char* debug;
  } malformed[] = {
      {&AuthoredEnvelope::p, "AAA", "Malformed(\"payload b64: invalid base64 length 3 (not a multiple of 4)\")"},
      {&AuthoredEnvelope::apk, encoding::base64_encode(std::vector<std::uint8_t>(31)),
       "Malformed(\"author_sign_pub not 32 bytes\")"},
      {&AuthoredEnvelope::osig, "!!!!", "Malformed(\"op_sig not 64 bytes\")"},
      {&AuthoredEnvelope::asig, encoding::base64_encode(std::vector<std::uint8_t>(65)),
       "Malformed(\"authorized_sig not 64 bytes\")"},
  };
  for (const auto& m : malformed) {
    AuthoredEnvelope e = good;
    e.*m.field = m.value;
    auto opened = open_authored(w.content.span(), w.seal_text(write_authored_envelope(e)));
    ASSERT_FALSE(opened) << m.debug;
    EXPECT_EQ(opened.error().debug(), m.debug);
  }
  // The signing seed serves as a 32-byte key that differs from the content key. The three-byte
  // input after it is refused as too short, before any key matters.
  auto wrong_key = open_authored(w.user_sign.seed().span(), w.seal_text("x"));
  EXPECT_EQ(wrong_key.error().debug(), "Decrypt(Aead)");
  EXPECT_EQ(open_authored(w.content.span(), std::vector<std::uint8_t>(3)).error().debug(), "Decrypt(Truncated)");
}

}  // namespace
}  // namespace velbrin::sync::op_auth
