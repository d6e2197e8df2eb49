/*
 * Exercises the database wrapper against real in-memory SQLite databases. The row tests cover
 * strict typing, missing rows, parameter counts, engine messages and malformed text; the last test
 * covers savepoint rollback and release. Each test opens its own connection, so no table or row
 * carries over between them.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>

namespace velbrin::db {
namespace {

Connection mem() {
  auto c = Connection::open("", OpenMode::Memory);
  EXPECT_TRUE(c) << c.error().message;
  // Connection cannot be copied, so it is moved out of the Result.
  return std::move(*c);
}

TEST(SqliteRows, StrictReadsRefuseOtherStorageClasses) {
  auto c = mem();
  // The columns have no declared type, so SQLite applies no affinity and each value keeps the
  // storage class it was written with.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a, b, c, d, e); INSERT INTO t VALUES (1, 1.5, 'x', NULL, x'00ff')"));
  // query_row derives its own result type from the callback's, so the callback must return a
  // Result even though the checks inside are what counts.
  auto r = c.query_row("SELECT * FROM t", {}, [](const Row& row) -> Result<int> {
    EXPECT_EQ(*row.integer("a"), 1);
    EXPECT_FALSE(row.integer("b"));  // a REAL is not an integer
    EXPECT_FALSE(row.integer("c"));  // a TEXT is not an integer
    EXPECT_FALSE(row.text("a"));     // an INTEGER is not a text
    EXPECT_FALSE(row.text("d"));     // NULL only fits the optional readers
    EXPECT_EQ(*row.opt_text("d"), std::nullopt);
    // The first star opens the Result, the second the optional.
    EXPECT_EQ(**row.opt_text("c"), "x");
    EXPECT_EQ(*row.blob("e"), (Blob{0x00, 0xff}));
    EXPECT_EQ(row.lenient_blob("c"), std::nullopt);
    EXPECT_EQ(row.lenient_blob("nope"), std::nullopt);
    auto missing = row.text("nope");
    EXPECT_NE(missing.error().message.find("nope"), std::string::npos);
    auto wrong = row.integer("c");
    EXPECT_NE(wrong.error().message.find("c"), std::string::npos);
    // Only indexes 0 to 4 exist.
    EXPECT_FALSE(row.text(9));
    return 0;
  });
  ASSERT_TRUE(r) << r.error().message;
}

TEST(SqliteRows, NoRowAndParameterCount) {
  auto c = mem();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a INTEGER)"));
  auto none = c.query_row("SELECT a FROM t WHERE a = ?", {5}, [](const Row& r) { return r.integer(0); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoRows);
  EXPECT_FALSE(c.execute("INSERT INTO t VALUES (?)", {1, 2}));
  // prepare refuses the trailing second INSERT, so the first one is not run either.
  EXPECT_FALSE(c.execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"));
}

TEST(SqliteRows, EngineMessagesPassThrough) {
  auto c = mem();
  ASSERT_TRUE(c.execute_batch(
      "PRAGMA foreign_keys=ON; CREATE TABLE p(id TEXT PRIMARY KEY); CREATE TABLE k(p TEXT REFERENCES p(id))"));
  // The table p is empty, so no parent row matches "missing".
  auto r = c.execute("INSERT INTO k VALUES (?)", {"missing"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "FOREIGN KEY constraint failed");
}

TEST(SqliteRows, ListStopsAtFirstUnreadableRow) {
  auto c = mem();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(i, s); INSERT INTO t VALUES (1,'a'),(2,'b'),(3,NULL)"));
  // Rows 1 and 2 read well, but the NULL in row 3 turns the whole list into an error; the two good
  // values are not returned.
  auto r = c.query_map("SELECT s FROM t ORDER BY i", {}, [](const Row& row) { return row.text(0); });
  ASSERT_FALSE(r);
  // The word comes from storage_class_name, through the type error.
  EXPECT_NE(r.error().message.find("Null"), std::string::npos);
}

TEST(SqliteRows, InvalidUtf8TextIsAnError) {
  auto c = mem();
  // The cast relabels the bytes as TEXT without checking them. C3 opens a two-byte sequence and 28
  // cannot continue it.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(s TEXT); INSERT INTO t VALUES (CAST(x'c328' AS TEXT))"));
  auto r = c.query_row("SELECT s FROM t", {}, [](const Row& row) { return row.text(0); });
  EXPECT_FALSE(r);
}

TEST(SqliteSavepoint, RollsBackOnFailure) {
  auto c = mem();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a)"));
  auto r = with_savepoint(c, "sp", [&]() -> Result<void> {
    if (auto e = c.execute("INSERT INTO t VALUES (1)"); !e) return fail(e.error());
    // The insert has already succeeded, so the zero count below can only come from the rollback.
    return fail("stop");
  });
  EXPECT_FALSE(r);
  auto n = c.query_row("SELECT count(*) FROM t", {}, [](const Row& row) { return row.integer(0); });
  EXPECT_EQ(*n, 0);
  ASSERT_TRUE(with_savepoint(c, "sp", [&]() -> Result<void> {
    if (auto e = c.execute("INSERT INTO t VALUES (1)"); !e) return fail(e.error());
    return ok();
  }));
  // The same insert now survives, because a successful callback leads to a release without a
  // rollback.
  n = c.query_row("SELECT count(*) FROM t", {}, [](const Row& row) { return row.integer(0); });
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace velbrin::db
