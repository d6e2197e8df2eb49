/*
 * Holds the two compact JSON writers against answers from outside them. Sorted output is compared
 * with what Python returns for the same documents, insertion order with a literal. Input that is
 * bad UTF-8, floating-point or binary is compared with nlohmann's own replacing dump. Each check
 * compares whole strings, so one stray space or a differently spelled escape fails it.
 */
#include "json/write.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/python_reference_testing.h"

namespace velbrin::json {
namespace {

TEST(DumpCompactSorted, EqualsPythonSortKeysCompact) {
  const char* docs[] = {
      R"({"op":"set","key":"k","value":null})",
      R"({"b":{"z":1,"a":[{"y":true,"x":false}]},"a":"A","B":"upper sorts first","_":"_ after upper"})",
      // byte order: "é" (0xC3 0xA9) after "z"; "\u00e9" keys compare by their UTF-8 bytes
      "{\"z\":1,\"\xc3\xa9\":2,\"e\":3,\"\xf0\x9f\x98\x80\":4,\"\xe2\x82\xac\":5}",
      // control characters, quotes, backslash, slash, DEL and non-ASCII text
      R"({"t":"line1\nline2\t\"q\" back\\slash / \u0001 \u001f \u007f \b\f\r","u":"caf\u00e9 \u20ac \ud83d\ude00"})",
      R"({"content_json":"{\"type\":\"doc\",\"content\":[{\"type\":\"paragraph\"}]}","n":-9223372036854775808,"m":18446744073709551615})",
      R"([{"k":[]},{},[],""])",
      R"({"\u2028":"line separator","\u0000":"nul key"})",
  };
  const std::vector<std::string> texts(std::begin(docs), std::end(docs));
  // Python gets the whole batch in one call and its answers are matched by index, so the size
  // check must come before `want[i]` is read.
  const auto want = testing::python_canonical(texts);
  ASSERT_EQ(want.size(), texts.size()) << "python3 did not answer";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto v = parse_strict(texts[i]);
    ASSERT_TRUE(v) << texts[i] << ": " << v.error().message;
    EXPECT_EQ(dump_compact_sorted(*v), want[i]) << texts[i];
  }
}

TEST(DumpCompact, KeepsInsertionOrder) {
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = nullptr;
  // nlohmann reads a list of pairs that each start with a string as an object, so this is a nested
  // object with "y" before "b", not an array of arrays.
  o["m"] = {{"y", 1}, {"b", 2}};
  EXPECT_EQ(dump_compact(o), R"({"z":1,"a":null,"m":{"y":1,"b":2}})");
}

TEST(DumpCompact, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // one escape.
  nlohmann::json v = std::string("a\xff" "b");
  EXPECT_EQ(dump_compact_sorted(v), "\"a\xef\xbf\xbd" "b\"");
}

// Values python's reader cannot express (bad UTF-8, floats, binary) must come out exactly as
// nlohmann's own replacing dump writes them, wherever in a string the bad bytes sit.
TEST(DumpCompact, MatchesNlohmannReplacingDumpOnEdgeValues) {
  // Lengths matter here: "abcdefgh" fills one eight-byte step, leaving the cut-off sequence to the
  // byte-by-byte tail, while in "abcdefg\xe2\x82" the bad lead byte is the eighth. The explicit 10
  // keeps the text after the NUL.
  const std::string strings[] = {
      "\xff", "ab\xc3", "abcdefg\xe2\x82", "abcdefgh\xf0\x9f\x98", "\xc0\xaf overlong", "\xe0\x80\xaf",
      "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80 above max", "\xf5\x80\x80\x80", "lone \x80 continuation",
      "12345678\"\\\x01\x1f\x7f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ok", "", std::string("nul\0inside", 10)};
  nlohmann::json values = nlohmann::json::array();
  for (const auto& s : strings) {
    values.push_back(s);
    // The same text as key and value, since keys go through the string writer too.
    values.push_back({{s, s}});
  }
  for (double d : {0.1, -2.5e-300, 1e300, 3.0, -0.0}) values.push_back(d);
  values.push_back(nlohmann::json::binary({1, 2, 3}, 7));
  values.push_back(nlohmann::json::binary({}));
  for (const auto& v : values) {
    // ensure_ascii is on for the trace alone, so a failure message stays printable.
    SCOPED_TRACE(v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(dump_compact_sorted(v), v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const nlohmann::ordered_json o = {{"z", v}, {"a", 1}};
    EXPECT_EQ(dump_compact(o), o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace velbrin::json
