// A joining device against a real relay: it starts from the newest snapshot and pulls the rest.
#include <gtest/gtest.h>

#include "commands/days.h"
#include "commands/page_content.h"
#include "commands/page_search.h"
#include "op_log/hlc.h"
#include "sync/pull/pull.h"
#include "sync/snapshot/snapshot.h"
#include "sync/snapshot/test_support.h"
#include "time/time.h"

namespace velbrin::sync::snapshot {
namespace {

using namespace sync::testing;

// Member order matters: the account is made at the relay's address and the device needs both, so
// the relay starts first and, as members are destroyed in reverse, goes away last.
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

constexpr const char* kDay = "2026-11-02";

// One paragraph holding the words and, when ref is given, a pageRef node after them. That node is
// what the backlink check later depends on.
std::string doc_with(const std::string& words, const std::optional<std::string>& ref = std::nullopt) {
  nlohmann::json para = {{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", words}}}}};
  if (ref) para["content"].push_back({{"type", "pageRef"}, {"attrs", {{"targetId", *ref}}}});
  return nlohmann::json({{"type", "doc"}, {"content", {para}}}).dump();
}

// A device with writing publishes; a new device that holds only a blank page joins, starts from the
// snapshot in one step and then takes only what came after it.
TEST(Bootstrap, AJoiningDeviceStartsFromTheNewestSnapshot) {
  Publisher p;
  Device& a = p.dev;
  // The target page comes first because the second page's text has to name its id.
  auto first = commands::create_new_page(a.db, *a.engine, a.slot, kDay);
  ASSERT_TRUE(first) << first.error().message;
  const std::string target = first->page.id;
  ASSERT_TRUE(commands::save_page_content(a.db, *a.engine, a.slot, target, doc_with("wombat burrows"), std::nullopt));
  auto second = commands::create_new_page(a.db, *a.engine, a.slot, kDay);
  ASSERT_TRUE(second);
  ASSERT_TRUE(commands::save_page_content(a.db, *a.engine, a.slot, second->page.id, doc_with("see also", target),
                                          std::nullopt));
  // Two of these settings are expected to stay behind on A and one to travel; the checks on C tell
  // them apart.
  a.exec("INSERT INTO settings (key, value) VALUES ('fts_reindex_v2_block_titles', 'done'), ('ui_scale', '3'), "
         "('lock_timeout_minutes', '15')");
  // has_local = 1 and upload_attempts = 4 describe A's own state. They differ from what C should
  // end with, so a plain copy of the row would fail the check below.
  a.exec("INSERT INTO attachments (blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at, last_seen_at, "
         "object_key, object_epoch, upload_attempts) VALUES (?, 'map.png', 'image/png', 10, 1, 1, 'x', 'x', ?, 0, 4)",
         {std::string(64, 'a'), std::string(64, 'b')});
  // Everything A wrote is on the relay (sent earlier); the relay holds one operation of it.
  a.exec("UPDATE op_log SET state = 'committed'");
  auto before = upload_op(p.relay.url(), p.a, p.a.device, "setting_op", setting_payload("theme", "dark", 5));
  // With A's cursor on the 'theme' entry, the snapshot is expected to stand for everything up to
  // it. C should then receive one operation, not two.
  a.exec("UPDATE sync_state SET last_seen_user_seq = ? WHERE id = 1", {before.user_seq});
  // Taken before publishing, as the newest stamp among the pages that go into the snapshot; C's
  // clock is compared with it at the end.
  const std::int64_t a_stamp = std::stoll(a.text("SELECT MAX(applied_hlc_ts) FROM pages"));
  auto published = publish(a.db, a.cfg(), p.a.user, p.a.device);
  // publish can answer an error, or false when no snapshot is due. Either one leaves nothing to
  // start from, so the test ends here.
  ASSERT_TRUE(published && *published) << (published ? "not due" : published.error().message);
  // Uploaded after the snapshot, so C can get it only by pulling. The last argument is the present
  // time in milliseconds shifted up 16 bits, with 1 in the low bits: 1000 ms would give 65536001.
  auto after = upload_op(p.relay.url(), p.a, p.a.device, "setting_op",
                         setting_payload("font", "serif", (time::now_ms() << 16) + 1));

  auto c_keys = relay::testing::recover_device(p.relay.url(), p.a, "joining");
  Device c{p.relay.url(), p.a, c_keys};
  // The blank page gives C something of its own, which record_join is expected to clear: one
  // removed, and no op_log row left. Without that, C would count as a device with writing and
  // replay instead, as the second test shows.
  ASSERT_TRUE(commands::create_new_page(c.db, *c.engine, c.slot, "2026-12-01"));
  auto removed = record_join(c.db, p.relay.url(), c.keys, p.a.uid, c.keys.device_id.to_string(), 99, true);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(c.text("SELECT COUNT(*) FROM op_log"), "0");

  auto stats = pull::run_pass(c.db, c.cfg(), p.a.user, c.keys, *c.engine);
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_TRUE(stats->bootstrapped);
  EXPECT_EQ(stats->received, 1u);  // only the operation after the snapshot; its own entry steps over
  // group_concat joins the ids of all rows, so equality with a single id also proves that no other
  // operation was stored.
  EXPECT_EQ(c.text("SELECT group_concat(op_id) FROM op_log"), after.op_id);
  EXPECT_EQ(c.cursor(), after.user_seq);
  EXPECT_EQ(c.text("SELECT value FROM settings WHERE key = 'font'"), "serif");

  // No operation carrying this text was received, so a hit means the restored pages are
  // searchable, not merely present.
  auto hits = commands::search_pages(c.db, "wombat");
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().id, target);
  // The same holds for links: the second page's reference to the target must be found although its
  // page operation was never replayed on C.
  auto links = commands::get_backlinks_for_page(c.db, target);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->front().page_id, second->page.id);
  // Settings that describe the device itself must not come over from A, while the lock timeout
  // belongs to the account and does.
  EXPECT_EQ(c.text("SELECT COUNT(*) FROM settings WHERE key IN ('fts_reindex_v2_block_titles', 'ui_scale')"), "0");
  EXPECT_EQ(c.text("SELECT value FROM settings WHERE key = 'lock_timeout_minutes'"), "15");
  // sync and has_local are joined without a space, so "10" reads as sync 1, has_local 0. A's row
  // had 1 and 1: the file is known on C but not held there, and A's four upload attempts start
  // again from 0.
  EXPECT_EQ(c.text("SELECT filename || ' ' || sync || has_local || ' ' || object_epoch || ' ' || upload_attempts "
                   "FROM attachments"),
            "map.png 10 0 0");
  // C's clock may not lie behind A's newest page stamp, or an edit made on C could be stamped
  // older than the page it changes.
  EXPECT_GE(velbrin::hlc::pack(c.engine->state()), a_stamp);
}

// The snapshot is not used when it carries no author record (not trusted), or when the joining
// device already holds writing (operations merge, snapshots do not): the device replays instead.
TEST(Bootstrap, UntrustedSnapshotOrAWritingDeviceReplaysOperations) {
  // Each case spoils one condition only: the first has a joiner without writing but an unauthored
  // snapshot, the second a properly published snapshot but a joiner with a row of its own.
  struct Case {
    const char* name;
    bool authored;
    bool joiner_has_trail;
  } cases[] = {{"no author record", false, false}, {"the joining device holds a trail", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publisher p;
    Device& a = p.dev;
    // Written straight into A's table and never uploaded as an operation, so this row can reach
    // the joiner through the snapshot alone. Its absence there shows that the snapshot was not
    // used.
    a.exec("INSERT INTO settings (key, value) VALUES ('planted', 'yes')");
    auto op = upload_op(p.relay.url(), p.a, p.a.device, "setting_op", setting_payload("theme", "dark", 5));
    if (c.authored) {
      a.exec("UPDATE sync_state SET last_seen_user_seq = ? WHERE id = 1", {op.user_seq});
      auto published = publish(a.db, a.cfg(), p.a.user, p.a.device);
      ASSERT_TRUE(published && *published);
    } else {
      // Built by hand, since the published snapshot of the other case carries an author record.
      // The content is captured and encoded under the database lock.
      auto g = a.db.lock();
      auto snap = wire::capture_snapshot(g->conn(), op.user_seq, 1);
      ASSERT_TRUE(snap);
      auto gz = wire::encode_snapshot(*snap);
      ASSERT_TRUE(gz);
      const auto id = primitives::Uuid::random_v4();
      // Sealed with the account's real content key, so the missing author record, not a failed
      // decryption, is what must turn it down.
      upload_sealed(p.relay.url(), p.a, p.a.device,
                    envelope::encrypt_op(p.a.user.content_master_key.span(), id.bytes, *gz), "snapshot", 0, 3);
    }
    auto keys = relay::testing::recover_device(p.relay.url(), p.a, "joining");
    Device j{p.relay.url(), p.a, keys};
    // A single row in lineages is enough to count as writing, even with no operation logged for
    // it.
    if (c.joiner_has_trail) j.exec("INSERT INTO lineages (id, name, created_at) VALUES ('t', 'mine', 'x')");
    auto stats = pull::run_pass(j.db, j.cfg(), p.a.user, j.keys, *j.engine);
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_FALSE(stats->bootstrapped);
    // The relay holds two entries, the 'theme' operation and the snapshot; replaying from the
    // start merges the first and passes the second.
    EXPECT_EQ(stats->received, 1u);
    EXPECT_EQ(stats->dup_skip, 1u);  // the snapshot entry, stepped over
    EXPECT_EQ(j.text("SELECT COUNT(*) FROM settings WHERE key = 'planted'"), "0");
    EXPECT_EQ(j.text("SELECT value FROM settings WHERE key = 'theme'"), "dark");
  }
}

}  // namespace
}  // namespace velbrin::sync::snapshot
