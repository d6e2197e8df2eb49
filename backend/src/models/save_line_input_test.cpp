/*
 * Runs a table of JSON texts through SaveLineInput::parse and compares each outcome with either an
 * expected value or an exact error message. Going through parse covers the strict text parse and
 * from_json together, which the repeated-key case needs.
 */
#include "models/save_line_input.h"

#include <gtest/gtest.h>

namespace velbrin::models {
namespace {

TEST(SaveLineInput, ObjectAndArrayForms) {
  // Two of the number cases sit on an edge: 1.0 is refused although its value is whole, and
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit integer.
  struct Case {
    const char* text;
    // An empty want marks a case that must fail; only then is error read, so successful cases
    // leave it null.
    std::optional<SaveLineInput> want;
    const char* error;
  } cases[] = {
      {R"({"text":"a","state":"settled"})", SaveLineInput{"a", "settled", std::nullopt}, nullptr},
      {R"({"text":"a","state":"s","pause_duration_ms":null})", SaveLineInput{"a", "s", std::nullopt}, nullptr},
      {R"({"state":"s","text":"a","pause_duration_ms":1500,"extra":[1]})", SaveLineInput{"a", "s", 1500}, nullptr},
      {R"(["a","s",null])", SaveLineInput{"a", "s", std::nullopt}, nullptr},
      {R"(["a","s",-7])", SaveLineInput{"a", "s", -7}, nullptr},
      {R"({"text":"a","state":"s","pause_duration_ms":2.5})", std::nullopt,
       "invalid type: floating point `2.5`, expected i64 (field `pause_duration_ms`)"},
      {R"({"text":"a","state":"s","pause_duration_ms":1.0})", std::nullopt,
       "invalid type: floating point `1.0`, expected i64 (field `pause_duration_ms`)"},
      {R"({"text":"a","state":"s","pause_duration_ms":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64 (field `pause_duration_ms`)"},
      {R"({"text":"a"})", std::nullopt, "missing field `state`"},
      {R"({})", std::nullopt, "missing field `text`"},
      {R"({"text":"a","text":"b","state":"s"})", std::nullopt, "duplicate field `text`"},
      {R"({"text":5,"state":"s"})", std::nullopt, "invalid type: integer `5`, expected a string (field `text`)"},
      {R"(["a"])", std::nullopt, "invalid length 1, expected struct SaveLineInput with 3 elements"},
      {R"(["a","s"])", std::nullopt, "invalid length 2, expected struct SaveLineInput with 3 elements"},
      {R"(["a","s",null,1])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"("a")", std::nullopt, "invalid type: string \"a\", expected struct SaveLineInput"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct SaveLineInput"},
  };
  for (const auto& c : cases) {
    auto r = SaveLineInput::parse(c.text);
    if (c.want) {
      // ASSERT leaves the test at once, so *r below is not read from a failed result. The streamed
      // r.error() is evaluated only when the assertion fails.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace velbrin::models
