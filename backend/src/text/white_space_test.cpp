#include "text/white_space.h"

#include <gtest/gtest.h>

namespace velbrin::text {
namespace {

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" a ", "a"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"\xc2\x85x\xc2\xa0", "x"},                            // U+0085 NEL, U+00A0 NBSP
      {"\xe1\x9a\x80x\xe2\x80\x80\xe2\x80\x8a", "x"},       // U+1680, U+2000, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", "x"},  // U+2028 U+2029 U+202F U+205F U+3000
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B ZERO WIDTH SPACE is not White_Space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                    // U+FEFF neither
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},                    // U+180E (no longer White_Space)
      {"\xc2\xa0\xff", "\xff"},                              // invalid byte stops the trim
      {"x\xa0", "x\xa0"},                                    // a lone continuation byte is not NBSP
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(IsBlank, Table) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("   "));
  EXPECT_TRUE(is_blank("\xe3\x80\x80\t"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));
}

}  // namespace
}  // namespace velbrin::text
