#include "encoding/hex.h"

#include <gtest/gtest.h>

namespace velbrin::encoding {
namespace {

TEST(Hex, RoundTripAndCases) {
  const std::vector<std::uint8_t> b = {0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "0001abff");
  EXPECT_EQ(*hex_decode("0001abff"), b);
  EXPECT_EQ(*hex_decode("0001ABFF"), b);
  EXPECT_TRUE(hex_decode("")->empty());
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode("0 "));
}

TEST(Hex, LowerHex64) {
  const std::string ok(64, 'a');
  EXPECT_TRUE(is_lower_hex64(ok));
  EXPECT_TRUE(is_lower_hex64("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_FALSE(is_lower_hex64(std::string(63, 'a')));
  EXPECT_FALSE(is_lower_hex64(std::string(65, 'a')));
  EXPECT_FALSE(is_lower_hex64(std::string(63, 'a') + "A"));
  EXPECT_FALSE(is_lower_hex64(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace velbrin::encoding
