/*
 * Checks the hex functions on fixed inputs: round trips, the exact offset of the first bad
 * character, and the strict 64-character form.
 */
#include "encoding/hex.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velbrin::encoding {
namespace {

TEST(Hex, RoundTripAndCases) {
  const std::vector<std::uint8_t> b = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "0001abff");
  EXPECT_EQ(*hex_decode("0001abff"), b);
  EXPECT_EQ(*hex_decode("0001ABFF"), b);
  // Empty text is valid and decodes to no bytes; it is not an error.
  EXPECT_TRUE(hex_decode("")->empty());
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode("0 "));
}

TEST(Hex, DecodeNamesTheFirstCharacterThatIsNoDigit) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> bad;
  };
  // The bad character sits in the high or low place, in the first or second pair; "00-z" has two,
  // and the earlier one must win.
  for (const Case c : {Case{"00fF", std::nullopt}, Case{"g0", 0}, Case{"0g", 1}, Case{"00-z", 2}, Case{"00f ", 3}}) {
    // Half the text length, since hex_decode_into() reads two characters per output byte.
    std::vector<std::uint8_t> out(c.text.size() / 2);
    EXPECT_EQ(hex_decode_into(c.text, out), c.bad) << c.text;
    if (c.bad) {
      EXPECT_EQ(hex_decode(c.text).error().message, "invalid hex digit at offset " + std::to_string(*c.bad));
    }
  }
  EXPECT_TRUE(is_hex_digit('F'));
  EXPECT_FALSE(is_hex_digit('G'));
}

TEST(Hex, LowerHex64) {
  const std::string ok(64, 'a');
  EXPECT_TRUE(is_lower_hex64(ok));
  EXPECT_TRUE(is_lower_hex64("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_FALSE(is_lower_hex64(std::string(63, 'a')));
  EXPECT_FALSE(is_lower_hex64(std::string(65, 'a')));
  // The length is right here and in the next case, so only the last character can cause the
  // refusal.
  EXPECT_FALSE(is_lower_hex64(std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_lower_hex64(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace velbrin::encoding
