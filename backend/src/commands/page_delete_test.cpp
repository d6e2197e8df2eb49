// Page deletion and the blank-page sweep on a real database file: the cascade with every kind of
// dependent row, pages that are parents, all-or-nothing removal, and the sweep's decisions.
#include "commands/page_delete.h"

#include <gtest/gtest.h>

#include "commands/days.h"
#include "commands/test_support.h"
#include "time/time.h"

namespace velbrin::commands {
namespace {

using testing::TestDb;

// Each test gets its own TestDb, and the helpers write rows straight by SQL, past the commands
// under test. The timestamps they write are 'x', so a pin the code has stamped is told by
// updated_at != 'x'.
class Delete : public ::testing::Test {
 protected:
  TestDb t;
  // The flag is process-wide, so one test's mark would let a later test's sweep run with sync on;
  // it is cleared on both sides.
  void SetUp() override { reset_first_pull_sweep_started(); }
  void TearDown() override { reset_first_pull_sweep_started(); }
  void pin(const std::string& id, const std::string& page, const std::string& status) {
    t.exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, status, created_at, updated_at) "
           "VALUES (?, ?, 'block', 'c', ?, 'x', 'x')",
           {id, page, status});
  }
  // One row for each kind of dependent the cascade clears, with ids built from the page's: for "p"
  // they are blk-p, item-p, m-p, q-p and l-p. The block comes before its item, which refers to it.
  void dependents(const std::string& page) {
    t.exec("INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES (?, ?, 'list', 1, 'x')",
           {"blk-" + page, page});
    t.exec("INSERT INTO block_items (id, block_id, text, position, created_at) VALUES (?, ?, 'i', 1, 'x')",
           {"item-" + page, "blk-" + page});
    t.exec("INSERT INTO session_markers (id, page_id, timestamp) VALUES (?, ?, 'x')", {"m-" + page, page});
    t.exec("INSERT INTO quellane_sessions (id, page_id, intended_min, actual_sec, started_at, ended_at) "
           "VALUES (?, ?, 25, 60, 'x', 'x')",
           {"q-" + page, page});
    t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES (?, ?, 1, 't', 'x')", {"l-" + page, page});
    t.exec("INSERT INTO pages_fts (page_id, content) VALUES (?, 'x')", {page});
  }
  // Stores an operation as if received from another device. The op_id is page plus hlc, such as
  // op-touched1, so two operations for one page need different hlc values; the higher one is the
  // newer to the sweep.
  void foreign_op(const std::string& page, const std::string& kind, const std::string& op, std::int64_t hlc) {
    t.exec("INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, device_id, state, applied_at, "
           "created_at) VALUES (?, ?, ?, 1, CAST(? AS BLOB), ?, 'other-device', 'received', 0, 0)",
           {"op-" + page + std::to_string(hlc), kind, page,
            R"({"op":")" + op + R"(","page_id":")" + page + R"("})", hlc});
  }
};

TEST_F(Delete, CascadeRemovesDependentsKeepsPinsAndFreesChildren) {
  t.add_page("p", "2026-01-01", 2);
  t.add_page("child", "2026-01-02", 1);
  t.add_page("other", "2026-01-01", 1);
  t.exec("UPDATE pages SET parent_id = 'p' WHERE id = 'child'");
  t.exec("UPDATE pages SET parent_id = 'p' WHERE id = 'p'");  // a page may name itself
  dependents("p");
  pin("open1", "p", "open"), pin("open2", "p", "open"), pin("closed", "p", "closed"), pin("orph", "p", "orphaned");
  // The cascade does not touch page_refs, so this reference to p must outlive it.
  t.exec("INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES ('other', 'p', 'x')");
  ASSERT_TRUE(delete_focus(*t.db, *t.engine, t.slot, "p"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE id = 'p'"), 0);
  for (const char* table : {"blocks", "session_markers", "quellane_sessions", "lines"})
    EXPECT_EQ(t.count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM block_items"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages_fts"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM shared_objects WHERE source_page_id IS NULL AND updated_at != 'x'"), 4);
  // Three: open1, open2 and orph, which was orphaned before and stays so.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM shared_objects WHERE status = 'orphaned'"), 3);
  EXPECT_EQ(t.text("SELECT status FROM shared_objects WHERE id = 'closed'"), "closed");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE id = 'child' AND parent_id IS NULL"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM page_refs"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'tombstone' AND payload_blob LIKE "
                    "'%\"op\":\"delete_page\",\"page_id\":\"p\"%'"),
            1);
  // Deleting p, number 2 of the same date, does not renumber other.
  EXPECT_EQ(t.count("SELECT page_number FROM pages WHERE id = 'other'"), 1);
  // Unknown page: nothing recorded.
  ASSERT_TRUE(delete_focus(*t.db, *t.engine, t.slot, "nope"));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 1);
}

TEST_F(Delete, FailingCascadeLeavesThePageWhole) {
  t.add_page("p", "2026-01-01", 1);
  dependents("p");
  pin("open1", "p", "open");
  // The page row is the cascade's last delete, so the fault strikes when the dependents are
  // already gone and only the rollback can bring them back.
  t.exec("CREATE TRIGGER inject_fault BEFORE DELETE ON pages BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  auto r = delete_focus(*t.db, *t.engine, t.slot, "p");
  ASSERT_FALSE(r);
  // The trigger's own message comes through, because in_savepoint answers the inner error rather
  // than the savepoint's.
  EXPECT_EQ(r.error().message, "injected fault");
  for (const char* table : {"blocks", "block_items", "session_markers", "quellane_sessions", "lines", "pages_fts"})
    EXPECT_EQ(t.count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  EXPECT_EQ(t.text("SELECT status || '|' || source_page_id FROM shared_objects"), "open|p");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 0);
}

TEST_F(Delete, BlankTest) {
  t.add_page("blank", "d", 1);
  t.exec("UPDATE pages SET what_matters_now = '  ' WHERE id = 'blank'");
  t.add_page("shift", "d", 2);
  t.exec("UPDATE pages SET what_shifted = 'a' WHERE id = 'shift'");
  t.add_page("lined", "d", 3);
  t.exec("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l', 'lined', 1, '', 'x')");
  t.add_page("parent", "d", 4);
  t.add_page("kid", "d", 5);
  // The link counts one way only: it keeps parent from being blank, while kid, which continues it,
  // stays blank.
  t.exec("UPDATE pages SET parent_id = 'parent' WHERE id = 'kid'");
  t.add_page("blocked", "d", 6);
  t.exec("INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('b', 'blocked', 't', 1, 'x')");
  t.add_page("timed", "d", 7);
  t.exec("INSERT INTO quellane_sessions (id, page_id, intended_min, actual_sec, started_at, ended_at) VALUES "
         "('q', 'timed', 1, 1, 'x', 'x')");
  auto g = t.db->lock();
  // nope has no row and must answer false, not an error.
  const std::pair<const char*, bool> cases[] = {{"blank", true},   {"shift", false},   {"lined", false}, {"nope", false},
                                                {"parent", false}, {"blocked", false}, {"timed", false}, {"kid", true}};
  for (const auto& [id, want] : cases) {
    auto b = page_is_blank(g->conn(), id);
    ASSERT_TRUE(b) << id;
    EXPECT_EQ(*b, want) << id;
  }
}

TEST_F(Delete, SweepRemovesBlankPagesUnlessTouchedElsewhere) {
  t.add_page("empty", "d", 1);
  t.add_page("spaces", "d", 2);
  t.exec("UPDATE pages SET what_matters_now = ' ' WHERE id = 'spaces'");  // not a candidate
  t.add_page("image", "d", 3);
  // Passes the sweep's SQL filter, which does not look at the document, and is held back by
  // page_is_blank.
  t.exec("UPDATE pages SET content_json = '{\"content\":[{\"type\":\"localImage\"}]}' WHERE id = 'image'");
  t.add_page("touched", "d", 4);
  // The save at 2 is newer than the cleanup at 1, so the page is kept; swept_elsewhere has them
  // the other way round and goes.
  foreign_op("touched", "tombstone", "cleanup_orphan_page", 1);
  foreign_op("touched", "page_blob", "save_page_content", 2);
  t.add_page("swept_elsewhere", "d", 5);
  foreign_op("swept_elsewhere", "page_blob", "save_page_content", 1);
  foreign_op("swept_elsewhere", "tombstone", "cleanup_orphan_page", 2);
  t.add_page("with_pins", "d", 6);
  // Pins do not hold a page back: it is swept, and they are detached.
  pin("o", "with_pins", "open"), pin("c", "with_pins", "closed");
  t.add_page("parent", "d", 7);
  t.add_page("kid", "d", 8);
  // The note keeps kid off the candidate list. Without it kid could be swept first, and parent
  // would then be blank and go too.
  t.exec("UPDATE pages SET parent_id = 'parent', what_matters_now = 'keep' WHERE id = 'kid'");
  t.add_page("blocked", "d", 9);
  t.exec("INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('b', 'blocked', 't', 1, 'x')");

  auto n = cleanup_orphan_pages(*t.db, *t.engine, t.slot);
  ASSERT_TRUE(n) << n.error().message;
  // These are empty, swept_elsewhere and with_pins, out of nine pages.
  EXPECT_EQ(*n, 3);
  auto g = t.db->lock();
  auto left = g->conn().query_map("SELECT id FROM pages ORDER BY page_number", {}, [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(*left, (std::vector<std::string>{"spaces", "image", "touched", "parent", "kid", "blocked"}));
  // device_id IS NULL picks the tombstones recorded here and leaves out the two that foreign_op
  // stored for touched and swept_elsewhere.
  auto tombs = g->conn().query_map(
      "SELECT doc_id FROM op_log WHERE op_kind = 'tombstone' AND device_id IS NULL ORDER BY doc_id", {},
      [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(*tombs, (std::vector<std::string>{"empty", "swept_elsewhere", "with_pins"}));
  // Ordered by id, so c (closed, status kept) comes before o (open, now orphaned).
  auto pins = g->conn().query_map("SELECT status || '|' || IFNULL(source_page_id, 'NULL') FROM shared_objects ORDER BY id",
                                  {}, [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(*pins, (std::vector<std::string>{"closed|NULL", "orphaned|NULL"}));
}

// A received operation whose payload is not JSON (the pull stores such a row and gives it up)
// names no page: the sweep still removes the blank pages, and keeps a page that holds only a
// block without text.
TEST_F(Delete, SweepPassesOverPayloadsThatAreNotJson) {
  t.add_page("blank", "2000-01-01", 1);
  t.add_page("chart", "2000-01-01", 2);
  // The document holds a chart and an empty paragraph: no text, yet not empty, so page_is_blank
  // answers false.
  t.exec(R"(UPDATE pages SET content_json = '{"type":"doc","content":[{"type":"chart","attrs":{"kind":"flowchart"}},{"type":"paragraph"}]}' WHERE id = 'chart')");
  // json_valid turns down each of these. The first is an object cut off before the page id's
  // value.
  for (const char* payload : {"{\"op\":\"save_page_content\",\"page_id\":", "\xff\xfe", ""}) {
    // doc_id does name the page, but the sweep matches only the page_id inside the payload, so
    // these rows do not hold it. The three share one hlc_ts, so the op_id is random instead of
    // built from it.
    t.exec("INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, device_id, state, applied_at, "
           "created_at) VALUES (lower(hex(randomblob(16))), 'page_blob', 'blank', 1, CAST(? AS BLOB), 5, 'other-device', "
           "'received', 0, 0)",
           {std::string(payload)});
  }
  for (int launch = 0; launch < 2; ++launch) {
    auto n = sweep_orphan_pages(*t.db, *t.engine);
    ASSERT_TRUE(n) << n.error().message;
    // The first launch removes blank; the second finds only chart, which stays.
    EXPECT_EQ(*n, launch == 0 ? 1 : 0);
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE id = 'blank'"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE id = 'chart'"), 1);
}

TEST_F(Delete, SweepWaitsForFirstPullWhileSyncIsOn) {
  t.add_page("empty", "d", 1);
  // Sync is on and SetUp has cleared the flag, so the sweep returns 0 before it looks for
  // candidates.
  t.exec("INSERT OR REPLACE INTO sync_state (id, enabled) VALUES (1, 1)");
  EXPECT_EQ(*cleanup_orphan_pages(*t.db, *t.engine, t.slot), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages"), 1);
  // This check also sets the flag, and the next sweep depends on it; false is the value from
  // before.
  EXPECT_FALSE(mark_first_pull_sweep_started());
  EXPECT_EQ(*sweep_orphan_pages(*t.db, *t.engine), 1);
  EXPECT_EQ(*sweep_orphan_pages(*t.db, *t.engine), 0);
}

// Every launch sweeps before it opens today's page: a blank page of today must survive, or each
// launch deletes it and creates it again, two operations for nothing. Older blank pages still go.
TEST_F(Delete, LaunchOnABlankTodayRecordsNothing) {
  auto first = get_or_create_today(*t.db, *t.engine, t.slot);
  ASSERT_TRUE(first) << first.error().message;
  t.add_page("yesterday_blank", "2000-01-01", 1);
  // Taken after the set-up, so whatever creating today's page may log is not counted.
  const auto ops_before = t.count("SELECT COUNT(*) FROM op_log");
  for (int launch = 0; launch < 2; ++launch) {
    ASSERT_TRUE(cleanup_orphan_pages(*t.db, *t.engine, t.slot));
    auto again = get_or_create_today(*t.db, *t.engine, t.slot);
    ASSERT_TRUE(again) << again.error().message;
    // The same id shows that the page was kept, not deleted and made anew.
    EXPECT_EQ(again->page.id, first->page.id);
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE id = 'yesterday_blank'"), 0);
  // The only operation the two launches recorded is the old blank page's tombstone.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), ops_before + 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE date = '" + time::today_local() + "'"), 1);
}

}  // namespace
}  // namespace velbrin::commands
