// Launch actions from the command line and from links, and the percent-decoding they share,
// checked against python3's urllib.parse.unquote (a decoder nobody here wrote).
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/cli.h"
#include "json/write.h"

namespace velbrin::cli {
namespace {

// Joins the compact JSON of the actions with commas, so that one string comparison checks their
// kinds, values, order and number.
std::string show(const std::vector<Action>& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += ",";
    out += json::dump_compact(a.to_json());
  }
  return out;
}

TEST(CommandLine, TableOfCases) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, R"({"kind":"show"})"},
      {{"--dbus-service"}, R"({"kind":"show"})"},
      {{"--capture="}, R"({"kind":"show"})"},
      {{"--capture", "  note  "}, R"({"kind":"capture","value":"  note  "})"},
      {{"--capture", "   "}, R"({"kind":"show"})"},
      {{"--capture", "\xe3\x80\x80"}, R"({"kind":"show"})"},  // ideographic space is white space
      {{"--capture", "--toggle"}, R"({"kind":"unknown","value":"--capture"},{"kind":"toggle"})"},
      {{"--capture"}, R"({"kind":"unknown","value":"--capture"})"},
      {{"--capture", "-x"}, R"({"kind":"capture","value":"-x"})"},
      {{"--capture=velbrin://today"}, R"({"kind":"capture","value":"velbrin://today"})"},
      {{"--toggle=1", "--help", "--"},
       R"({"kind":"unknown","value":"--toggle=1"},{"kind":"unknown","value":"--help"},{"kind":"unknown","value":"--"})"},
      {{"-h"}, R"({"kind":"file","value":"-h"})"},
      {{""}, R"({"kind":"file","value":""})"},
      {{"VELBRIN://today"}, R"({"kind":"file","value":"VELBRIN://today"})"},
      {{"file:///C:/My%20Notes/a.md"}, R"({"kind":"file","value":"/C:/My Notes/a.md"})"},
      {{"C:\\notes\\a%20.md"}, R"({"kind":"file","value":"C:\\notes\\a%20.md"})"},
      {{"--new-page", "--toggle"}, R"({"kind":"new-page"},{"kind":"toggle"})"},
      {{"--hidden", "velbrin://pin/p1"}, R"({"kind":"hidden"},{"kind":"pin","value":"p1"})"},
  };
  // The first row has no arguments, so args[0] may be read for the failure message only after the
  // empty test.
  for (const auto& c : cases) EXPECT_EQ(show(parse(c.args)), c.expected) << (c.args.empty() ? "(none)" : c.args[0]);
}

// The rows cover both prefixes, trailing slashes, ids and the capture query. A query after "today"
// is ignored, while an extra path segment makes the link unknown. Ids are checked after decoding:
// "%41b-c_9" passes as "Ab-c_9", but "%C3%A9" decodes to bytes outside the id alphabet. In every
// unknown row the expected value is the link as written, escapes included.
TEST(DeepLinks, TableOfCases) {
  // One character past the limit of 64 in is_id; the row with 64 shows that the limit itself is
  // accepted.
  const std::string long_id(65, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"velbrin:today", R"({"kind":"today"})"},
      {"velbrin://today", R"({"kind":"today"})"},
      {"velbrin://today/", R"({"kind":"today"})"},
      {"velbrin://today?x=1", R"({"kind":"today"})"},
      {"velbrin://Today", R"({"kind":"unknown","value":"velbrin://Today"})"},
      {"velbrin://today/x", R"({"kind":"unknown","value":"velbrin://today/x"})"},
      {"velbrin:///today", R"({"kind":"unknown","value":"velbrin:///today"})"},
      {"velbrin://new", R"({"kind":"new-page"})"},
      {"velbrin://new/", R"({"kind":"new-page"})"},
      {"velbrin://page/", R"({"kind":"unknown","value":"velbrin://page/"})"},
      {"velbrin://page", R"({"kind":"unknown","value":"velbrin://page"})"},
      {"velbrin://page/%41b-c_9", R"({"kind":"page","value":"Ab-c_9"})"},
      {"velbrin://page/" + std::string(64, 'a'), R"({"kind":"page","value":")" + std::string(64, 'a') + "\"}"},
      {"velbrin://page/" + long_id, R"({"kind":"unknown","value":"velbrin://page/)" + long_id + "\"}"},
      {"velbrin://page/a%20b", R"({"kind":"unknown","value":"velbrin://page/a%20b"})"},
      {"velbrin://page/a.b", R"({"kind":"unknown","value":"velbrin://page/a.b"})"},
      {"velbrin://page/%C3%A9", R"({"kind":"unknown","value":"velbrin://page/%C3%A9"})"},
      {"velbrin://page/a/b", R"({"kind":"unknown","value":"velbrin://page/a/b"})"},
      {"velbrin://pin/p1", R"({"kind":"pin","value":"p1"})"},
      {"velbrin://capture?text=hello+world%21", R"({"kind":"capture","value":"hello world!"})"},
      {"velbrin://capture?text=a%2Bb", R"({"kind":"capture","value":"a+b"})"},
      {"velbrin://capture?x=1&text=hi", R"({"kind":"capture","value":"hi"})"},
      {"velbrin://capture?text=&text=hi", R"({"kind":"unknown","value":"velbrin://capture?text=&text=hi"})"},
      {"velbrin://capture?text=+%20+", R"({"kind":"unknown","value":"velbrin://capture?text=+%20+"})"},
      {"velbrin://capture?text", R"({"kind":"unknown","value":"velbrin://capture?text"})"},
      {"velbrin://capture", R"({"kind":"unknown","value":"velbrin://capture"})"},
      {"velbrin://capture/x?text=hi", R"({"kind":"unknown","value":"velbrin://capture/x?text=hi"})"},
      {"other://today", R"({"kind":"unknown","value":"other://today"})"},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(json::dump_compact(parse_deep_link(link).to_json()), expected) << link;
}

TEST(UnknownArguments, MessageListsThemAndTheUsageLine) {
  EXPECT_EQ(unknown_args_error(parse({"--foo", "--bar"})),
            std::string("velbrin: not understood: --foo --bar\n") + std::string(kUsage));
  // "x" parses as a file, so there is no unknown action and no message.
  EXPECT_EQ(unknown_args_error(parse({"--toggle", "x"})), std::nullopt);
}

// Decodes every input with python3's urllib.parse.unquote(errors="replace"), the decoder a link's
// sender most likely used in reverse.
std::vector<std::string> python_unquote(const std::vector<std::string>& inputs) {
  // dump throws on strings that are not valid UTF-8, so raw bytes in the inputs must form whole
  // characters; broken sequences have to be written as escapes.
  nlohmann::json arr = inputs;
  const std::string in_path = ::testing::TempDir() + "/unquote_in.json";
  const std::string out_path = ::testing::TempDir() + "/unquote_out.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // python3 reads it.
  std::ofstream(in_path) << arr.dump();
  const std::string cmd = "python3 -c 'import json,sys,urllib.parse; "
                          "json.dump([urllib.parse.unquote(s, errors=\"replace\") for s in json.load(open(sys.argv[1]))], "
                          "open(sys.argv[2], \"w\"))' " + in_path + " " + out_path;
  // Needs python3 on the path. A failed run is reported here without stopping, and the parse below
  // then works on whatever the output file holds.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out_path);
  return nlohmann::json::parse(in).get<std::vector<std::string>>();
}

// Mixes cut-off escapes, characters spread over several escapes and malformed UTF-8. "%%41" must
// give "%A", since the first '%' has no hex digits after it. "%ED%A0%80" must give three U+FFFD,
// as A0 may not follow ED, but "%F0%9F%98" only one, being a valid start cut short. The '+' in
// "x%20y+z" stays, because only the capture query turns it into a space.
TEST(PercentDecoding, AgreesWithPythonUnquote) {
  const std::vector<std::string> inputs = {
      "plain", "%", "a%", "%4", "a%4", "%zz", "%+1", "%%41", "%C3%A9", "%c3%a9", "%FF", "%C3", "%C3%28", "%E2%82",
      "%E2%82%AC", "%F0%9F%98%80", "%F0%9F%98", "%ED%A0%80", "%C0%AF", "%F4%90%80%80", "x%20y+z", "%00end", "%7e%7E",
      "\xc3\xa9%41", "%E0%80%80", "%EF%BF%BF%41"};
  const auto expected = python_unquote(inputs);
  // Fatal, because the loop indexes both lists with the same i.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(percent_decode(inputs[i]), expected[i]) << inputs[i];
}

}  // namespace
}  // namespace velbrin::cli
