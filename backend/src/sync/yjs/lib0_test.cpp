// lib0 primitives: the byte forms every peer shares, the UTF-8 and UTF-16 rules of its strings,
// and the JSON text the version 1 format embeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sync/yjs/json_text.h"
#include "sync/yjs/lib0.h"

namespace velbrin::sync::yjs {
namespace {

// Takes ints so that numbers and character literals mix in one list; the range constructor narrows
// each of them to a byte.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }
std::vector<uint8_t> text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Each value is written and read back, and at_end() proves that the reader used up exactly the
// bytes the writer made. For 300 the low seven bits are 0x2C, sent as 0xAC with the continuation
// bit, and 300 >> 7 leaves 0x02. The largest accepted integer has 53 bits, seven groups of seven
// and a last one of four, hence the final 0x0F.
TEST(Lib0, VarUintMatchesTheReferenceBytes) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> encoded;
  };
  const Case cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {4294967295u, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {kMaxSafeInteger, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    Writer(out).write_var_uint(c.value);
    EXPECT_EQ(out, c.encoded) << c.value;
    Cursor r(c.encoded.data(), c.encoded.size());
    EXPECT_EQ(r.read_var_uint(), c.value);
    EXPECT_TRUE(r.ok() && r.at_end());
  }
}

// The first byte holds only six bits of magnitude, because 0x40 is the sign and 0x80 the
// continuation bit. So 63 still fits in one byte, while 64 leaves the low six bits empty and
// carries 64 >> 6 = 1 into a second byte: 0x80 0x01, or 0xC0 0x01 when negative.
TEST(Lib0, VarIntKeepsSignAndNegativeZero) {
  struct Case {
    std::vector<uint8_t> encoded;
    uint64_t magnitude;
    bool negative;
  };
  const Case cases[] = {
      {bytes({0x00}), 0, false},
      {bytes({0x40}), 0, true},  // "negative zero": the run-length columns use it as a flag
      {bytes({0x3F}), 63, false},
      {bytes({0x80, 0x01}), 64, false},
      {bytes({0x41}), 1, true},
      {bytes({0xC0, 0x01}), 64, true},
  };
  for (const Case& c : cases) {
    Cursor r(c.encoded.data(), c.encoded.size());
    auto v = r.read_var_int();
    EXPECT_TRUE(r.ok() && r.at_end());
    EXPECT_EQ(v.magnitude, c.magnitude);
    EXPECT_EQ(v.negative, c.negative);
    std::vector<uint8_t> out;
    // Uses the overload with a separate sign, because an int64_t cannot hold negative zero:
    // passing plain 0 would write 0x00 where 0x40 is expected.
    Writer(out).write_var_int(c.magnitude, c.negative);
    EXPECT_EQ(out, c.encoded);
  }
}

// In the second case the eighth byte is shifted by 49 bits, so its 0x10 sets bit 53, the first bit
// above the limit; the same length ending in 0x0F is still valid. The last case never exceeds
// zero, so the reader has to bound the number of bytes as well as the value.
TEST(Lib0, BadIntegersFailWithoutReadingPastTheEnd) {
  const std::vector<uint8_t> cases[] = {
      bytes({0x80}),                                                  // truncated
      bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}),        // 2^53
      bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),  // far past 2^53
      bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),  // endless zeros
  };
  for (const auto& c : cases) {
    Cursor r(c.data(), c.size());
    EXPECT_EQ(r.read_var_uint(), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.read_var_uint(), 0u);  // stays failed and at the end
    EXPECT_TRUE(r.at_end());
  }
  // With no bytes at all, the signed reader has to test for the end before it looks at the sign
  // bit of the first byte.
  std::vector<uint8_t> empty;
  Cursor r(empty.data(), 0);
  r.read_var_int();
  EXPECT_EQ(r.error(), DecodeError::end_of_data);
}

TEST(Lib0, StringsAreStrictUtf8CountedInUtf16Units) {
  struct Case {
    std::vector<uint8_t> s;
    bool valid;
    uint64_t units;
  };
  const Case cases[] = {
      {text(""), true, 0},
      {text("plain ascii text, longer than eight bytes"), true, 41},
      {text("\xC3\xA9"), true, 1},                 // é
      {text("\xE4\xB8\xAD"), true, 1},             // 中
      {text("\xF0\x9F\x98\x80"), true, 2},         // 😀, a surrogate pair in UTF-16
      {text("\xEF\xBB\xBF"), true, 1},             // a byte-order mark is kept, not dropped
      {text("\xC0\x80"), false, 0},                // overlong NUL
      {text("\xE0\x80\xAF"), false, 0},            // overlong
      {text("\xED\xA0\x80"), false, 0},            // an encoded surrogate
      {text("\xF4\x90\x80\x80"), false, 0},        // past U+10FFFF
      {text("\xF0\x9F\x98"), false, 0},            // truncated
      {text("abc\xFF"), false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so the count of 0 for the empty string must have
    // been written by the call. After a rejected string the count is not compared.
    uint64_t units = 99;
    EXPECT_EQ(utf8_units(c.s.data(), c.s.size(), units), c.valid) << std::string(c.s.begin(), c.s.end());
    if (c.valid) {
      EXPECT_EQ(units, c.units);
    }
  }
  // The prefix announces 4294967295 bytes and one follows. The length has to be compared with what
  // remains before the position moves.
  std::vector<uint8_t> huge_length = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'});
  Cursor r(huge_length.data(), huge_length.size());
  r.read_var_string();
  EXPECT_EQ(r.error(), DecodeError::end_of_data);
}

TEST(Lib0, AnyValuesOfEveryTagAreRead) {
  // A container is a tag, a count and its entries, and an object entry puts a length-prefixed key
  // before its value. The 118 case therefore reads as {a: 1, b: [null]}.
  const std::vector<uint8_t> good[] = {
      bytes({127}), bytes({126}), bytes({121}), bytes({120}),
      bytes({125, 0x41}),
      bytes({124, 0x3F, 0x00, 0x00, 0x00}),
      bytes({123, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}),
      bytes({122, 0, 0, 0, 0, 0, 0, 0, 1}),
      bytes({119, 2, 'h', 'i'}),
      bytes({118, 2, 1, 'a', 125, 1, 1, 'b', 117, 1, 126}),
      bytes({116, 3, 1, 2, 3}),
  };
  for (const auto& v : good) {
    Cursor r(v.data(), v.size());
    r.skip_any();
    // skip_any returns nothing, so landing exactly on the end is the proof that each value's
    // length was understood.
    EXPECT_TRUE(r.ok() && r.at_end());
  }
  // Tags 115 and 128 lie just outside the accepted range 116 to 127. The others are a float cut
  // short, a string that is not UTF-8, and a count that only a check inside the entry loop can
  // stop early.
  const std::vector<uint8_t> bad[] = {
      bytes({115}), bytes({0}), bytes({128}), bytes({124, 0x3F}), bytes({119, 1, 0xFF}),
      bytes({117, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 126}),  // four billion entries announced, one there
  };
  for (const auto& v : bad) {
    Cursor r(v.data(), v.size());
    r.skip_any();
    EXPECT_FALSE(r.ok());
  }
}

// Builds 200000 arrays of one element inside each other, far beyond kMaxAnyDepth. Skipping and
// printing are checked separately, since both have to stop at the limit before the stack runs out.
TEST(Lib0, DeeplyNestedAnyFailsCleanly) {
  std::vector<uint8_t> v;
  for (int i = 0; i < 200000; ++i) {
    v.push_back(117);
    v.push_back(1);
  }
  // Closes the innermost array with a real value, so the input is complete and depth is the only
  // reason left to fail.
  v.push_back(126);
  Cursor r(v.data(), v.size());
  r.skip_any();
  EXPECT_EQ(r.error(), DecodeError::any_too_deep);
  // A failed cursor stays failed, so the second walk needs a new one over the same bytes.
  Cursor r2(v.data(), v.size());
  std::vector<uint8_t> out;
  any_to_json(r2, out);
  EXPECT_EQ(r2.error(), DecodeError::any_too_deep);
}

TEST(JsonText, AcceptsWhatJsonParseAccepts) {
  const char* good[] = {"null", " true ", "0", "-0.5e+10", "\"a\\u00e9\\n\"", "[]", "{}", "[1,[2,{\"a\":[]}]]",
                        "{\"a\" : 1 , \"b\":\"\\ud800\"}", "\t\r\n\"x\"\n"};
  const char* bad[] = {"", "undefined", "01", "1.", ".5", "-", "[1,]", "{\"a\":1,}", "{a:1}", "\"\x01\"",
                       "\"\\x\"", "[1] 2", "'a'", "NaN", "[", "{\"a\"}", "\"unterminated"};
  for (const char* s : good) EXPECT_TRUE(json_text_valid(reinterpret_cast<const uint8_t*>(s), std::strlen(s))) << s;
  for (const char* s : bad) EXPECT_FALSE(json_text_valid(reinterpret_cast<const uint8_t*>(s), std::strlen(s))) << s;
  // 100000 nested arrays have to be accepted, so the validator cannot borrow the depth limit of
  // `any` values or recurse once per level.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_TRUE(json_text_valid(reinterpret_cast<const uint8_t*>(deep.data()), deep.size()));
}

// JavaScript changes to exponent form from 1e21 upwards and below 1e-6, so the cases sit on both
// sides of each border. The digits are the shortest that read back as the same double, which for
// 0.1 + 0.2 takes seventeen.
TEST(JsonText, NumbersPrintAsJavaScriptPrintsThem) {
  struct Case {
    double v;
    const char* js;
  };
  const Case cases[] = {{0.5, "0.5"},       {-1.25, "-1.25"},   {1e21, "1e+21"},        {1e20, "100000000000000000000"},
                        {1e-7, "1e-7"},     {1e-6, "0.000001"}, {123.456, "123.456"},    {1099511627776.0, "1099511627776"},
                        {0.1 + 0.2, "0.30000000000000004"},     {5e-324, "5e-324"},      {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const Case& c : cases) EXPECT_EQ(js_number_text(c.v), c.js);
}

// What undefined becomes depends on its place: null at the top level and inside an array, but a
// dropped member inside an object. A byte array prints as an object keyed by index, as
// JSON.stringify prints a Uint8Array. The text is compared exactly, so key order counts too.
TEST(JsonText, AnyBecomesJsonStringifyText) {
  struct Case {
    std::vector<uint8_t> any;
    std::string json;
  };
  const Case cases[] = {
      // keys: array indices first in numeric order, then insertion order; a repeated key keeps
      // its first place and last value; "__proto__" and undefined members vanish
      {bytes({118, 6, 1, 'b', 125, 1, 2, '1', '0', 125, 2, 1, '2', 125, 3, 1, 'b', 125, 4, 9, '_', '_', 'p', 'r', 'o', 't',
              'o', '_', '_', 126, 1, 'u', 127}),
       R"({"2":3,"10":2,"b":4})"},
      {bytes({117, 3, 127, 124, 0x7F, 0xC0, 0x00, 0x00, 125, 0x40}), "[null,null,0]"},  // undefined, NaN, -0
      {bytes({116, 2, 7, 255}), R"({"0":7,"1":255})"},
      {bytes({119, 5, '"', '\\', '\n', 0x01, 'x'}), R"("\"\\\n\u0001x")"},
      {bytes({127}), "null"},
  };
  for (const Case& c : cases) {
    Cursor r(c.any.data(), c.any.size());
    std::vector<uint8_t> out;
    any_to_json(r, out);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(std::string(out.begin(), out.end()), c.json);
  }
}

}  // namespace
}  // namespace velbrin::sync::yjs
