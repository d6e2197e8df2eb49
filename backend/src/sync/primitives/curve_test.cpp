// Ed25519, X25519 and the XChaCha20-Poly1305 AEAD that the envelope uses, against their published
// vectors.
#include <gtest/gtest.h>

#include <sodium.h>

#include "encoding/hex.h"
#include "sync/primitives/ed25519.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/random.h"
#include "sync/primitives/test_tools.h"
#include "sync/primitives/x25519.h"

namespace velbrin::sync::primitives {
namespace {

using testing_tools::unhex;

std::string hex(std::span<const std::uint8_t> b) { return encoding::hex_encode(b); }

// Views the first N bytes without copying them, so v must hold at least N bytes and outlive the
// span. The tests therefore keep the unhex results in named variables.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& v) {
  return std::span<const std::uint8_t, N>(v.data(), N);
}

// RFC 8032 section 7.1, TEST 1 to 3.
TEST(Ed25519, Rfc8032Vectors) {
  struct C {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const auto seed = unhex(c.seed);
    const auto key = Ed25519SigningKey::from_seed(fixed<32>(seed));
    EXPECT_EQ(hex(key.public_key()), c.pub);
    EXPECT_EQ(hex(key.seed().span()), c.seed);
    const auto msg = unhex(c.msg);
    const auto sig = key.sign(msg);
    // Ed25519 signing is deterministic, with no random input, so the whole signature can be
    // compared with the published one.
    EXPECT_EQ(hex(sig), c.sig);
    EXPECT_TRUE(ed25519_verify(key.public_key(), msg, sig));
    auto bad = sig;
    // Byte 10 lies in the first half of the signature, the encoded point R; one changed bit there
    // must be enough for refusal.
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(key.public_key(), msg, bad));
    auto other = msg;
    // Even a zero byte at the end makes another message; for the first vector the empty message
    // becomes one zero byte.
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(key.public_key(), other, sig));
  }
}

TEST(Ed25519, RejectsInvalidPublicKeys) {
  const auto key = Ed25519SigningKey::generate();
  const std::vector<std::uint8_t> msg = {1, 2, 3};
  const auto sig = key.sign(msg);
  std::array<std::uint8_t, 32> identity_point{};
  // In the little-endian encoding this is y = 1 with the sign bit clear.
  identity_point[0] = 1;  // the neutral element: small order
  EXPECT_FALSE(ed25519_verify(identity_point, msg, sig));
  std::array<std::uint8_t, 32> all_ff;
  // With the sign bit set aside, the bytes read as y = 2^255 - 1, which is above the field prime
  // 2^255 - 19.
  all_ff.fill(0xff);  // not a canonical field element
  EXPECT_FALSE(ed25519_verify(all_ff, msg, sig));
}

// RFC 7748 section 5.2 (single scalar multiplications) and section 6.1 (the Diffie-Hellman pair).
TEST(X25519, Rfc7748Vectors) {
  struct C {
    const char *scalar, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    const auto s = unhex(c.scalar), u = unhex(c.u);
    // The second u ends in 0x93, so its top bit is set; X25519 must ignore that bit to reach the
    // published result.
    auto out = x25519_shared(fixed<32>(s), fixed<32>(u));
    ASSERT_TRUE(out);
    EXPECT_EQ(hex(out->span()), c.out);
  }
  const auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_pub = x25519_public(fixed<32>(alice));
  const auto bob_pub = x25519_public(fixed<32>(bob));
  EXPECT_EQ(hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key. Both must reach the same value,
  // as the order of the two multiplications does not matter.
  const auto k1 = x25519_shared(fixed<32>(alice), bob_pub);
  const auto k2 = x25519_shared(fixed<32>(bob), alice_pub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex(k1->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(k2->span()), hex(k1->span()));
}

// X25519 clamps the scalar to a multiple of 8, which cancels points whose order divides 8. The
// product is therefore zero for whatever secret is drawn, and the random key does not make the
// outcome vary.
TEST(X25519, AllZeroSharedSecretIsRefused) {
  Key32 secret;
  random_bytes(secret.span());
  std::array<std::uint8_t, 32> zero{}, one{};
  one[0] = 1;  // u = 0 and u = 1 are low-order points: the product is zero
  EXPECT_FALSE(x25519_shared(secret.span(), zero));
  EXPECT_FALSE(x25519_shared(secret.span(), one));
}

// draft-irtf-cfrg-xchacha-03 appendix A.3.1, through the libsodium call the envelope makes.
TEST(XChaCha20Poly1305, DraftVector) {
  // The test calls libsodium directly, so the library has to be initialised here first.
  ensure_sodium();
  const auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  // The call appends the 16-byte Poly1305 tag to the ciphertext, so the 114 bytes of text need
  // 130.
  std::vector<std::uint8_t> ct(pt.size() + 16);
  unsigned long long n = 0;
  // The nullptr stands for a secret nonce, which this construction does not use; n receives the
  // length written.
  crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &n, reinterpret_cast<const std::uint8_t*>(pt.data()),
                                             pt.size(), aad.data(), aad.size(), nullptr, nonce.data(), key.data());
  // The whole buffer is compared, so the last 32 hex digits also check the tag and, through it,
  // the additional data.
  EXPECT_EQ(hex(ct),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c67"
            "08c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da"
            "9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
}

}  // namespace
}  // namespace velbrin::sync::primitives
