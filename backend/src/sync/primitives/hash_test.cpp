/*
 * Checks the hash and key derivation functions against published vectors, against command-line
 * tools where those are installed, and against each other. Inputs and expected values are written
 * as hex, turned into bytes by unhex and compared as lower-case hex. The HKDF cases still check
 * their fixed vectors without openssl, but the BLAKE3 comparison is skipped when b3sum is absent.
 * The stream test needs no outside reference: it holds the piecewise digests to the one-shot
 * functions.
 */
#include "sync/primitives/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "encoding/hex.h"
#include "sync/primitives/test_tools.h"

namespace velbrin::sync::primitives {
namespace {

using testing_tools::run;
using testing_tools::unhex;

std::string hex(std::span<const std::uint8_t> b) { return encoding::hex_encode(b); }

// One vector, with its byte strings in hex; len counts output bytes, so okm has twice as many
// digits.
struct HkdfCase {
  const char* ikm;
  const char* salt;
  const char* info;
  std::size_t len;
  const char* prk;
  const char* okm;
};

// RFC 5869 appendix A, test cases 1 to 3; each is also recomputed by OpenSSL's HKDF.
TEST(Hkdf, Rfc5869VectorsAndOpenssl) {
  // The 80 bytes 0x00 to 0x4f. The loops below build the salt from 0x60 to 0xaf and the info from
  // 0xb0 to 0xff, also 80 bytes each. A salt this long exceeds HMAC's 64-byte block, so it is
  // hashed before use.
  const std::string long_ikm = [] {
    std::string s;
    for (int i = 0; i < 0x50; ++i) s += encoding::hex_encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
    return s;
  }();
  const std::string long_salt = [] {
    std::string s;
    for (int i = 0x60; i < 0xb0; ++i) s += encoding::hex_encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
    return s;
  }();
  const std::string long_info = [] {
    std::string s;
    for (int i = 0xb0; i < 0x100; ++i) s += encoding::hex_encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
    return s;
  }();
  const HkdfCase cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {long_ikm.c_str(), long_salt.c_str(), long_info.c_str(), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  const bool openssl = testing_tools::have("openssl");
  for (const auto& c : cases) {
    const auto prk = hkdf_extract(unhex(c.salt), unhex(c.ikm));
    // The intermediate PRK is checked by itself, so a failure shows whether extract or expand is
    // at fault.
    EXPECT_EQ(hex(prk.span()), c.prk);
    std::vector<std::uint8_t> okm(c.len);
    ASSERT_TRUE(hkdf_expand(prk, unhex(c.info), okm));
    EXPECT_EQ(hex(okm), c.okm);
    if (openssl) {
      // Empty salt and info are left off the command line altogether, which stands for the same
      // thing: no salt means 32 zero bytes and no info means an empty string.
      std::string cmd = "openssl kdf -keylen " + std::to_string(c.len) + " -kdfopt digest:SHA256 -kdfopt hexkey:" +
                        c.ikm + (std::string(c.salt).empty() ? "" : std::string(" -kdfopt hexsalt:") + c.salt) +
                        (std::string(c.info).empty() ? "" : std::string(" -kdfopt hexinfo:") + c.info) + " HKDF";
      auto r = run(cmd);
      ASSERT_EQ(r.status, 0) << cmd;
      std::string theirs;
      // Keeps only the hex digits, in lower case, so separators and line ends in the tool's output
      // do not matter.
      for (char ch : r.out) {
        if (std::isxdigit(static_cast<unsigned char>(ch))) theirs.push_back(static_cast<char>(std::tolower(ch)));
      }
      EXPECT_EQ(theirs, c.okm);
    }
  }
}

TEST(Hkdf, ExpandLimit) {
  const Key32 prk = hkdf_extract({}, unhex("00"));
  // The largest output allowed, 255 * 32 bytes, and one byte more.
  std::vector<std::uint8_t> max(8160), over(8161);
  EXPECT_TRUE(hkdf_expand(prk, {}, max));
  EXPECT_FALSE(hkdf_expand(prk, {}, over));
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated output).
TEST(HmacSha256, Rfc4231Vectors) {
  // 262 hex digits make 131 bytes of 0xaa, longer than the 64-byte block, so these keys take the
  // path that hashes the key first.
  const std::string aa131(262, 'a');
  struct C {
    std::string key, data, mac;
  } cases[] = {
      {std::string(40, '0').replace(0, 40, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "4869205468657265",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(40, 'a'), std::string(100, 'd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(100, 'c').replace(0, 100, [] {
         // Fifty times the byte 0xcd; the result replaces all 100 placeholder characters.
         std::string s;
         for (int i = 0; i < 50; ++i) s += "cd";
         return s;
       }()),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {aa131, encoding::hex_encode(as_bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       encoding::hex_encode(as_bytes("This is a test using a larger than block-size key and a larger than block-size "
                                     "data. The key needs to be hashed before being used by the HMAC algorithm.")),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The expected MAC is printed on failure to tell which case it was.
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(unhex(c.key), unhex(c.data))), c.mac) << c.mac;
}

// BLAKE3 against Debian's b3sum on the lengths around its chunk (1024) and block (64) edges.
TEST(Blake3, MatchesB3sum) {
  if (!testing_tools::have("b3sum")) GTEST_SKIP() << "b3sum not installed";
  testing_tools::TempDir dir;
  for (std::size_t len : {0u, 1u, 64u, 1023u, 1024u, 1025u, 2048u, 3073u, (1u << 20) + 1}) {
    std::vector<std::uint8_t> data(len);
    // The pattern repeats every 251 bytes, which does not divide 64 or 1024, so neighbouring
    // blocks and chunks differ and a mix-up in their order would change the digest.
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    const std::string path = dir.file("in" + std::to_string(len));
    testing_tools::write_file(path, data);
    auto r = run("b3sum --no-names " + path);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(blake3_hex(data), testing_tools::trim(r.out)) << "length " << len;
  }
}

TEST(Sha256, EmptyInput) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Both digests given their input in pieces (empty ones included, cut across BLAKE3's 1024-byte
// chunks and SHA-256's 64-byte blocks) are those of the input whole.
TEST(HashStreams, PiecesGiveTheDigestOfTheWhole) {
  // 12295 bytes: three runs of 4096 and a tail of 7.
  std::vector<std::uint8_t> data(3 * 4096 + 7);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 % 251);
  // Each list gives piece lengths, and what is left over goes in as one last piece. {1, 63, 64,
  // 1023, 1025} cuts at 1, 64, 128, 1151 and 2176, both on and off block edges; {} sends
  // everything in the last piece.
  const std::vector<std::vector<std::size_t>> cuts = {{}, {0}, {1, 63, 64, 1023, 1025}, {4096, 4096, 4096}, {5, 0, 8000}};
  for (const auto& sizes : cuts) {
    Sha256Stream sha;
    Blake3Stream b3;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      // Keeps a list that adds up to more than the data from running past its end.
      n = std::min(n, data.size() - at);
      sha.add(std::span(data).subspan(at, n));
      b3.add(std::span(data).subspan(at, n));
      at += n;
    }
    sha.add(std::span(data).subspan(at));
    b3.add(std::span(data).subspan(at));
    EXPECT_EQ(sha.finish(), sha256(data)) << sizes.size();
    EXPECT_EQ(b3.finish(), blake3(data)) << sizes.size();
  }
}

}  // namespace
}  // namespace velbrin::sync::primitives
