// Status and search of the real velbrin_cli against Debian's sqlite3 running the program's own
// statements on the same plain file: the printed lines must be the ones the other engine's answers
// give.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "bin/cli/report.h"
#include "process.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::cli_test {
namespace {

using velbrin::bin::cli::kCountPagesSql;
using velbrin::bin::cli::kCountWordsSql;
using velbrin::bin::cli::kLastWrittenSql;
using velbrin::bin::cli::kSearchSql;

// Without content_json the column gets SQL NULL, so such a page has no document and its words come
// from its lines. The ASSERT_TRUE ends this helper alone; a test that calls it runs on after a
// failed insert.
void add_page(const db::Connection& c, const std::string& id, const std::string& date, int number,
              std::optional<std::string> content_json = std::nullopt) {
  ASSERT_TRUE(c.execute("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES "
                        "(?, ?, ?, ?, 'x', 'x')",
                        {id, date, number, content_json}));
}

// The id is built from the page and the position, such as p1-0, so a page's positions must differ
// for its ids to differ.
void add_line(const db::Connection& c, const std::string& page, int position, const std::string& text) {
  ASSERT_TRUE(c.execute("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, ?, ?, ?, 'x')",
                        {page + "-" + std::to_string(position), page, position, text}));
}

// Returns the first field of the first row as text. A NULL and an answer without rows both come
// back as the empty string, and rows_of puts at least one field in each row, so front().front()
// has something to read.
std::string single(const fs::path& db, std::string_view sql) {
  const Outcome r = sqlite3(db, std::string(sql) + ";");
  EXPECT_EQ(r.code, 0) << r.err;
  const auto rows = rows_of(r.out);
  return rows.empty() ? std::string() : rows.front().front();
}

// The status lines as sqlite3's answers to the same three statements make them.
std::string status_by_sqlite3(const fs::path& db) {
  const std::string last = single(db, kLastWrittenSql);
  // An empty database has no last date; the empty text becomes "(none)", the wording the program
  // is expected to print.
  return fmt::format("pages: {}\nwords: ~{}\nlast written: {}\n", single(db, kCountPagesSql), single(db, kCountWordsSql),
                     last.empty() ? "(none)" : last);
}

// One file goes through three stages: empty, one page with lines, then pages with documents. Each
// connection lives in its own block, so it is closed before a child process opens the file.
TEST(CliReport, StatusCountsLinesAndPageDocuments) {
  test_fixtures::TempDir dir("velbrin_cli_status");
  const fs::path db = dir.path() / "status.db";
  {
    db::Connection c = test_fixtures::open_schema_db(db);
    (void)c;
  }
  EXPECT_EQ(cli({"status", "--db", db.string()}).out, "pages: 0\nwords: ~0\nlast written: (none)\n");
  EXPECT_EQ(status_by_sqlite3(db), "pages: 0\nwords: ~0\nlast written: (none)\n");

  {
    db::Connection c = test_fixtures::open_schema_db(db);
    add_page(c, "p1", "2024-03-02", 1);
    add_line(c, "p1", 0, "two words");  // 2
    add_line(c, "p1", 1, "  one  ");    // blanks count: 4 + 1
    add_line(c, "p1", 2, "   ");        // nothing
  }
  // 2 + 5 + 0 gives 7. A line counts its blanks plus one, so "  one  " gives 5, while a line of
  // blanks alone gives nothing.
  EXPECT_EQ(cli({"status", "--db", db.string()}).out, "pages: 1\nwords: ~7\nlast written: 2024-03-02\n");

  {
    // Document texts are counted by real words, unlike lines: the blanks around "three little
    // words" add nothing.
    db::Connection c = test_fixtures::open_schema_db(db);
    // Hello + world (split by a mark) + three little words = 5; attrs and marks are no text nodes.
    add_page(c, "p2", "2024-05-09", 1,
             R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hello "},)"
             R"({"type":"text","text":"world","marks":[{"type":"bold","text":"not counted"}]}]},)"
             R"({"type":"paragraph","attrs":{"text":"not counted"},"content":[{"type":"text","text":"  three little words "}]}]})");
    add_page(c, "p3", "2024-05-09", 2, R"([{"text":"array root"},[{"content":[{"text":"nested"}]}]])");  // 3
    add_page(c, "p4", "2024-04-01", 1, R"({"content":{"text":"not a list"}})");                          // 0
    add_page(c, "p5", "2023-12-31", 1, "not json at all");                                                // 0
    // This is well-formed JSON nested 1200 levels deep. It adds no words and must not stop the
    // other pages from being counted.
    add_page(c, "p6", "2023-12-30", 1, std::string(1200, '[') + std::string(1200, ']'));                  // too deep
  }
  const Outcome r = cli({"status", "--db", db.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The 7 from the lines, 5 from p2 and 3 from p3 make 15. The fixed text matters because the
  // comparison below runs the same statements in both engines and would not notice a statement
  // that counts wrongly.
  EXPECT_EQ(r.out, "pages: 6\nwords: ~15\nlast written: 2024-05-09\n");
  EXPECT_EQ(r.out, status_by_sqlite3(db));
}

TEST(CliReport, SearchPrintsWhatTheEngineFinds) {
  test_fixtures::TempDir dir("velbrin_cli_search");
  const fs::path db = dir.path() / "search.db";
  {
    db::Connection c = test_fixtures::open_schema_db(db);
    for (int i = 0; i < 64; ++i) {
      const std::string id = "page-" + std::to_string(i);
      // Day and number together stay distinct: i = 27 is 2024-02-28 page 1, and i = 28 is
      // 2024-02-01 page 2.
      add_page(c, id, fmt::format("2024-02-{:02}", i % 28 + 1), i / 28 + 1);
      std::string content = fmt::format("day {} of the orchard: ", i);
      for (int k = 0; k < i % 5 + 1; ++k) content += "apple ";
      content += "and the long walk home past the river and the old mill where nothing much happens";
      std::string wmn;
      // Pages 0 to 59 hold the word one to five times, page 60 has it in what_matters_now alone,
      // and 61 to 63 lack it, which makes 61 matches.
      if (i >= 60) {
        content = "pears only";
        wmn = i == 60 ? "an apple for later" : "";
      }
      ASSERT_TRUE(c.execute("INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, "
                            "voice_memo_transcript) VALUES (?, ?, ?, '', '')",
                            {id, content, wmn}));
    }
  }
  const std::string query = "apple";
  const Outcome r = cli({"search", "--db", db.string(), query});
  ASSERT_EQ(r.code, 0) << r.err;

  std::string sql(kSearchSql);
  // The sqlite3 shell gets plain text with no bound values, so the literal takes the place of the
  // parameter. The replacement changes the first ?1 and no other.
  sql.replace(sql.find("?1"), 2, sql_literal(query));
  const Outcome engine = sqlite3(db, sql + ";");
  ASSERT_EQ(engine.code, 0) << engine.err;
  std::string expected;
  std::size_t n = 0;
  for (const auto& row : rows_of(engine.out)) {
    ASSERT_EQ(row.size(), 4u);
    expected += row[1] + " (page " + row[2] + ") \u2014 " + row[3] + "\n";
    ++n;
  }
  expected += "\n" + std::to_string(n) + " results\n";
  // 61 pages match, so 50 shows that the statement's own limit was reached.
  EXPECT_EQ(n, 50u);
  EXPECT_EQ(r.out, expected);

  const Outcome none = cli({"search", "--db", db.string(), "quince jam"});
  EXPECT_EQ(none.out, "no results for \"quince jam\"\n");

  // An unbalanced quote, or a dangling operator, is the engine's own FTS5 error, word for word.
  for (const std::string broken : {"\"apple", "apple AND"}) {
    SCOPED_TRACE(broken);
    const Outcome bad = cli({"search", "--db", db.string(), broken});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    std::string bad_sql(kSearchSql);
    bad_sql.replace(bad_sql.find("?1"), 2, sql_literal(broken));
    const Outcome engine_bad = sqlite3(db, bad_sql + ";");
    ASSERT_EQ(bad.err.rfind("error: ", 0), 0u) << bad.err;
    // Cuts the 7 characters of "error: " and the final newline: an output of 11 bytes leaves 11 -
    // 8 = 3. The assertion above ensures the prefix is there to cut.
    const std::string message = bad.err.substr(7, bad.err.size() - 8);
    EXPECT_FALSE(message.empty());
    // The shell puts its own words before the engine's message, so the text is looked for after a
    // colon and up to the line's end.
    EXPECT_NE(engine_bad.err.find(": " + message + "\n"), std::string::npos) << engine_bad.err << " vs " << message;
  }
}

}  // namespace
}  // namespace velbrin::cli_test
