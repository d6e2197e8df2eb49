// Snapshots against a real relay and real database files: the bytes as outside tools read them,
// when a device publishes, and a joining device that starts from the newest one.
#include "sync/snapshot/snapshot.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "json/python_reference_testing.h"
#include "sync/snapshot/test_support.h"
#include "sync/wire/snapshot.h"

namespace velbrin::sync::snapshot {
namespace {

using namespace sync::testing;

// Collects the standard output of a shell command. A command that cannot be started gives an empty
// string, which the comparisons in the caller then report.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The compressed bytes are plain gzip, and the JSON inside is python's canonical form of itself.
TEST(SnapshotBytes, GzipAndPythonReadThemAsWritten) {
  test_fixtures::TempDir dir("velbrin_snapbytes");
  auto conn = *db::Connection::open((dir.path() / "s.db").string(), db::OpenMode::ReadWriteCreate);
  // The values are picked for being hard to write as JSON: 9e999 overflows to infinity, 0 and '0'
  // differ only in type, an empty blob is not NULL, and x'41ff42c3' is text that is not valid
  // UTF-8.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE lineages(id, v); CREATE TABLE pages(id, v); CREATE TABLE settings(key, value);"
      "CREATE TABLE shared_objects(id, v);"
      "INSERT INTO lineages VALUES ('inf', 9e999), ('minus-inf', -9e999), ('half', 0.5);"
      "INSERT INTO pages VALUES ('int zero', 0), ('text zero', '0'), ('empty blob', x''), ('null', NULL);"
      "INSERT INTO pages VALUES ('bad utf-8', CAST(x'41ff42c3' AS TEXT)), ('ünïcode', 'ok');"
      "INSERT INTO settings VALUES ('theme', 'dark'), ('ui_scale', '2');"));
  auto snap = wire::capture_snapshot(conn, 7, 1234);
  ASSERT_TRUE(snap) << snap.error().message;
  auto gz = wire::encode_snapshot(*snap);
  ASSERT_TRUE(gz);
  const auto file = dir.path() / "snap.gz";
  {
    // The file is closed before gzip runs, so that buffered bytes are on disk when the other
    // process reads them.
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(gz->data(), 1, gz->size(), f);
    std::fclose(f);
  }
  const std::string inner = run("gzip -dc " + file.string());
  EXPECT_EQ(inner, wire::snapshot_json(*snap));
  // The sequence number 7 and the time 1234 handed to the capture must come back here, in exactly
  // this key order and without spaces.
  const std::string head = R"({"v":1,"user_seq":7,"taken_at_ms":1234,"tables":)";
  ASSERT_EQ(inner.rfind(head, 0), 0u) << inner;
  // Cuts away the head and the outer closing brace, which leaves the value of "tables" alone for
  // python to rewrite.
  const std::string tables = inner.substr(head.size(), inner.size() - head.size() - 1);
  auto canonical = json::testing::python_canonical({tables});
  ASSERT_EQ(canonical.size(), 1u) << "python3 did not run";
  EXPECT_EQ(canonical[0], tables);
  // JSON has no infinity, so an infinite number is written as null.
  EXPECT_NE(tables.find(R"({"id":"inf","v":null})"), std::string::npos);
  // The rows keep their insertion order, the integer and the text zero stay apart, and a blob is
  // wrapped in a $b64 object so that it cannot be taken for text.
  EXPECT_NE(tables.find(R"({"id":"int zero","v":0},{"id":"text zero","v":"0"},{"id":"empty blob","v":{"$b64":""}})"),
            std::string::npos);
  // The stray byte ff and the cut-off c3 each become the replacement character EF BF BD. The
  // literal is split before B because B is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  EXPECT_NE(tables.find("\"A\xEF\xBF\xBD" "B\xEF\xBF\xBD\""), std::string::npos) << tables;
  // The theme setting is shared, but ui_scale belongs to one device and must stay out of the
  // snapshot.
  EXPECT_EQ(tables.find("ui_scale"), std::string::npos);
}

// A running relay, an account on it and that account's first device. The members are initialized
// in the order declared: the account needs the relay's address, and the device needs both.
struct Publisher {
  RelayProcess relay;
  Account a = relay::testing::new_account(relay.url(), 21);
  Device dev{relay.url(), a, a.device};

  // The newest snapshot on the relay, opened and decoded the way a joining device reads it.
  std::optional<std::pair<wire::RemoteOp, wire::Snapshot>> newest() {
    auto entry = wire::latest_snapshot_entry(relay.url(), a.device, a.uid);
    EXPECT_TRUE(entry);
    if (!entry || !*entry) return std::nullopt;
    auto sealed = wire::fetch_entry_blob(relay.url(), a.device, a.uid, **entry);
    EXPECT_TRUE(sealed);
    auto opened = op_auth::open_authored(a.user.content_master_key.span(), *sealed);
    EXPECT_TRUE(opened);
    // Opening proves only that the content key fits; this separate check ties the body to the
    // account's signing key.
    EXPECT_EQ(op_auth::check_author(*opened, a.user.user_sign.public_key()), op_auth::AuthorCheck::Verified);
    auto snap = wire::decode_snapshot(opened->payload);
    EXPECT_TRUE(snap) << snap.error().message;
    return std::pair{**entry, *snap};
  }
};

// The cases share one device and run in order: the row 'unsent' that blocks one case is still
// there in the next, which turns it to 'committed' to show that it no longer blocks.
TEST(Publish, DueOnlyEveryFiftyAndWhenEverythingIsUploaded) {
  Publisher p;
  // In `last`, nullopt means no stored mark. In `last_after`, "NULL" means that no mark may exist
  // afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> last;
    std::int64_t cursor;
    std::string extra_sql;
    bool want;
    std::string last_after;
  } cases[] = {
      {"never published, cursor 0", std::nullopt, 0, "", true, "0"},
      {"49 on", "100", 149, "", false, "100"},
      {"50 on", "100", 150, "", true, "150"},
      {"not a number", "abc", 7, "", true, "7"},
      {"negative", "-5", 7, "", true, "7"},
      {"cursor went back", "200", 120, "", false, "200"},
      {"an unsent row blocks",
       std::nullopt,
       300,
       "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
       "VALUES ('unsent', 'setting_op', x'7b7d', 1, 'pending_upload', 0, 0)",
       false,
       "NULL"},
      {"committed and received rows do not",
       std::nullopt,
       300,
       "UPDATE op_log SET state = 'committed' WHERE op_id = 'unsent';"
       "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, user_seq, applied_at, created_at) "
       "VALUES ('got', 'setting_op', x'7b7d', 1, 'received', 3, 0, 0)",
       true,
       "300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the mark its predecessor left behind.
    p.dev.exec("DELETE FROM settings WHERE key = 'snapshot_last_seq'");
    if (c.last) p.dev.exec("INSERT INTO settings (key, value) VALUES ('snapshot_last_seq', ?)", {*c.last});
    // A case may hold two statements, hence the batch call. The guard ends with this block, before
    // exec takes the lock again.
    if (!c.extra_sql.empty()) {
      auto g = p.dev.db.lock();
      ASSERT_TRUE(g->conn().execute_batch(c.extra_sql));
    }
    p.dev.exec("UPDATE sync_state SET last_seen_user_seq = ? WHERE id = 1", {c.cursor});
    auto r = publish(p.dev.db, p.dev.cfg(), p.a.user, p.a.device);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
    // Checked for refusals as well: a call that publishes nothing must leave the mark untouched.
    EXPECT_EQ(p.dev.text("SELECT value FROM settings WHERE key = 'snapshot_last_seq'"),
              c.last_after == "NULL" ? "<none>" : c.last_after);
    if (c.want) {
      auto got = p.newest();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first.op_kind, "snapshot");
      EXPECT_EQ(got->first.stream_id, 3);
      EXPECT_EQ(got->second.user_seq, c.cursor);
    }
  }
  auto off = p.dev.cfg();
  // Without a device id the configuration is not active, and publish answers false, not an error.
  off.device_id.reset();
  EXPECT_EQ(publish(p.dev.db, off, p.a.user, p.a.device), Result<bool>(false));
}

// A received row whose merge still fails is not in the tables: the snapshot's cursor stays before
// it, so a device starting from it fetches and merges the row itself. A row given up does not.
TEST(Publish, TheCursorStaysBeforeARowThatMayStillMerge) {
  Publisher p;
  auto failed = [&](const char* id, std::int64_t seq, std::int64_t attempts) {
    p.dev.exec(
        "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, user_seq, applied_at, created_at, "
        "merge_error, merge_attempts) VALUES (?, 'setting_op', x'7b7d', 1, 'received', ?, 0, 0, 'failed', ?)",
        {id, seq, attempts});
  };
  // 20 attempts reach the limit, so this row no longer counts although its sequence number is the
  // lower one. Were it counted, the cursor would be 19.
  failed("given-up", 20, kMaxMergeAttempts);
  // Three attempts leave this row waiting, so the snapshot stops at 40 - 1 = 39 although the
  // device has seen 150.
  failed("retrying", 40, 3);
  p.dev.exec("UPDATE sync_state SET last_seen_user_seq = 150 WHERE id = 1");
  auto r = publish(p.dev.db, p.dev.cfg(), p.a.user, p.a.device);
  ASSERT_TRUE(r && *r);
  auto got = p.newest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.user_seq, 39);
  // The mark is the lowered cursor, not the 150 the device has seen, so the next distance is
  // counted from what was really published.
  EXPECT_EQ(p.dev.text("SELECT value FROM settings WHERE key = 'snapshot_last_seq'"), "39");
}

// Only missing content, null and documents of empty paragraphs are blank. An empty heading already
// counts as writing, and so does content that does not parse or has an unexpected shape: blank
// pages may be removed, so whatever is not understood is kept.
TEST(BlankDocument, WhatCountsAsNothingWritten) {
  struct Case {
    std::optional<std::string> json;
    bool blank;
  } cases[] = {
      {std::nullopt, true},
      {"   ", true},
      {"null", true},
      {R"({"type":"doc"})", true},
      {R"({"type":"doc","content":[{"type":"paragraph"},{"type":"paragraph","content":[]}]})", true},
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]})", false},
      {R"({"type":"doc","content":[{"type":"heading"}]})", false},
      {R"({"type":"doc","content":{}})", false},
      {"{", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank_document(c.json), c.blank) << c.json.value_or("NULL");
}

wire::Snapshot snapshot_of(std::int64_t seq, std::map<std::string, std::vector<nlohmann::json>> tables) {
  wire::Snapshot s;
  s.user_seq = seq;
  s.tables = std::move(tables);
  return s;
}

// A page as a snapshot carries it, with three traps for apply: a stamp of 77 that must reach
// max_stamp, a key that the local table has no column for, and a nested object that has to be
// stored as JSON text.
nlohmann::json page_row(const std::string& id, const std::string& date, std::optional<std::string> lineage = {}) {
  nlohmann::json r = {{"id", id},           {"date", date},          {"page_number", 1},
                      {"created_at", "x"},  {"updated_at", "x"},     {"applied_hlc_ts", 77},
                      {"not_a_column", 1},  {"context", {{"a", 1}}}};
  if (lineage) r["lineage_id"] = *lineage;
  return r;
}

// The folder is declared before the connection because the connection opens a file in it; on
// destruction the connection closes first.
struct ApplyDb {
  test_fixtures::TempDir dir{"velbrin_apply"};
  db::Connection conn = test_fixtures::open_schema_copy(dir.path() / "a.db");
  std::string text(const std::string& sql) {
    auto st = conn.prepare(sql);
    if (!st || !*st->step()) return "<none>";
    auto r = st->row();
    if (r.storage_class(0) == db::StorageClass::Null) return "NULL";
    if (r.storage_class(0) == db::StorageClass::Integer) return std::to_string(*r.integer(0));
    return r.text(0).value_or("?");
  }
};

// Four rows are offered and two are written: ui_scale is not taken from a snapshot, and
// lock_timeout_minutes already has a local value, which stays 5.
TEST(Apply, LocalRowsWinAndOnlyLocalColumnsAreWritten) {
  ApplyDb d;
  ASSERT_TRUE(d.conn.execute("INSERT INTO settings (key, value) VALUES ('lock_timeout_minutes', '5')"));
  auto got = apply(d.conn, snapshot_of(42, {{"pages", {page_row("p1", "2026-01-01")}},
                                            {"settings",
                                             {{{"key", "ui_scale"}, {"value", "2"}},
                                              {{"key", "lock_timeout_minutes"}, {"value", "30"}},
                                              {{"key", "theme"}, {"value", "dark"}}}}}));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->rows, 2u);  // the page and theme
  EXPECT_EQ(got->max_stamp, 77);
  EXPECT_EQ(d.text("SELECT context FROM pages WHERE id = 'p1'"), R"({"a":1})");
  EXPECT_EQ(d.text("SELECT value FROM settings WHERE key = 'lock_timeout_minutes'"), "5");
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM settings WHERE key = 'ui_scale'"), "0");
  EXPECT_EQ(d.text("SELECT last_seen_user_seq FROM sync_state WHERE id = 1"), "42");
}

// The apply is all or nothing: a row that breaks a reference fails the commit, and the blank
// placeholder it removed first is back.
TEST(Apply, AFailedApplyLeavesTheDeviceAsItWas) {
  ApplyDb d;
  ASSERT_TRUE(d.conn.execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) "
                             "VALUES ('blank', '2026-02-02', 1, 'x', 'x')"));
  // The page names a lineage that does not exist, which breaks the foreign key.
  auto bad = apply(d.conn, snapshot_of(9, {{"pages", {page_row("p1", "2026-01-01", "no-such-trail")}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(d.text("SELECT group_concat(id) FROM pages"), "blank");
  // The cursor must not move either: had it been set to 9, the device would skip operations it
  // never received.
  EXPECT_EQ(d.text("SELECT last_seen_user_seq FROM sync_state WHERE id = 1"), "<none>");

  // A single lineage is enough to count as writing. The page offered next is valid, so the refusal
  // can come only from this row.
  ASSERT_TRUE(d.conn.execute("INSERT INTO lineages (id, name, created_at) VALUES ('t', 'trail', 'x')"));
  auto refused = apply(d.conn, snapshot_of(9, {{"pages", {page_row("p1", "2026-01-01")}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "snapshot refused: this device already holds writing; ops merge, snapshots do not");
}

TEST(RecordJoin, PlaceholdersGoOnlyWhenTheRelayHoldsHistory) {
  Publisher p;
  auto keys = relay::testing::recover_device(p.relay.url(), p.a, "joining");
  Device c{p.relay.url(), p.a, keys};
  // The Device constructor enrols the device at once; this takes the enrolment back so that
  // record_join has something to write.
  c.exec("UPDATE sync_state SET enabled = 0, user_id = NULL, device_id = NULL WHERE id = 1");
  c.exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('blank', '2026-02-02', 1, 'x', 'x')");
  // The relay holds no operations yet, so the blank page stays while the join itself is still
  // recorded.
  auto none = record_join(c.db, p.relay.url(), c.keys, p.a.uid, "dev-1", 5, false);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(c.text("SELECT COUNT(*) FROM pages"), "1");
  EXPECT_EQ(c.text("SELECT user_id || ' ' || device_id || ' ' || enrolled_at_ms || ' ' || enabled FROM sync_state"),
            p.a.uid + " dev-1 5 0");

  // One operation makes a history, even a setting that touches no page.
  upload_op(p.relay.url(), p.a, p.a.device, "setting_op", setting_payload("theme", "dark", 5));
  auto removed = record_join(c.db, p.relay.url(), c.keys, p.a.uid, "dev-2", 6, true);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(c.text("SELECT COUNT(*) FROM pages"), "0");
  // The second join replaces the device id of the first and switches sync on.
  EXPECT_EQ(c.text("SELECT device_id || ' ' || enabled FROM sync_state"), "dev-2 1");
}

}  // namespace
}  // namespace velbrin::sync::snapshot
