/*
 * Checks parse_strict through tables of texts and through the number types it yields. Accepted
 * texts are compared with a ready-made DOM, refused ones with a fragment of their error message.
 * The refusals cover repeated keys at several depths, trailing text, comments and bad string
 * bytes.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

namespace velbrin::json {
namespace {

TEST(ParseStrict, AcceptsOneValueWithWhiteSpace) {
  struct Case {
    const char* text;
    nlohmann::json want;
  } cases[] = {
      {"  {}  ", nlohmann::json::object()},
      {"\t\r\n[1,2]\n", nlohmann::json::array({1, 2})},
      {"\"x\"", "x"},
      {"null", nullptr},
      {R"({"a":{"b":[{"c":1},{"c":2}]},"d":[[],[{}]]})",
       nlohmann::json::parse(R"({"a":{"b":[{"c":1},{"c":2}]},"d":[[],[{}]]})")},
      // The same key in different objects is no repetition.
      {R"([{"k":1},{"k":2},{"o":{"k":3}}])", nlohmann::json::parse(R"([{"k":1},{"k":2},{"o":{"k":3}}])")},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

TEST(ParseStrict, Refusals) {
  struct Case {
    const char* text;
    const char* needle;  // part of the error text
  } cases[] = {
      {"", "parse error"},
      {"   ", "parse error"},
      {"{", "parse error"},
      {"{} x", "parse error"},
      {"{}{}", "parse error"},
      {"[1,]", "parse error"},
      {"// c\n{}", "parse error"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
      {"{\"o\":{\"k\":1,\"k\":1}}", "duplicate field `k`"},
      {"[{\"x\":[{\"y\":0,\"y\":0}]}]", "duplicate field `y`"},
      {"\"\xff\"", "parse error"},           // invalid UTF-8 inside a string
      {"\"a\x01\"", "parse error"},          // raw control character
      {"NaN", "parse error"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_NE(v.error().message.find(c.needle), std::string::npos) << c.text << " -> " << v.error().message;
    // The library's bracketed exception id must have been cut off before the message reaches the
    // caller.
    EXPECT_EQ(v.error().message.find("[json.exception"), std::string::npos) << v.error().message;
  }
}

// Size and spelling decide the type: 9223372036854775808 is 2^63, too big for signed but not for
// unsigned 64 bits, while 18446744073709551616 is 2^64 and falls to floating point.
// is_number_integer is true for unsigned values too, so it holds for 5 as well as -5.
TEST(ParseStrict, NumbersKeepTheirWrittenForm) {
  auto v = parse_strict(R"([5, -5, 1.0, 5e0, 9223372036854775808, 18446744073709551616, -0])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_integer());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_unsigned());
  EXPECT_TRUE((*v)[5].is_number_float());
  EXPECT_TRUE((*v)[6].is_number_integer());
}

// StrictDom keeps the open containers in a vector, so 100000 nested arrays take heap space rather
// than a call frame each.
TEST(ParseStrict, DeepNestingNeedsNoRecursion) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = parse_strict(deep);
  EXPECT_TRUE(v.has_value());
}

}  // namespace
}  // namespace velbrin::json
