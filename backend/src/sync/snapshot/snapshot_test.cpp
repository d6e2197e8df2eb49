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
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(gz->data(), 1, gz->size(), f);
    std::fclose(f);
  }
  const std::string inner = run("gzip -dc " + file.string());
  EXPECT_EQ(inner, wire::snapshot_json(*snap));
  const std::string head = R"({"v":1,"user_seq":7,"taken_at_ms":1234,"tables":)";
  ASSERT_EQ(inner.rfind(head, 0), 0u) << inner;
  const std::string tables = inner.substr(head.size(), inner.size() - head.size() - 1);
  auto canonical = json::testing::python_canonical({tables});
  ASSERT_EQ(canonical.size(), 1u) << "python3 did not run";
  EXPECT_EQ(canonical[0], tables);
  EXPECT_NE(tables.find(R"({"id":"inf","v":null})"), std::string::npos);
  EXPECT_NE(tables.find(R"({"id":"int zero","v":0},{"id":"text zero","v":"0"},{"id":"empty blob","v":{"$b64":""}})"),
            std::string::npos);
  EXPECT_NE(tables.find("\"A\xEF\xBF\xBD" "B\xEF\xBF\xBD\""), std::string::npos) << tables;
  EXPECT_EQ(tables.find("ui_scale"), std::string::npos);
}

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
    EXPECT_EQ(op_auth::check_author(*opened, a.user.user_sign.public_key()), op_auth::AuthorCheck::Verified);
    auto snap = wire::decode_snapshot(opened->payload);
    EXPECT_TRUE(snap) << snap.error().message;
    return std::pair{**entry, *snap};
  }
};

TEST(Publish, DueOnlyEveryFiftyAndWhenEverythingIsUploaded) {
  Publisher p;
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
    p.dev.exec("DELETE FROM settings WHERE key = 'snapshot_last_seq'");
    if (c.last) p.dev.exec("INSERT INTO settings (key, value) VALUES ('snapshot_last_seq', ?)", {*c.last});
    if (!c.extra_sql.empty()) {
      auto g = p.dev.db.lock();
      ASSERT_TRUE(g->conn().execute_batch(c.extra_sql));
    }
    p.dev.exec("UPDATE sync_state SET last_seen_user_seq = ? WHERE id = 1", {c.cursor});
    auto r = publish(p.dev.db, p.dev.cfg(), p.a.user, p.a.device);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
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
  failed("given-up", 20, kMaxMergeAttempts);
  failed("retrying", 40, 3);
  p.dev.exec("UPDATE sync_state SET last_seen_user_seq = 150 WHERE id = 1");
  auto r = publish(p.dev.db, p.dev.cfg(), p.a.user, p.a.device);
  ASSERT_TRUE(r && *r);
  auto got = p.newest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second.user_seq, 39);
  EXPECT_EQ(p.dev.text("SELECT value FROM settings WHERE key = 'snapshot_last_seq'"), "39");
}

}  // namespace
}  // namespace velbrin::sync::snapshot
