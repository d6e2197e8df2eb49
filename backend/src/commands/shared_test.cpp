/*
 * Checks the shared readers against an in-memory database with the real schema, and the JSON and
 * error-text helpers without one. The fixture gives each of its tests a new connection holding two
 * pages of the same date and no lines; tests add their own rows through exec. The lock test builds
 * its own handle, because it has to leave that handle poisoned.
 */
#include "commands/shared.h"

#include <gtest/gtest.h>

#include "db/handle.h"
#include "db/open.h"
#include "json/write.h"

namespace velbrin::commands {
namespace {

class Shared : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_in_memory_with_schema();
    ASSERT_TRUE(c) << c.error().message;
    conn = std::move(*c);
    exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p1', '2024-05-01', 1, 'c', 'u')");
    exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p2', '2024-05-01', 2, 'c', 'u')");
  }
  // A failed assertion here returns from this helper only: the failure is recorded, but the
  // calling test runs on.
  void exec(const std::string& sql) {
    auto r = conn.execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  db::Connection conn;
};

TEST_F(Shared, ReadersAndMissingRows) {
  EXPECT_EQ(read_line(conn, "nope").error().message, "Query returned no rows");
  EXPECT_EQ(read_session_marker(conn, "nope").error().message, "Query returned no rows");
  EXPECT_EQ(read_page(conn, "nope").error().message, "Query returned no rows");
  EXPECT_EQ(*absent_if_no_rows(read_page(conn, "nope")), std::nullopt);
  // Only the "no rows" error may turn into an absent value; a missing table must still surface as
  // an error.
  EXPECT_EQ(absent_if_no_rows(conn.query_row("SELECT * FROM missing", {}, models::Page::from_row)).error().message,
            "no such table: missing");
  EXPECT_FALSE(*page_has_lines(conn, "p1"));
  EXPECT_FALSE(*page_has_lines(conn, "no-such-page"));
  // Inserted out of order, and with one line more than a preview holds, so both the sorting by
  // position and the limit of three show.
  exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l2', 'p1', 2, 'second', 'c'), "
       "('l1', 'p1', 1, 'first', 'c'), ('l3', 'p1', 3, 'third', 'c'), ('l4', 'p1', 4, 'fourth', 'c')");
  // The later marker goes in first, so the order after loading comes from the timestamp.
  exec("INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m2', 'p1', '2024-05-01T10:00:00+00:00'), "
       "('m1', 'p1', '2024-05-01T09:00:00.500+00:00')");
  EXPECT_TRUE(*page_has_lines(conn, "p1"));
  EXPECT_EQ(read_line(conn, "l1")->text, "first");
  auto loaded = load_lines(conn, *read_page(conn, "p1"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->lines.size(), 4u);
  EXPECT_EQ(loaded->lines[0].id, "l1");
  EXPECT_EQ(loaded->session_markers[0].id, "m1");
  EXPECT_EQ(*preview_lines(conn, "p1"), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(line_texts(conn, "p1")->size(), 4u);
  auto empty = load_lines(conn, *read_page(conn, "p2"));
  // The expected ending is 34 characters long, and its first brace closes the page object. It
  // shows that empty lists are written as [] and not left out.
  EXPECT_EQ(models::answer_text(*empty).substr(models::answer_text(*empty).size() - 34),
            R"(},"lines":[],"session_markers":[]})");
}

TEST_F(Shared, ListQueryFailsOnTheFirstUnreadableRow) {
  exec("INSERT INTO pages (id, date, page_number, created_at, updated_at, what_shifted) VALUES "
       "('a', '2024-05-03', 1, 'c', 'u', 'x'), ('b', '2024-05-02', 1, 'c', 'u', 'y')");
  auto shifts = recent_shifts(conn);
  ASSERT_TRUE(shifts);
  // The fixture's two pages have no reflection and are skipped, so the newest of the added pages
  // comes first. Its unset focus reads as absent.
  EXPECT_EQ(shifts->front(), (models::ShiftItem{"2024-05-03", "x", std::nullopt}));
  // Four pages give three dates, since both fixture pages fall on 2024-05-01.
  EXPECT_EQ(*writing_dates(conn), (std::vector<std::string>{"2024-05-01", "2024-05-02", "2024-05-03"}));
  // The third row holds NULL where a text is required: the whole list fails with the type error.
  auto bad = conn.query_map("SELECT id FROM (SELECT 'x' AS id UNION ALL SELECT 'y' UNION ALL SELECT NULL) ORDER BY id IS NULL, id",
                            {}, read_text_column0);
  ASSERT_FALSE(bad);
  // Two good rows come before the NULL, yet no partial list is returned.
  EXPECT_NE(bad.error().message.find("Invalid column type Null"), std::string::npos) << bad.error().message;
}

TEST(JsonRoutines, ParseAndEmptyDocument) {
  // No value at all, an unclosed object, and a word after a complete value.
  for (const char* bad : {"", "{", "{} word"}) EXPECT_FALSE(parse_json_text(bad)) << bad;
  EXPECT_EQ(*parse_json_text("  {}  "), nlohmann::json::object());
  // A number, a string and an object with an extra key: each is replaced outright, so "x" must not
  // survive.
  for (nlohmann::json v : {nlohmann::json(5), nlohmann::json("s"), nlohmann::json{{"type", "doc"}, {"x", 1}}}) {
    set_empty_doc(v);
    // The writer sorts keys, which puts "content" before "type" as in the constant.
    EXPECT_EQ(json::dump_compact_sorted(v), kEmptyDocText);
  }
}

TEST(ErrorTexts, Table) {
  EXPECT_EQ(poison_error_to_string(), "poisoned lock: another task failed inside");
  // The commands module and the database layer each have their own constant for this text; this
  // keeps the two equal.
  EXPECT_EQ(poison_error_to_string(), db::kPoisonedLock);
  EXPECT_EQ(db_error_to_string(Error("FOREIGN KEY constraint failed")), "FOREIGN KEY constraint failed");
  EXPECT_EQ(reopen_error_text(Error("file is not a database")), "failed to reopen the db: file is not a database");
  EXPECT_EQ(json_error_to_string(Error("duplicate field `a`")), "duplicate field `a`");
}

TEST(PoisonedLock, EveryLaterUserGetsTheFixedText) {
  db::DbHandle h(*db::open_in_memory_with_schema());
  try {
    // The guard is alive when the exception is thrown, so unwinding destroys it, and that is what
    // poisons the handle.
    auto g = h.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto g = h.lock();
  // A poisoned handle refuses by returning an error, not by throwing or blocking.
  ASSERT_FALSE(g);
  EXPECT_EQ(poison_error_to_string(g.error()), g.error().message);
}

}  // namespace
}  // namespace velbrin::commands
