// The per-connection statement cache against a real connection.
#include "db/statement_cache.h"

#include <gtest/gtest.h>

#include "db/open.h"

namespace velbrin::db {
namespace {

// Cached statements belong to their connection, follow schema changes, stay usable after a
// failing run, and are finalized when the connection closes (the sanitizer build checks leaks).
TEST(StatementCache, ReusedPerConnectionAcrossSchemaChangesAndFailures) {
  auto a = open_in_memory_with_schema();
  auto b = open_in_memory_with_schema();
  ASSERT_TRUE(a && b);
  const char* insert = "INSERT INTO t (k) VALUES (?)";
  ASSERT_TRUE(a->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(b->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  auto first = cached_statement(*a, insert, {"x"});
  ASSERT_TRUE(first);
  (void)(*first)->reset();
  EXPECT_EQ(*cached_statement(*a, insert, {"x"}), *first);
  (void)(*first)->reset();
  EXPECT_NE(*cached_statement(*b, insert, {"x"}), *first);
  EXPECT_EQ(cached_run(*a, insert, {"one"}), 1);
  auto dup = cached_run(*a, insert, {"one"});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;
  ASSERT_TRUE(a->execute_batch("DROP TABLE t; CREATE TABLE t (extra INTEGER DEFAULT 7, k TEXT)"));
  EXPECT_EQ(cached_run(*a, insert, {"one"}), 1);
  EXPECT_EQ(cached_run(*a, insert, {"one"}), 1);  // no key any more
  auto extra = cached_query_opt(*a, "SELECT extra FROM t WHERE k = ?", {"one"}, [](const Row& r) { return r.integer(0); });
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, std::optional<std::int64_t>(7));
  EXPECT_FALSE(cached_run(*a, insert, {"a", "b"}));  // wrong parameter count
  EXPECT_EQ(cached_run(*a, insert, {"two"}), 1);
}

}  // namespace
}  // namespace velbrin::db
