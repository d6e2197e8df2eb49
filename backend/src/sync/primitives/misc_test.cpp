// UUID text forms, Bech32 and the secret containers.
#include <gtest/gtest.h>

#include "sync/primitives/bech32.h"
#include "sync/primitives/labels.h"
#include "sync/primitives/secret_bytes.h"
#include "sync/primitives/uuid.h"

namespace velbrin::sync::primitives {
namespace {

// Hyphenated, upper-case, bare, braced and URN spellings must all parse, and all print back in the
// one lower-case hyphenated form.
TEST(Uuid, TextForms) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* form : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    auto u = Uuid::parse(form);
    ASSERT_TRUE(u) << form << ": " << u.error().message;
    EXPECT_EQ(u->to_string(), canon);
  }
  EXPECT_EQ(Uuid::parse(canon)->bytes[0], 0x6b);  // RFC 4122 byte order: text order
  // In turn: empty, one digit short, a wrong separator, a digit that is not hex, and an unclosed
  // brace.
  for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  const Uuid a = Uuid::random_v4(), b = Uuid::random_v4();
  EXPECT_NE(a, b);
  // In the text form, index 14 is the first digit of the third group and holds the version; index
  // 19 opens the fourth group, where the variant bits allow only 8, 9, a or b.
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
}

// BIP-173's valid Bech32 strings, and its rules on case and checksum.
TEST(Bech32, Bip173Vectors) {
  for (const char* valid : {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                            "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w"}) {
    EXPECT_TRUE(bech32_decode(valid)) << valid;
  }
  for (const char* invalid : {"A12uEL5L", "pzry9x0s0muk", "1pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3", "A1G7SGD8",
                              "10a06t8", "1qzzfhee"}) {
    EXPECT_FALSE(bech32_decode(invalid)) << invalid;
  }
  const std::vector<std::uint8_t> data = {0, 1, 2, 0xfe, 0xff};
  auto text = bech32_encode("test", data);
  ASSERT_TRUE(text);
  auto back = bech32_decode(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hrp, "test");
  // Passing both end pointers makes a difference in length fail as well.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back->data.data(), back->data.data() + back->data.size()));
  std::string flipped = *text;
  // "test1" fills indexes 0 to 4, so index 6 is a data character. Both q and p belong to the
  // Bech32 alphabet, so only the checksum can reject the change.
  flipped[6] = flipped[6] == 'q' ? 'p' : 'q';
  EXPECT_FALSE(bech32_decode(flipped));
}

TEST(SecretBytes, CopyMoveAndTruncate) {
  SecretBytes a(std::vector<std::uint8_t>{1, 2, 3, 4});
  SecretBytes b = a;
  // The copy has its own buffer, and equality compares contents, so b can still vouch for c after
  // a is moved from.
  EXPECT_EQ(a, b);
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from state is part of the contract
  EXPECT_EQ(c, b);
  c.truncate(2);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.data()[1], 2);
  std::string s = "a secret phrase long enough to live on the heap";
  wipe_string(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace velbrin::sync::primitives
