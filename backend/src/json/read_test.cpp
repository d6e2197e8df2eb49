/*
 * Pins the results and error texts of the typed JSON readers. One table runs to_i64 over the edges
 * of the signed 64-bit range and over the other JSON types; a second test reads one object's
 * members through Fields. Inputs go through parse_strict, so the number types are the ones real
 * text produces.
 */
#include "json/read.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace velbrin::json {
namespace {

// The result is dereferenced unchecked, so the text must be valid JSON.
nlohmann::json P(const char* t) { return *parse_strict(t); }

TEST(ToI64, OnlyExactIntegersInRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
    const char* error;
  } cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"1500", 1500, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", {}, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", {}, "invalid type: floating point"},
      {"1.0", {}, "invalid type: floating point `1.0`, expected i64"},
      {"5e0", {}, "invalid type: floating point `5.0`, expected i64"},
      {"2.5", {}, "invalid type: floating point `2.5`, expected i64"},
      {"\"5\"", {}, "invalid type: string \"5\", expected i64"},
      {"true", {}, "invalid type: boolean `true`, expected i64"},
      {"null", {}, "invalid type: null, expected i64"},
      {"[]", {}, "invalid type: sequence, expected i64"},
      {"{}", {}, "invalid type: map, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = to_i64(P(c.text));
    // A filled want selects the success branch, so a row with an error text leaves it empty.
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.text;
      // rfind with position 0 matches only at the start, which lets the row for
      // -9223372036854775809 leave out how the rounded number is printed.
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.text << " -> " << r.error().message;
    }
  }
}

TEST(Fields, MembersByName) {
  // The object is kept in a named variable because f points to it.
  auto v = P(R"({"s":"x","n":7,"b":false,"z":null,"l":["a","b"],"f":1.5})");
  auto f = Fields::of(v, "struct T");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->string("s"), "x");
  EXPECT_EQ(*f->i64("n"), 7);
  EXPECT_EQ(*f->boolean("b"), false);
  EXPECT_EQ(*f->string_list("l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*f->opt_string("z"), std::nullopt);
  EXPECT_EQ(*f->opt_string("absent"), std::nullopt);
  EXPECT_EQ(*f->opt_i64("n"), 7);
  EXPECT_EQ(f->string("absent").error().message, "missing field `absent`");
  EXPECT_EQ(f->string("z").error().message, "invalid type: null, expected a string (field `z`)");
  // An optional read excuses only a missing member or null, so 1.5 is still an error.
  EXPECT_EQ(f->opt_i64("f").error().message, "invalid type: floating point `1.5`, expected i64 (field `f`)");
  EXPECT_EQ(f->string_list("s").error().message, "invalid type: string \"x\", expected a sequence (field `s`)");
  EXPECT_EQ(Fields::of(P("[1]"), "struct T").error().message, "invalid type: sequence, expected struct T");
  EXPECT_EQ(Fields::of(P("3"), "struct T").error().message, "invalid type: integer `3`, expected struct T");
}

}  // namespace
}  // namespace velbrin::json
