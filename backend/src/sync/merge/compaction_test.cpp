// Compaction on real files: what it compacts, what it never touches, what the log's readers
// answer afterwards, chunks and cursors, and a kill in the middle of it.
#include "op_log/compaction.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "json/write.h"
#include "op_log/stats.h"
#include "op_log/test_db.h"
#include "sync/merge/page_refresh.h"

namespace velbrin::op_log {
namespace {

using testing::count;

struct Seed {
  std::string label, kind, sub, entity;
  std::int64_t hlc;
  std::string state;  // committed and received rows are acknowledged
  nlohmann::json fields = nlohmann::json::object();
  bool failed = false;
};

std::string id_key(const std::string& kind) { return kind == "pin_op" ? "pin_id" : "page_id"; }

// The log of a synced device: its own rows (doc_id set) and received ones (doc_id NULL), with the
// fields that decide what goes.
const std::vector<Seed>& seeds() {
  static const std::vector<Seed> s = {
      {"c1", "page_blob", "save_page_content", "p1", 10, "committed", {{"content_json", "one"}}},
      {"c2", "page_blob", "save_page_content", "p1", 20, "received", {{"content_json", "two"}}},
      {"c3", "page_blob", "save_page_content", "p1", 30, "committed", {{"content_json", "three"}}},
      {"c4", "page_blob", "save_page_content", "p1", 40, "local_only", {{"content_json", "four"}}},
      {"f1", "page_blob", "update_what_matters_now", "p1", 11, "committed", {{"text", "f one"}}},
      {"f2", "page_blob", "update_what_matters_now", "p1", 21, "received", {{"text", "f two"}}, true},
      {"f3", "page_blob", "update_what_matters_now", "p1", 25, "received", {{"text", "f three"}}},
      {"w1", "page_blob", "update_what_shifted", "p1", 50, "committed", {{"text", "tie a"}}},
      {"w2", "page_blob", "update_what_shifted", "p1", 50, "received", {{"text", "tie b"}}},
      {"n1", "page_blob", "create_new_page", "p1", 5, "committed", {{"date", "2024-05-01"}, {"page_number", 2}}},
      {"n2", "page_blob", "get_or_create_today", "p1", 6, "received", {{"date", "2024-05-02"}, {"page_number", 1}}},
      {"t1", "tombstone", "delete_page", "p1", 60, "received"},
      {"t2", "tombstone", "delete_page", "p1", 70, "committed"},
      {"y1", "page_yjs", "yjs_update", "p1", 12, "committed", {{"update", "AAA="}, {"content_json", "y"}}},
      {"y2", "page_yjs", "yjs_update", "p1", 22, "committed", {{"update", "AAA="}, {"content_json", "z"}}},
      {"a1", "page_blob", "save_trail_content", "p2", 10, "committed", {{"content_json", "a"}, {"lineage_id", "t1"}}},
      {"a2", "page_blob", "save_trail_content", "p2", 20, "received", {{"content_json", "b"}, {"lineage_id", "t1"}}},
      {"b1", "page_blob", "save_trail_content", "p2", 15, "committed", {{"content_json", "c"}, {"lineage_id", "t2"}}},
      {"l1", "page_blob", "save_page_content", "p3", 10, "local_only", {{"content_json", "x"}}},
      {"l2", "page_blob", "save_page_content", "p3", 20, "local_only", {{"content_json", "y"}}},
      {"pa", "pin_op", "update_pin_content", "s1", 10, "committed", {{"content", "a"}, {"title", "A"}}},
      {"pb", "pin_op", "update_pin_content", "s1", 20, "received", {{"content", "b"}}},
      {"pc", "pin_op", "update_pin_content", "s1", 30, "committed", {{"content", "c"}, {"title", nullptr}}},
      {"qa", "pin_op", "update_pin_content", "s2", 10, "committed", {{"content", "a"}, {"title", "A"}}},
      {"qb", "pin_op", "update_pin_content", "s2", 20, "committed", {{"content", "b"}}},
      {"qc", "pin_op", "create_pin", "s2", 5, "committed", {{"content", "z"}}},
  };
  return s;
}
const std::set<std::string> kCompacted = {"c1", "c2", "f1", "a1", "pa", "pb"};

void exec(const db::Connection& c, const std::string& sql, const db::Params& p = {}) {
  auto r = c.execute(sql, p);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

void seed(const db::Connection& c, const std::vector<Seed>& rows, std::int64_t first_seq = 1) {
  std::int64_t seq = first_seq;
  exec(c, "INSERT OR IGNORE INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p1', '2024-05-01', 1, 'c', 'u')");
  for (const auto& s : rows) {
    nlohmann::json payload{{"op", s.sub}, {id_key(s.kind), s.entity}, {"hlc_ts", s.hlc}};
    if (!s.fields.empty()) payload["fields"] = s.fields;
    const bool acked = s.state == "committed" || s.state == "received";
    exec(c,
         "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, ciphertext, hlc_ts, state, user_seq, "
         "applied_at, created_at, merge_error, device_id) VALUES (?, ?, ?, 1, CAST(? AS BLOB), ?, ?, ?, ?, 1, 1, ?, ?)",
         {s.label, s.kind, s.state == "received" ? db::Param(nullptr) : db::Param(s.entity), json::dump_compact_sorted(payload),
          acked ? db::Param(db::Blob{1, 2, 3}) : db::Param(nullptr), s.hlc, s.state,
          acked ? db::Param(seq++) : db::Param(nullptr), s.failed ? db::Param("boom") : db::Param(nullptr),
          s.state == "received" ? db::Param("dev-b") : db::Param(nullptr)});
  }
}

std::set<std::string> compacted(const db::Connection& c) {
  auto ids = c.query_map("SELECT op_id FROM op_log WHERE compacted = 1", {}, [](const db::Row& r) { return r.text(0); });
  EXPECT_TRUE(ids);
  return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
}

// Every column but the payload and the sealed copy, per row.
std::map<std::string, std::string> columns(const db::Connection& c) {
  std::map<std::string, std::string> out;
  auto rows = c.query_map(
      "SELECT op_id, op_kind || '|' || IFNULL(doc_id, '-') || '|' || hlc_ts || '|' || state || '|' || IFNULL(user_seq, '-') "
      "|| '|' || IFNULL(merge_error, '-') || '|' || IFNULL(device_id, '-') || '|' || created_at FROM op_log",
      {}, [](const db::Row& r) -> Result<std::pair<std::string, std::string>> { return std::pair{*r.text(0), *r.text(1)}; });
  EXPECT_TRUE(rows);
  if (rows) out.insert(rows->begin(), rows->end());
  return out;
}

std::string integrity(const db::Connection& c) {
  auto v = c.query_row("PRAGMA integrity_check", {}, [](const db::Row& r) { return r.text(0); });
  return v ? *v : v.error().message;
}

// What the merge's lookups answer for the seeded pages.
std::string lookups(const db::Connection& c) {
  std::string out;
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  for (const char* p : {"p1", "p2", "p3"}) {
    out += std::string(p) + " content " + opt(sync::merge::latest_content_op_stamp(c, p));
    out += " delete " + opt(sync::merge::latest_delete_page_tombstone(c, p));
    const auto created = sync::merge::first_create_op_fields(c, p);
    out += " created " + (created ? created->first + "/" + std::to_string(created->second) : std::string("-")) + "\n";
  }
  // The newest focus line restored onto the page, as a deletion's arrival does.
  exec(c, "UPDATE pages SET what_matters_now = NULL, hlc_focus = 0 WHERE id = 'p1'");
  EXPECT_TRUE(sync::merge::restore_latest_field(c, "p1", "update_what_matters_now", "text", sync::merge::PageField::Focus));
  auto focus = c.query_row("SELECT IFNULL(what_matters_now, '-') || '@' || hlc_focus FROM pages WHERE id = 'p1'", {},
                           [](const db::Row& r) { return r.text(0); });
  out += "focus " + (focus ? *focus : focus.error().message);
  return out;
}

class Compaction : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = file.open();
    seed(conn, seeds());
  }
  testing::FileDb file;
  db::Connection conn;
};

TEST_F(Compaction, DropsOnlySupersededAcknowledgedSavesAndReadersAnswerAlike) {
  // An unsent row the upload pass has sealed keeps its sealed copy: it may be on its way.
  exec(conn, "UPDATE op_log SET ciphertext = X'0909' WHERE op_id = 'l2'");
  const auto before_columns = columns(conn);
  const auto before_lookups = lookups(conn);
  auto n = compaction::compact_all(conn);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, static_cast<std::int64_t>(kCompacted.size()));
  // Never touched: the newest acknowledged save of a field and saves tied with it (c3, w1, w2, f3),
  // unsent rows (c4, l1, l2), a failed merge (f2), tombstones, creations, living-document updates,
  // and a pin save whose newer ones lack a field it carried (qa).
  EXPECT_EQ(compacted(conn), kCompacted);
  EXPECT_EQ(columns(conn), before_columns);
  EXPECT_EQ(lookups(conn), before_lookups);
  // The stub: the sub-operation (and a trail save's trail); the entity's id only where no doc_id
  // holds it (a received row); the stamp is the row's hlc_ts.
  for (const auto& [id, want] : std::map<std::string, std::string>{
           {"a1", R"({"fields":{"lineage_id":"t1"},"op":"save_trail_content"} none)"},
           {"c1", R"({"op":"save_page_content"} none)"},
           {"c2", R"({"op":"save_page_content","page_id":"p1"} none)"},
           {"pa", R"({"op":"update_pin_content"} none)"},
           {"pb", R"({"op":"update_pin_content","pin_id":"s1"} none)"}}) {
    auto stub = conn.query_row("SELECT CAST(payload_blob AS TEXT) || ' ' || IFNULL(ciphertext, 'none') FROM op_log WHERE op_id = ?",
                               {id}, [](const db::Row& r) { return r.text(0); });
    EXPECT_EQ(*stub, want) << id;
  }
  // No acknowledged row keeps its sealed copy, compacted or not; the sealed unsent row keeps its own.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE ciphertext IS NOT NULL AND state IN ('committed', 'received')"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE op_id = 'l2' AND ciphertext = X'0909'"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE compacted = 0 AND state != 'local_only' AND op_kind != 'tombstone' "
                        "AND json_extract(CAST(payload_blob AS TEXT), '$.fields') IS NULL"),
            0);
  EXPECT_EQ(stats::collect(conn)->compacted, static_cast<std::int64_t>(kCompacted.size()));
  EXPECT_EQ(integrity(conn), "ok");

  // Run again: nothing more. Then a newer acknowledged save arrives: the one it replaces goes.
  EXPECT_EQ(*compaction::compact_all(conn), 0);
  seed(conn, {{"c5", "page_blob", "save_page_content", "p1", 80, "received", {{"content_json", "five"}}}}, 100);
  EXPECT_EQ(*compaction::compact_all(conn), 1);
  EXPECT_TRUE(compacted(conn).contains("c3"));
  EXPECT_EQ(lookups(conn).substr(0, 12), "p1 content 8");

  // Made unsent again (a forced re-upload), compacted rows have nothing to send and go; the counts
  // follow.
  exec(conn, "UPDATE op_log SET ciphertext = NULL, state = 'local_only', user_seq = NULL WHERE state IN ('committed', 'pending_upload')");
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE compacted = 1 AND state = 'local_only'"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE compacted = 1"), 2);  // c2, pb were received
  EXPECT_EQ(stats::collect(conn)->compacted, 2);
  EXPECT_EQ(count(conn, "SELECT SUM(n) FROM op_log_counts"), count(conn, "SELECT COUNT(*) FROM op_log"));
  EXPECT_EQ(integrity(conn), "ok");
}

// Debian's sqlite3 on the file (its dbstat reads what each table and index holds), after a checkpoint.
std::string sqlite3_cli(const std::filesystem::path& file, const std::string& sql) {
  const std::string cmd = "/usr/bin/sqlite3 -readonly -batch -noheader '" + file.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << cmd << ": " << out;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A lived-in log on a real file: pages saved over and over, every save sealed (a copy as large as
// the document) and acknowledged, as typing and the sync leave them. Once compacted, no row the
// relay has keeps its sealed copy, and the page index holds only the rows a lookup can answer
// with; the merge's lookups answer as before.
TEST_F(Compaction, LivedInFileKeepsNoAcknowledgedSealedCopyAndIndexesOnlyLiveSaves) {
  std::vector<Seed> saves;
  for (int p = 0; p < 40; ++p)
    for (int i = 0; i < 10; ++i)
      saves.push_back({fmt::format("00000000-0000-4000-8000-{:06}{:06}", p, i), "page_blob", "save_page_content",
                       fmt::format("10000000-0000-4000-8000-{:012}", p), 100 + i, i % 3 == 0 ? "received" : "committed",
                       {{"content_json", std::string(3000, static_cast<char>('a' + i))}}});
  seed(conn, saves, 1000);
  exec(conn, "UPDATE op_log SET ciphertext = zeroblob(length(payload_blob) + 88) WHERE ciphertext IS NOT NULL");
  const auto before_lookups = lookups(conn);
  const auto before_columns = columns(conn);
  ASSERT_TRUE(compaction::compact_all(conn));
  EXPECT_EQ(lookups(conn), before_lookups);
  EXPECT_EQ(columns(conn), before_columns);
  exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");

  const auto live = count(conn, "SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_blob' AND compacted = 0");
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE compacted = 1"), static_cast<std::int64_t>(kCompacted.size()) + 40 * 9);
  EXPECT_EQ(sqlite3_cli(file.file, "SELECT SUM(ncell) FROM dbstat WHERE name = 'idx_op_log_page_blob_page' AND pagetype = 'leaf'"),
            std::to_string(live));
  EXPECT_EQ(sqlite3_cli(file.file, "SELECT COUNT(*), IFNULL(SUM(length(ciphertext)), 0) FROM op_log WHERE state IN ('committed', "
                                   "'received') AND ciphertext IS NOT NULL"),
            "0|0");
  // What the log's table holds beside the newest documents (dbstat's payload: the rows' own bytes,
  // whatever the pages' fill) is a small row per save; a stub naming the page and stamp again, or
  // a sealed copy left on the newest saves, comes to more.
  const auto table = std::stoll(sqlite3_cli(file.file, "SELECT SUM(payload) FROM dbstat WHERE name = 'op_log'"));
  const auto documents = count(conn, "SELECT SUM(length(payload_blob)) FROM op_log WHERE compacted = 0");
  EXPECT_LT(table - documents, 150 * count(conn, "SELECT COUNT(*) FROM op_log"));
  EXPECT_EQ(sqlite3_cli(file.file, "PRAGMA integrity_check"), "ok");
}

// Three acknowledged saves on each of `pages` pages (ops `<op>N_I`, pages `<page>N`).
std::vector<Seed> three_saves_each(int pages, const std::string& op, const std::string& page) {
  std::vector<Seed> out;
  for (int p = 0; p < pages; ++p)
    for (int i = 0; i < 3; ++i)
      out.push_back({op + std::to_string(p) + "_" + std::to_string(i), "page_blob", "save_page_content",
                     page + std::to_string(p), 100 + i, "committed", {{"content_json", "x"}}});
  return out;
}

// What one uninterrupted compaction leaves compacted of the usual seeds and `more`, on a file of its own.
auto compacted_in_one_go(const std::vector<Seed>& more) {
  testing::FileDb twin;
  auto other = twin.open();
  seed(other, seeds());
  seed(other, more, 1000);
  EXPECT_TRUE(compaction::compact_all(other));
  return compacted(other);
}

// Runs chunks of the whole compaction until none is left; answers how many it took (-1 on a failure).
int chunks_until_done(const db::Connection& conn, const compaction::Limits& limits) {
  for (int chunks = 1; chunks < 10000; ++chunks) {
    auto c = compaction::run_chunk(conn, limits, compaction::Scope::with_sweep);
    if (!c) {
      ADD_FAILURE() << c.error().message;
      return -1;
    }
    if (!c->more) return chunks;
  }
  ADD_FAILURE() << "the compaction never ended";
  return -1;
}

TEST_F(Compaction, ChunksOfNoBudgetEndWhereOneGoEnds) {
  // Enough pages that the walk takes many chunks and resumes across its batches.
  const auto more = three_saves_each(150, "m", "q");
  seed(conn, more, 1000);
  const auto whole = compacted_in_one_go(more);
  EXPECT_GT(chunks_until_done(conn, compaction::Limits{std::chrono::milliseconds(0)}), 100);
  EXPECT_EQ(compacted(conn), whole);
  EXPECT_EQ(compacted(conn).size(), kCompacted.size() + 300);
}

TEST_F(Compaction, AChunkEndsForAWaiterAfterTheEntityInHand) {
  const auto more = three_saves_each(40, "w", "w");
  seed(conn, more, 1000);
  const auto whole = compacted_in_one_go(more);
  // A budget that one chunk never spends: only the waiter ends it.
  int asked = 0;
  const compaction::Limits limits{std::chrono::milliseconds(60000), [&asked] { return ++asked % 4 == 0; }};
  EXPECT_GT(chunks_until_done(conn, limits), 10);
  EXPECT_EQ(compacted(conn), whole);
}

TEST_F(Compaction, KilledMidwayLeavesAWholeFileThatFinishesAlike) {
  std::vector<Seed> more;
  for (int p = 0; p < 400; ++p)
    for (int i = 0; i < 4; ++i)
      more.push_back({"k" + std::to_string(p) + "_" + std::to_string(i), "page_blob", "save_page_content",
                      "r" + std::to_string(p), 100 + i, "committed", {{"content_json", std::string(3000, 'k')}}});
  seed(conn, more, 1000);
  const auto before = columns(conn);
  conn = db::Connection();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto c = file.open();
    bool told = false;
    for (;;) {
      auto r = compaction::run_chunk(c, compaction::Limits{std::chrono::milliseconds(1)}, compaction::Scope::with_sweep);
      if (!r) ::_exit(3);
      if (!told && r->compacted > 0) {
        told = true;
        (void)!::write(ready[1], "x", 1);
      }
      if (!r->more) ::_exit(0);
    }
  }
  char x = 0;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ::usleep(20000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  conn = file.open();
  EXPECT_EQ(integrity(conn), "ok");
  EXPECT_EQ(columns(conn), before);
  // Each row is whole: compacted with its stub, or with its document (its sealed copy kept or
  // dropped, the row acknowledged either way).
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE compacted = 1 AND (ciphertext IS NOT NULL OR "
                        "json_extract(CAST(payload_blob AS TEXT), '$.fields.content_json') IS NOT NULL)"),
            0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE compacted = 0 AND json_extract(CAST(payload_blob AS TEXT), "
                        "'$.op') IN ('save_page_content', 'save_trail_content') AND "
                        "json_extract(CAST(payload_blob AS TEXT), '$.fields.content_json') IS NULL"),
            0);
  ASSERT_TRUE(compaction::compact_all(conn));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE ciphertext IS NOT NULL AND state IN ('committed', 'received')"), 0);
  EXPECT_EQ(compacted(conn).size(), kCompacted.size() + 1200);
  EXPECT_EQ(stats::collect(conn)->compacted, static_cast<std::int64_t>(kCompacted.size() + 1200));
}

}  // namespace
}  // namespace velbrin::op_log
