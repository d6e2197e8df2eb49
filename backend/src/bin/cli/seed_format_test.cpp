// The seed file reader, the date tokens (against Python's datetime on the same day) and the
// plain-text conversion (against Python's canonical JSON writer).
#include "bin/cli/seed_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "json/python_reference_testing.h"
#include "json/write.h"

namespace velbrin::bin::cli {
namespace {

// The innermost pair counts as a level of its own: nested(3) is "[[[]]]". Placed under "doc" in
// the cases below it adds to the three levels already open there (the top object, the pages list,
// the page object), so nested(124) reaches 127 and nested(125) reaches 128.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Each case is a whole seed file with a fragment of the expected message. The fragment may sit
// anywhere in the message, so a case can pin just the wording, or the field and path as well. A
// new rule of the reader needs a case it accepts and one it refuses.
TEST(SeedFormat, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr when the file reads
  } cases[] = {
      {"empty object", "{}", nullptr},
      {"empty lists", R"({"trails":[],"pages":[],"pins":[]})", nullptr},
      {"white space after the value", "{} \n\t ", nullptr},
      {"text after the value", "{} x", "parse error"},
      {"a second value", "{}{}", "parse error"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"null list", R"({"pages":null})", "invalid type: null, expected a sequence (field `pages`)"},
      {"number at the top", "5", "expected struct Seed"},
      {"four lists", "[[],[],[],[]]", "invalid length 4"},
      {"repeated key", R"({"pages":[{"date":"today","date":"-1d","content":"x"}]})", "duplicate field `date`"},
      {"missing date", R"({"pages":[{"content":"x"}]})", "missing field `date` at pages[0]"},
      {"missing label", R"({"pins":[{"page_date":"today"}]})", "missing field `label` at pins[0]"},
      {"unknown key ignored", R"({"pages":[{"date":"today","content":"x","what_shifted":"y"}],"extra":{"a":[1]}})", nullptr},
      {"page number -1", R"({"pages":[{"date":"today","content":"x","page_number":-1}]})", nullptr},
      {"page number at the top of the range", R"({"pages":[{"date":"today","content":"x","page_number":9223372036854775807}]})", nullptr},
      {"page number 2.0", R"({"pages":[{"date":"today","content":"x","page_number":2.0}]})", "expected i64 (field `page_number`) at pages[0]"},
      {"page number 2e0", R"({"pages":[{"date":"today","content":"x","page_number":2e0}]})", "expected i64"},
      {"page number \"2\"", R"({"pages":[{"date":"today","content":"x","page_number":"2"}]})", "invalid type: string \"2\", expected i64"},
      {"page number 2^63", R"({"pages":[{"date":"today","content":"x","page_number":9223372036854775808}]})", "expected i64"},
      {"page number null", R"({"pages":[{"date":"today","content":"x","page_number":null}]})", "expected i64"},
      {"nulls where allowed", R"({"trails":[{"slug":"a","name":"A","parent":null}],"pages":[{"date":"today","trail":null,"what_matters_now":null,"content":"x","doc":null}],"pins":[{"id":null,"page_date":"today","label":"L","content":null,"trail":null}]})", nullptr},
      {"null mode", R"({"trails":[{"slug":"a","name":"A","mode":null}]})", "invalid type: null, expected a string (field `mode`)"},
      {"null kind", R"({"pins":[{"page_date":"today","label":"L","kind":null}]})", "field `kind`"},
      {"null label", R"({"pins":[{"page_date":"today","label":null}]})", "field `label`"},
      {"number for a string", R"({"trails":[{"slug":"a","name":7}]})", "invalid type: integer `7`, expected a string (field `name`) at trails[0]"},
      {"positional records", R"([[["a","A"],["b","B","continuous","a"]],[["today","b",2,null,"text"],["-1d"]],[[null,"today","note","L"]]])", nullptr},
      {"positional seed of two lists", R"([[["a","A"]],[]])", nullptr},
      {"positional record too long", R"({"pages":[["today",null,1,null,"x",null,"extra"]]})", "invalid length 7, expected at most 6 values for struct SeedPage at pages[0]"},
      {"positional record missing a required value", R"({"trails":[["a"]]})", "missing field `name` at trails[0]"},
      {"document 127 levels deep in all", R"({"pages":[{"date":"today","doc":)" + nested(124) + "}]}", nullptr},
      {"document 128 levels deep in all", R"({"pages":[{"date":"today","doc":)" + nested(125) + "}]}", "nesting deeper than 127 levels (field `doc`) at pages[0]"},
      {"deep value of an ignored key", R"({"pages":[{"date":"today","content":"x","junk":)" + nested(5000) + "}]}", nullptr},
      {"invalid UTF-8 in a string", "{\"pages\":[{\"date\":\"\xff\"}]}", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seed = parse_seed(c.text);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a seed that was read.
      EXPECT_TRUE(seed.has_value()) << seed.error().message;
      continue;
    }
    // ASSERT leaves the test here, because the two checks below need an error to look at; the
    // cases after a wrongly accepted one do not run.
    ASSERT_FALSE(seed.has_value());
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when the
    // message begins with the text, npos otherwise.
    EXPECT_EQ(seed.error().message.rfind("failed to parse seed JSON: ", 0), 0u) << seed.error().message;
    EXPECT_NE(seed.error().message.find(c.error), std::string::npos) << seed.error().message;
  }
}

// Leaves out the optional values in the first trail, page and pin, and gives most of them in the
// second page and pin, so defaults and explicit values are told apart. The second page has both
// doc and content, which the reader accepts.
TEST(SeedFormat, ValuesAndDefaults) {
  auto seed = parse_seed(
      R"({"trails":[{"slug":"a","name":"A"}],"pages":[{"date":"-1d","doc":null,"content":"x"},{"date":"today","doc":{"type":"doc"},"content":"ignored"}],)"
      R"("pins":[{"page_date":"-1d","label":"L"},{"id":"p","page_date":"today","label":"M","kind":"quote","content":"c","trail":"a"}]})");
  ASSERT_TRUE(seed) << seed.error().message;
  EXPECT_EQ(seed->trails[0].mode, "discrete");
  EXPECT_FALSE(seed->trails[0].parent);
  EXPECT_EQ(seed->pages[0].page_number, 1);
  EXPECT_FALSE(seed->pages[0].doc);
  // An optional compared with a plain value is equal only when it holds that value, so this checks
  // presence too.
  EXPECT_EQ(seed->pages[0].content, "x");
  ASSERT_TRUE(seed->pages[1].doc);
  EXPECT_EQ(seed->pages[1].doc->dump(), R"({"type":"doc"})");
  EXPECT_EQ(seed->pins[0].kind, "note");
  EXPECT_FALSE(seed->pins[0].id);
  EXPECT_FALSE(seed->pins[0].content);
  EXPECT_EQ(seed->pins[1].id, "p");
  EXPECT_EQ(seed->pins[1].trail, "a");
}

// Python's answer for each token on the given day: the resolved date, or ERR.
std::vector<std::string> python_dates(const std::string& today, const std::vector<std::string>& tokens) {
  // mkstemp overwrites the six X's with the name it picks, so the path has to be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/velbrin_seed_tokens_XXXXXX";
  const int fd = mkstemp(path);
  // Failures here return an empty list, which the caller notices because its length differs from
  // the number of tokens.
  if (fd < 0) return {};
  std::string all;
  // The separator follows every token, the last one included, so the split in the script yields
  // one empty piece at the end, which [:-1] drops. White space within tokens reaches Python
  // untouched.
  for (const auto& t : tokens) all += t + "\x1e";
  if (write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) return {};
  close(fd);
  // Python integers have no upper limit, so the script itself confines N to the signed 64-bit
  // range. For "--1d" the middle is "-1", and subtracting minus one day gives tomorrow. The
  // answers are printed together at the end, so a script that stops early prints none of them.
  const std::string script =
      "import datetime,re,sys\n"
      "today=datetime.date.fromisoformat(sys.argv[1])\n"
      "out=[]\n"
      "for tok in open(sys.argv[2],encoding='utf-8').read().split('\\x1e')[:-1]:\n"
      "  t=tok.strip(); r='ERR'\n"
      "  mid=t[1:-1]\n"
      "  if t=='today': r=today.isoformat()\n"
      "  elif len(t)>=3 and t[0]=='-' and t[-1]=='d' and re.fullmatch(r'[+-]?[0-9]+',mid) and -2**63<=int(mid)<2**63:\n"
      "    try: r=(today-datetime.timedelta(days=int(mid))).isoformat()\n"
      "    except OverflowError: r='ERR'\n"
      "  elif re.fullmatch(r'[0-9]{4}-[0-9]{2}-[0-9]{2}',t):\n"
      "    try: datetime.date(int(t[0:4]),int(t[5:7]),int(t[8:10])); r=t\n"
      "    except ValueError: r='ERR'\n"
      "  out.append(r)\n"
      "print('\\n'.join(out))\n";
  // The script travels in an environment variable because the shell does not interpret quotes or
  // backslashes again in the result of an expansion. The variable must be set before popen, whose
  // child inherits it.
  std::string cmd = "python3 -c \"$VELBRIN_PY\" " + today + " " + path;
  setenv("VELBRIN_PY", script.c_str(), 1);
  std::string text;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  // pclose has waited for Python to exit, so the token file is no longer being read.
  std::remove(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text closed by a newline becomes a line; print ends its output with one, so the last
  // answer is kept.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return lines;
}

TEST(SeedFormat, DateTokensAgreeWithPythonsCalendar) {
  // The large counts probe both limits. From 2024-03-01, 738945 days back is exactly 0001-01-01,
  // while from 2023-12-31 the same token leaves the calendar. 9223372036854775807 is the largest
  // signed 64-bit value, and the tokens after it step past that range or sit on its negative end.
  const std::vector<std::string> tokens = {
      "today", " today\t", "Today", "-0d", "-1d", "-7d", "-+7d", "--1d", "--2d", "-365d", "-60d", "--10000d",
      "-d", "-1x", "-1.5d", "- 1d", "-1dd", "2024-02-29", "2023-02-29", "2024-02-30", "2024-13-01", "2024-2-9",
      "0000-01-01", "9999-12-31", "-738944d", "-738945d", "--2914000d", "-9223372036854775807d",
      "-9223372036854775808d", "-9223372036854775809d", "--9223372036854775808d", "-99999999999999999999d",
  };
  // The day after a leap day, the end of a year, and the first and last days of the calendar,
  // where "-1d" and "--1d" respectively have no answer.
  for (const std::string today : {"2024-03-01", "2023-12-31", "0001-01-01", "9999-12-31"}) {
    SCOPED_TRACE(today);
    const std::vector<std::string> expected = python_dates(today, tokens);
    // Must hold before the loop below indexes expected by token.
    ASSERT_EQ(expected.size(), tokens.size()) << "python3 did not answer";
    const auto day = std::chrono::sys_days(std::chrono::year(std::stoi(today.substr(0, 4))) /
                                           std::stoi(today.substr(5, 2)) / std::stoi(today.substr(8, 2)));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      SCOPED_TRACE(tokens[i]);
      // The day is passed in, so the outcome does not depend on the clock or on midnight passing
      // during the run.
      auto got = resolve_date_token(tokens[i], day);
      if (expected[i] == "ERR") {
        ASSERT_FALSE(got.has_value()) << *got;
        const std::string& m = got.error().message;
        // The script answers ERR both for a malformed token and for a day out of range, so either
        // message is accepted.
        EXPECT_TRUE(m.rfind("unrecognized date token: \"", 0) == 0 || m.find("falls outside the calendar") != std::string::npos) << m;
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, expected[i]);
      }
    }
  }
  // The overload without a day can be checked exactly here because the token is refused whatever
  // the date. The message quotes the trimmed token, and the capital letter is enough to refuse it.
  EXPECT_EQ(resolve_date_token(" Today ").error().message,
            "unrecognized date token: \"Today\" (expected today / -Nd / YYYY-MM-DD)");
}

// In "a\n\n\nb" the first two newlines separate and the third is trimmed from the second piece.
// "a\r\n\r\nb" has no two adjacent newlines, so it stays one paragraph with its line ends intact.
TEST(SeedFormat, PlainTextBecomesParagraphs) {
  struct Case {
    std::string content;
    std::string stored;  // "" when only Python's form is checked
  } cases[] = {
      {"one\n\ntwo", R"({"content":[{"content":[{"text":"one","type":"text"}],"type":"paragraph"},{"content":[{"text":"two","type":"text"}],"type":"paragraph"}],"type":"doc"})"},
      {"  \n\n  ", R"({"content":[],"type":"doc"})"},
      {"", R"({"content":[],"type":"doc"})"},
      {"First\n\n\n\nSecond", R"({"content":[{"content":[{"text":"First","type":"text"}],"type":"paragraph"},{"content":[{"text":"Second","type":"text"}],"type":"paragraph"}],"type":"doc"})"},
      {"a\nb", R"({"content":[{"content":[{"text":"a\nb","type":"text"}],"type":"paragraph"}],"type":"doc"})"},
      {"a\n\n\nb", R"({"content":[{"content":[{"text":"a","type":"text"}],"type":"paragraph"},{"content":[{"text":"b","type":"text"}],"type":"paragraph"}],"type":"doc"})"},
      {"a\r\n\r\nb", R"({"content":[{"content":[{"text":"a\r\n\r\nb","type":"text"}],"type":"paragraph"}],"type":"doc"})"},
      {"\u00a0caf\u00e9 \u2713\u3000\n\n\"quoted\" \\ back\u0001slash\x7f\t", ""},
  };
  std::vector<std::string> ours, inputs;
  for (const Case& c : cases) {
    // Keys are written in sorted order, which is why "content" precedes "type" in the expected
    // texts.
    const std::string stored = json::dump_compact_sorted(content_to_doc(c.content));
    if (!c.stored.empty()) {
      EXPECT_EQ(stored, c.stored);
    }
    ours.push_back(stored);
  }
  // Python is given our own output, so this compares how the JSON is written; how the text is
  // split is checked by the stored forms above.
  const std::vector<std::string> python = json::testing::python_canonical(ours);
  ASSERT_EQ(python.size(), ours.size()) << "python3 did not answer";
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], python[i]);
}

TEST(SeedFormat, QuotedTexts) {
  EXPECT_EQ(quoted("plain"), "\"plain\"");
  EXPECT_EQ(quoted("say \"hi\"\\\n\t\x01"), "\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\"");
}

}  // namespace
}  // namespace velbrin::bin::cli
