#include "ids/uuid.h"

#include <array>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace velbrin::ids {
namespace {

TEST(NewUuidV4, FormVersionAndVariant) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(NewUuidV4, BytesAndTheirText) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(uuid_text(b), "00112233-4455-6677-8899-aabbccddeeff");
  const auto fresh = new_uuid_v4_bytes();
  EXPECT_EQ(fresh[6] >> 4, 4);     // version 4
  EXPECT_EQ(fresh[8] >> 6, 0b10);  // RFC 4122 variant
}

TEST(NewUuidV4, RandomBitsAreNotStuck) {
  // Over 2000 identifiers every free hex position takes many values; a source stuck at one byte
  // pattern (or a broken nibble split) shows up as a position with few distinct digits.
  std::array<std::set<char>, 36> digits;
  for (int i = 0; i < 2000; ++i) {
    const auto id = new_uuid_v4();
    for (int p = 0; p < 36; ++p) digits[p].insert(id[p]);
  }
  for (int p = 0; p < 36; ++p) {
    if (p == 8 || p == 13 || p == 18 || p == 23) EXPECT_EQ(digits[p].size(), 1u);
    else if (p == 14) EXPECT_EQ(digits[p].size(), 1u);
    else if (p == 19) EXPECT_EQ(digits[p].size(), 4u);
    else EXPECT_EQ(digits[p].size(), 16u) << "position " << p;
  }
}

}  // namespace
}  // namespace velbrin::ids
