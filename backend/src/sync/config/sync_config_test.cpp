/*
 * Exercises the sync configuration functions against in-memory databases that carry the schema.
 * Each test that needs storage builds its own connection with schema(), so no rows pass from one
 * test to another. Results are checked partly through the public functions and partly through
 * direct SQL, which shows what was really stored.
 */
#include <gtest/gtest.h>

#include "db/open.h"
#include "sync/config/sync_config.h"

namespace velbrin::sync::config {
namespace {

// The error text is streamed only when the expectation fails, so error() is not read on a good
// result.
db::Connection schema() {
  auto c = db::open_in_memory_with_schema();
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

// For queries that give one integer in one row, such as COUNT or MIN; the Result is dereferenced
// unchecked.
std::int64_t count(const db::Connection& c, const char* sql) {
  return *c.query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
}

// Starts from a database without row 1, so the first load must insert it and return the defaults;
// the second load then reads stored values.
TEST(SyncConfigLoad, CreatesTheRowAndReadsEveryField) {
  auto conn = schema();
  auto cfg = load(conn);
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_FALSE(cfg->enabled);
  EXPECT_EQ(cfg->last_seen_user_seq, 0);
  EXPECT_FALSE(cfg->relay_url || cfg->user_id || cfg->device_id || cfg->last_error);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sync_state"), 1);
  EXPECT_FALSE(cfg->is_active());

  // The surrounding spaces and newline must be gone when the URL is read back.
  ASSERT_TRUE(set_relay_url(conn, "  http://127.0.0.1:9/ \n"));
  ASSERT_TRUE(set_enrollment(conn, "u-1", "d-1", 77));
  // 2 instead of 1 shows that any nonzero value turns enabled on.
  ASSERT_TRUE(conn.execute("UPDATE sync_state SET last_seen_user_seq = 12, enabled = 2"));
  cfg = load(conn);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->relay_url, "http://127.0.0.1:9/");
  EXPECT_EQ(cfg->user_id, "u-1");
  EXPECT_EQ(cfg->device_id, "d-1");
  EXPECT_EQ(cfg->enrolled_at_ms, 77);
  EXPECT_EQ(cfg->last_seen_user_seq, 12);
  EXPECT_TRUE(cfg->is_active());
  // Taking away one of the required fields is enough to make the configuration inactive, even with
  // enabled still set.
  ASSERT_TRUE(conn.execute("UPDATE sync_state SET device_id = NULL"));
  EXPECT_FALSE(load(conn)->is_active());
}

TEST(ValidateRelayUrl, Table) {
  struct Case {
    const char* url;
    const char* error;  // null: accepted
  } cases[] = {
      {"https://relay.example", nullptr},
      {"  https://relay.example/x  ", nullptr},
      {"https:///", nullptr},
      {"https://", "relay url has no host"},
      {"http://localhost", nullptr},
      {"http://localhost:8080/v1", nullptr},
      {"http://127.0.0.1:1", nullptr},
      {"http://[::1]:99/", nullptr},
      {"http://[::1]", nullptr},
      {"http://localhost?x=1", nullptr},
      {"http://localhost:80@evil.example/", "relay url must use https:// (plain http:// is allowed only for localhost)"},
      {"http://user@localhost/", "relay url must use https:// (plain http:// is allowed only for localhost)"},
      {"http://localhost.evil.example/", "relay url must use https:// (plain http:// is allowed only for localhost)"},
      {"http://localhostx", "relay url must use https:// (plain http:// is allowed only for localhost)"},
      {"http://192.168.1.2", "relay url must use https:// (plain http:// is allowed only for localhost)"},
      {"http://[::1]x/", "relay url must use https:// (plain http:// is allowed only for localhost)"},
      {"http://localhost:8a/", "relay url must use https:// (plain http:// is allowed only for localhost)"},
      {"http://", "relay url must use https:// (plain http:// is allowed only for localhost)"},
      {"HTTPS://relay.example", "relay url must start with https://"},
      {"ftp://localhost", "relay url must start with https://"},
      {"http:/", "relay url must start with https://"},
      {"", "relay url must start with https://"},
  };
  for (const auto& c : cases) {
    auto r = validate_relay_url(c.url);
    if (!c.error)
      EXPECT_TRUE(r) << c.url << ": " << r.error().message;
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().message, c.error) << c.url;
  }
  // A refused URL must leave relay_url unset, not just return an error.
  auto conn = schema();
  EXPECT_FALSE(set_relay_url(conn, "http://evil.example"));
  EXPECT_FALSE(load(conn)->relay_url);
}

// Several texts match more than one group or match inside a longer word, so the table pins the
// order of the tests as well as the words: "unknown author" is "auth" because it contains those
// letters.
TEST(MarkSyncError, ClassifiesKeepsTextAndCutsTheHistoryToFifty) {
  struct Case {
    const char* text;
    const char* kind;
  } cases[] = {{"Quota exceeded (429)", "quota"},   {"out of storage", "quota"},
               {"relay returned 429 x: y", "rate_limit"}, {"separate things", "rate_limit"},
               {"could not DECRYPT", "decrypt"},   {"transport: Couldn't connect to server", "network"},
               {"timeout", "network"},             {"bad signature", "auth"},
               {"unknown author", "auth"},         {"relay returned 401", "auth"},
               {"something else", "other"}};
  for (const auto& c : cases) EXPECT_EQ(classify_sync_error(c.text), c.kind) << c.text;

  auto conn = schema();
  // Times run from 1001 to 1051, one row more than the history keeps, so the last insert pushes
  // out the row at 1001 and the minimum becomes 1002.
  for (int i = 1; i <= 51; ++i) ASSERT_TRUE(mark_sync_error_at(conn, "Fail " + std::to_string(i), 1000 + i));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sync_error_history"), 50);
  EXPECT_EQ(count(conn, "SELECT MIN(error_at_ms) FROM sync_error_history"), 1002);
  // Joining message and kind checks both columns of the newest row at once and shows that the
  // capital F survives, since only the classifier's copy is lower-cased.
  EXPECT_EQ(*conn.query_row("SELECT error_message || '|' || error_kind FROM sync_error_history ORDER BY "
                            "error_at_ms DESC LIMIT 1",
                            {}, [](const db::Row& r) { return r.text(0); }),
            "Fail 51|other");
  EXPECT_EQ(load(conn)->last_error, "Fail 51");
  // Success clears last_error and sets the sync time in the same row.
  ASSERT_TRUE(record_sync_success(conn, 5555));
  auto cfg = load(conn);
  EXPECT_FALSE(cfg->last_error);
  EXPECT_EQ(cfg->last_sync_at_ms, 5555);
}

TEST(KeyRows, EpochSecretsAndRaise) {
  auto conn = schema();
  // The outer dereference takes the Result, so this expects a successful read that found no
  // secret.
  EXPECT_FALSE(*load_epoch_secret(conn, 3));
  primitives::Key32 k;
  k.data()[0] = 9;
  ASSERT_TRUE(store_epoch_secret(conn, 3, k));
  auto got = load_epoch_secret(conn, 3);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).data()[0], 9);
  // One byte short of a key: load_key_row returns the row as stored, with 31 bytes, while
  // load_epoch_secret treats it as absent.
  std::vector<std::uint8_t> short_row(31, 1);
  ASSERT_TRUE(store_key_row(conn, epoch_secret_role(4), short_row, 1));
  EXPECT_FALSE(*load_epoch_secret(conn, 4));
  EXPECT_EQ((*load_key_row(conn, "epoch_secret_4"))->size(), 31u);
  ASSERT_TRUE(raise_current_epoch(conn, 5));
  // The lower epoch succeeds as a call but must leave 5 in place.
  ASSERT_TRUE(raise_current_epoch(conn, 2));
  EXPECT_EQ(count(conn, "SELECT current_epoch FROM sync_state"), 5);
}

}  // namespace
}  // namespace velbrin::sync::config
