/*
 * Checks the request signature from its text layout up to an outside verification. The layout test
 * compares with fixed strings, and the header test looks at what two calls with the same input
 * return. The OpenSSL test rebuilds the signed text from the returned headers and lets the
 * command-line tool judge it.
 */
#include "sync/signing.h"

#include <gtest/gtest.h>

#include "encoding/base64.h"
#include "encoding/hex.h"
#include "sync/primitives/test_tools.h"

namespace velbrin::sync::signing {
namespace {

using testing_tools::run;

// Makes a new identity on each call, so a test that signs and then verifies has to keep the one
// object.
keys::DeviceKeys device() { return keys::generate_device_identity(); }

TEST(Signing, CanonicalTextLayout) {
  const std::vector<std::uint8_t> body = {'{', '}'};
  const std::string text = canonical_string("POST", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "/v1/users/u/ops?since=5",
                                            "1700000000123", "00112233445566778899aabbccddeeff", body);
  // The last line is the SHA-256 of the two body bytes, so a change of hex case fails here as
  // surely as a change of field order.
  EXPECT_EQ(text,
            "POST\n6ba7b810-9dad-11d1-80b4-00c04fd430c8\n/v1/users/u/ops?since=5\n1700000000123\n"
            "00112233445566778899aabbccddeeff\n44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  const std::string get = canonical_string("GET", "d", "/v1/x", "1", "n", {});
  // Six fields need five line feeds; a sixth would mean the text ends in one.
  EXPECT_EQ(std::count(get.begin(), get.end(), '\n'), 5);
  // An empty body is still hashed: the last line is the digest of zero bytes, not an empty line.
  EXPECT_TRUE(get.ends_with("\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Signing, HeadersHaveTheirForms) {
  const auto d = device();
  const auto a = sign_request(d, "GET", "/v1/users/u/devices", {});
  const auto b = sign_request(d, "GET", "/v1/users/u/devices", {});
  EXPECT_EQ(a.device_id, d.device_id.to_string());
  // A 64-byte signature is 21 groups of three bytes and one byte over, so base64 gives 22 * 4 = 88
  // characters, the last two being padding.
  EXPECT_EQ(a.signature.size(), 88u);
  EXPECT_TRUE(a.signature.ends_with("=="));
  EXPECT_EQ(a.nonce.size(), 32u);
  EXPECT_TRUE(encoding::hex_decode(a.nonce));
  // Both calls can fall in the same millisecond, so the nonce is what must tell them apart.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_FALSE(a.timestamp.empty());
  // A leading zero would mean the fallback for a clock before 1970.
  EXPECT_NE(a.timestamp[0], '0');
  EXPECT_TRUE(std::all_of(a.timestamp.begin(), a.timestamp.end(), ::isdigit));
}

// The relay's side of the check, done by OpenSSL over the canonical text rebuilt from the headers.
TEST(Signing, OpensslVerifiesTheSignature) {
  if (!testing_tools::have("openssl")) GTEST_SKIP() << "openssl not installed";
  testing_tools::TempDir dir;
  const auto d = device();
  const std::string path = "/v1/users/8f1c/ops?since=10&limit=50&stream=2";
  const std::vector<std::uint8_t> body = {'{', '"', 'a', '"', ':', '1', '}'};
  const auto h = sign_request(d, "POST", path, body);
  // SubjectPublicKeyInfo of an Ed25519 key: fixed 12-byte prefix, then the 32 key bytes.
  auto spki = testing_tools::unhex("302a300506032b6570032100");
  spki.insert(spki.end(), d.device_sign.public_key().begin(), d.device_sign.public_key().end());
  const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + encoding::base64_encode(spki) + "\n-----END PUBLIC KEY-----\n";
  testing_tools::write_file(dir.file("pub.pem"), pem);
  // The tool reads the signature as raw bytes, so the base64 is undone first.
  testing_tools::write_file(dir.file("sig"), *encoding::base64_decode_strict(h.signature));
  auto verify = [&](const std::string& signed_path) {
    testing_tools::write_file(dir.file("msg"), canonical_string("POST", h.device_id, signed_path, h.timestamp, h.nonce, body));
    // Ed25519 signs the message itself, hence -rawin in place of a digest made beforehand. Exit
    // status 0 means verified.
    return run("openssl pkeyutl -verify -pubin -inkey " + dir.file("pub.pem") + " -rawin -in " + dir.file("msg") +
               " -sigfile " + dir.file("sig"))
        .status;
  };
  // Both checks use one signature and differ only in the path, which shows that the query is
  // covered by it.
  EXPECT_EQ(verify(path), 0);
  EXPECT_NE(verify("/v1/users/8f1c/ops?since=11&limit=50&stream=2"), 0);  // a changed query value
}

TEST(Signing, TimestampIsTheClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto t = std::stoll(timestamp_now());
  // Both values are cut to whole milliseconds, so they may be equal.
  EXPECT_GE(t, before);
}

}  // namespace
}  // namespace velbrin::sync::signing
