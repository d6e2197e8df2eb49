// The pin-cache refresh on a connection outside any transaction (the living-document save calls
// it so): unchanged caches still move, reopen and restamp their pins, lists of ids longer than one
// bound chunk, and a failing write that keeps what was written before it.
#include "commands/pin_cache.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "commands/test_support.h"
#include "json/write.h"

namespace velbrin::commands {
namespace {

using testing::TestDb;

// Goes through the same sorted, compact writer as pin_cache_text does for a single block, so the
// returned string is byte for byte the cache a refresh stores. The tests rely on that both to seed
// a matching cache and to compare results.
std::string block(const std::string& id, const std::string& text) {
  return json::dump_compact_sorted({{"type", "paragraph"},
                                    {"attrs", {{"pinId", id}}},
                                    {"content", {{{"type", "text"}, {"text", text}}}}});
}

class Refresh : public ::testing::Test {
 protected:
  TestDb t;
  void SetUp() override {
    t.add_page("P", "2026-03-01", 1);
    t.add_page("Q", "2026-03-02", 1);
  }
  // The title 'T' and the timestamp 'x' are markers: a row still showing 'x' in updated_at was
  // never stamped, and one still showing 'T' kept its title.
  void add_pin(const std::string& id, const std::string& page, const std::string& status, const std::string& content) {
    t.exec("INSERT INTO shared_objects (id, source_page_id, object_type, title, content, status, created_at, updated_at) "
           "VALUES (?, ?, 'block', 'T', ?, ?, 'x', 'x')",
           {id, page, content, status});
  }
  Result<std::vector<PinCacheChange>> refresh(const std::string& page, const std::string& doc) {
    auto g = t.db->lock();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a Result.
    EXPECT_TRUE(g);
    auto r = refresh_pin_caches(g->conn(), page, doc);
    EXPECT_TRUE(sqlite3_get_autocommit(g->conn().raw())) << "a transaction was left open";
    return r;
  }
};

TEST_F(Refresh, UnchangedCachesStillMoveReopenAndRestamp) {
  // 600 pinned blocks sourced elsewhere: even ones already hold their cache, every third is orphaned.
  nlohmann::json doc = {{"type", "doc"}, {"content", nlohmann::json::array()}};
  // Groups the seeding inserts into one transaction. It has to be committed before refresh, which
  // checks that the connection is back in autocommit mode.
  t.exec("BEGIN");
  for (int i = 0; i < 600; ++i) {
    const std::string id = "pin" + std::to_string(i);
    const std::string b = block(id, "text " + std::to_string(i));
    // The remainders 2 and 3 are independent, so all four mixes occur: pin0 is orphaned with a
    // matching cache, pin1 closed and stale, pin2 closed and matching, pin3 orphaned and stale.
    add_pin(id, "Q", i % 3 ? "closed" : "orphaned", i % 2 ? "stale" : b);
    doc["content"].push_back(nlohmann::json::parse(b));
  }
  add_pin("gone", "P", "open", "kept");
  doc["content"].push_back(nlohmann::json::parse(block("norow", "x")));
  t.exec("COMMIT");
  auto r = refresh("P", doc.dump());
  ASSERT_TRUE(r) << r.error().message;
  // The 300 odd pins were stale; the even ones are stamped but not reported, and norow has no row
  // to change.
  EXPECT_EQ(r->size(), 300u);
  for (const auto& c : *r) {
    EXPECT_EQ(std::stoi(c.pin_id.substr(3)) % 2, 1) << c.pin_id;
    EXPECT_FALSE(c.title.present);
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM shared_objects WHERE id LIKE 'pin%' AND source_page_id = 'P' AND "
                    "updated_at != 'x' AND title = 'T' AND content LIKE '{%'"),
            600);
  // Multiples of 3 below 600 give 200 reopened pins; the other 400 were closed and must stay so.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM shared_objects WHERE status = 'open' AND id LIKE 'pin%'"), 200);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM shared_objects WHERE status = 'closed'"), 400);
  EXPECT_EQ(t.text("SELECT status || '|' || content || '|' || source_page_id FROM shared_objects WHERE id = 'gone'"),
            "orphaned|kept|P");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM shared_objects WHERE id = 'norow'"), 0);
  // The same document again changes no cache.
  auto again = refresh("P", doc.dump());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(Refresh, FailingWriteKeepsEarlierRowsAndEndsAtOnce) {
  add_pin("first", "P", "open", "stale");
  add_pin("bad", "P", "open", "stale");
  add_pin("later", "P", "open", "stale");
  add_pin("gone", "P", "open", "kept");
  // ABORT undoes just the statement that raised it, so the rows written for 'first' survive. The
  // trigger fires on the stamping UPDATE of 'bad', before any cache is written for it.
  t.exec("CREATE TRIGGER inject_fault BEFORE UPDATE ON shared_objects WHEN OLD.id = 'bad' BEGIN "
         "SELECT RAISE(ABORT, 'injected fault'); END");
  const std::string doc = "{\"type\":\"doc\",\"content\":[" + block("first", "1") + "," + block("bad", "2") + "," +
                          block("later", "3") + "]}";
  auto r = refresh("P", doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "injected fault");
  EXPECT_EQ(t.text("SELECT content FROM shared_objects WHERE id = 'first'"), block("first", "1"));
  EXPECT_EQ(t.text("SELECT content FROM shared_objects WHERE id = 'later'"), "stale");
  // The orphaning statement comes after the pin loop, so an error inside the loop leaves 'gone'
  // open.
  EXPECT_EQ(t.text("SELECT status FROM shared_objects WHERE id = 'gone'"), "open");
}

}  // namespace
}  // namespace velbrin::commands
