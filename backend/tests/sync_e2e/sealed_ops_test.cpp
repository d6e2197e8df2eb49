// Every operation a device records goes up sealed and opens again, wherever it is read: each
// ciphertext the upload pass stored in op_log, under its epoch's content key (through the
// envelope code and through a derivation that keeps no state between calls); each body the relay
// serves, byte for byte the stored one; and each body a second device pulls, recorded there with
// nothing given up. The operations are recorded through the command bodies, pins above all
// (create, edit, move within and between scopes, status, delete), against a real velbrin_relay.
//
// VELBRIN_SEALED_OPS=N records about N operations instead of the default (a long sweep).
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/tests/sync_e2e/device.h"
#include "commands/days.h"
#include "commands/navigation.h"
#include "commands/page_content.h"
#include "commands/page_delete.h"
#include "encoding/hex.h"
#include "op_log/hlc.h"
#include "relay/tests/relay_process.h"
#include "sync/config/worker_slot.h"
#include "sync/epoch_keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/labels.h"
#include "sync/primitives/uuid.h"
#include "sync/pull/pull.h"
#include "sync/upload/upload.h"
#include "sync/wire/error.h"
#include "sync/wire/ops.h"
#include "trails/lineage_commands.h"
#include "trails/pin_commands.h"
#include "trails/settings_commands.h"

namespace velbrin::sync_e2e {
namespace {

namespace fs = std::filesystem;
using relay::testing::RelayProcess;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("velbrin-sealed-" + sync::primitives::Uuid::random_v4().to_string());
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Device {
  Enrolled e;
  op_log::SharedEngine engine;
  sync::config::WorkerSlot slot;  // no worker: the test runs the passes itself

  explicit Device(Enrolled en) : e(std::move(en)) {
    auto g = e.db->lock();
    auto loaded = hlc::load(g->conn());
    if (!loaded) ADD_FAILURE() << loaded.error().message;
    engine = loaded ? *loaded : nullptr;
  }
  sync::config::SyncConfig cfg() {
    auto g = e.db->lock();
    return *sync::config::load(g->conn());
  }
  std::int64_t scalar(const std::string& sql) {
    auto g = e.db->lock();
    auto v = g->conn().query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : -1;
  }
};

template <typename T>
T need(Result<T> r, const char* what) {
  if (!r) ADD_FAILURE() << what << ": " << r.error().message;
  return r ? std::move(*r) : T{};
}
void need(Result<void> r, const char* what) {
  if (!r) ADD_FAILURE() << what << ": " << r.error().message;
}

std::string doc(const std::string& text) {
  return R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" + text + R"("}]}]})";
}

// One round of a person's work on a page: writing, the page's notes, pins made, edited, moved to a
// trail and back in order, closed and deleted, trails made, renamed, nested and deleted, a setting.
void write_round(Device& d, int r, std::vector<std::string>& trails, std::vector<std::string>& global_pins) {
  auto& db = *d.e.db;
  auto& en = *d.engine;
  const std::string w = fmt::format("round {} words", r);
  auto page = need(commands::create_new_page(db, en, d.slot, fmt::format("2025-{:02}-{:02}", 1 + r % 12, 1 + r % 28)),
                   "create_new_page");
  const std::string pid = page.page.id;
  need(commands::save_page_content(db, en, d.slot, pid, doc(w), std::nullopt), "save_page_content");
  need(commands::save_page_content(db, en, d.slot, pid, doc(w + " again"), commands::YjsBytes(std::vector<std::uint8_t>{0, 0})),
       "save_page_content (yjs)");
  need(commands::update_what_matters_now(db, en, d.slot, pid, "focus " + w), "update_what_matters_now");
  need(commands::update_what_shifted(db, en, d.slot, pid, std::optional<std::string>("shifted " + w)),
       "update_what_shifted");

  auto a = need(trails::create_pin(db, en, d.slot, std::nullopt, pid, "note", "pin a " + w, std::nullopt), "create_pin");
  auto b = need(trails::create_pin(db, en, d.slot, std::nullopt, pid, "note", "pin b " + w, "title " + w), "create_pin");
  global_pins.push_back(a.id);
  global_pins.push_back(b.id);
  need(trails::update_pin_content(db, en, d.slot, a.id, "pin a edited " + w, std::optional<std::string>("edited")),
       "update_pin_content");
  auto t = need(trails::create_lineage(db, en, d.slot, "trail " + w, std::nullopt,
                                       trails.empty() ? std::nullopt : std::optional<std::string>(trails.back())),
                "create_lineage");
  need(trails::update_pin_scope(db, en, d.slot, b.id, std::optional<std::string>(t.id)), "update_pin_scope");
  global_pins.pop_back();
  // Move: the newest global pin to the front.
  std::vector<std::string> order(global_pins.rbegin(), global_pins.rbegin() + std::min<std::size_t>(global_pins.size(), 4));
  need(trails::reorder_pins(db, en, d.slot, order), "reorder_pins");
  need(trails::update_pin_status(db, en, d.slot, a.id, r % 2 ? "closed" : "open"), "update_pin_status");
  need(trails::update_pin_auto_insert(db, en, d.slot, b.id, r % 2 == 0), "update_pin_auto_insert");
  need(trails::rename_lineage(db, en, d.slot, t.id, "renamed " + w), "rename_lineage");
  if (trails.size() >= 2)
    need(trails::set_lineage_parent(db, en, d.slot, t.id, std::optional<std::string>(trails[trails.size() - 2])),
         "set_lineage_parent");
  need(trails::update_pin_scope(db, en, d.slot, b.id, std::nullopt), "update_pin_scope (back)");
  global_pins.push_back(b.id);
  need(trails::set_setting(db, en, d.slot, "theme", r % 2 ? "dark" : "light"), "set_setting");
  if (r % 2 == 1) {
    need(trails::delete_pin(db, en, d.slot, global_pins.front()), "delete_pin");
    global_pins.erase(global_pins.begin());
  }
  trails.push_back(t.id);
  if (r % 3 == 2) {
    need(trails::delete_lineage(db, en, d.slot, trails.front(), std::nullopt), "delete_lineage");
    trails.erase(trails.begin());
  }
  if (r % 4 == 3) need(commands::delete_focus(db, en, d.slot, pid), "delete_focus");
}

void upload_everything(Device& d) {
  for (int tries = 0; tries < 1000; ++tries) {
    auto s = sync::upload::run_pass(*d.e.db, d.cfg(), d.e.user, d.e.device);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->parked, 0u);
    if (d.scalar("SELECT COUNT(*) FROM op_log WHERE state IN ('local_only', 'pending_upload')") == 0) return;
  }
  FAIL() << "upload did not finish";
}

// The envelope opened from first principles: HKDF-SHA256 over the content key with the label and
// the envelope's identifier, then the bare AEAD call; nothing is kept between calls.
std::optional<std::vector<std::uint8_t>> open_stateless(std::span<const std::uint8_t, 32> key,
                                                        std::span<const std::uint8_t> sealed) {
  if (sealed.size() < 32) return std::nullopt;
  std::vector<std::uint8_t> info(sync::labels::kEnvelopeSubkey.begin(), sync::labels::kEnvelopeSubkey.end());
  info.insert(info.end(), sealed.begin(), sealed.begin() + 16);
  const auto subkey = sync::primitives::hkdf_sha256_32({}, key, info);
  std::vector<std::uint8_t> plain(sealed.size() - 32);
  const std::uint8_t zero[24] = {};
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data() + 16, sealed.size() - 16,
                                                 sealed.data(), 16, zero, subkey.data()) != 0)
    return std::nullopt;
  return plain;
}

struct StoredRow {
  std::string op_id, kind, sub_op;
  std::int64_t epoch = 0;
  std::int64_t user_seq = 0;
  std::vector<std::uint8_t> payload, ciphertext;
};

std::vector<StoredRow> stored_rows(Device& d) {
  auto g = d.e.db->lock();
  auto rows = g->conn().query_map(
      "SELECT op_id, op_kind, epoch, COALESCE(user_seq, 0), payload_blob, COALESCE(ciphertext, x'') FROM op_log "
      "ORDER BY hlc_ts",
      {}, [](const db::Row& r) -> Result<StoredRow> {
        StoredRow s;
        s.op_id = *r.text(0);
        s.kind = *r.text(1);
        s.epoch = *r.integer(2);
        s.user_seq = *r.integer(3);
        s.payload = *r.blob(4);
        s.ciphertext = *r.blob(5);
        auto j = nlohmann::json::parse(s.payload.begin(), s.payload.end(), nullptr, false);
        if (j.is_object() && j.contains("op") && j["op"].is_string()) s.sub_op = j["op"].get<std::string>();
        return s;
      });
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? *rows : std::vector<StoredRow>{};
}

// For a body that does not open: which of the keys at hand opens it, and how.
std::string explain(Device& d, const StoredRow& row, std::span<const std::uint8_t> sealed) {
  std::string out = fmt::format("op {} ({} {}), epoch {}, user_seq {}, {} bytes, head {}", row.op_id, row.kind,
                                row.sub_op, row.epoch, row.user_seq, sealed.size(),
                                encoding::hex_encode(sealed.first(std::min<std::size_t>(sealed.size(), 24))));
  auto g = d.e.db->lock();
  for (std::int64_t e = 0; e <= row.epoch + 2; ++e) {
    auto key = sync::epoch::content_master_key_for_epoch(g->conn(), d.e.user, e);
    if (!key || !*key) continue;
    if (sync::op_auth::open_authored((**key).span(), sealed)) out += fmt::format("; opens under epoch {}'s key", e);
    if (open_stateless((**key).span(), sealed)) out += fmt::format("; opens statelessly under epoch {}'s key", e);
  }
  for (auto* k : {&d.e.user.meta_key, &d.e.user.user_kex})
    if (open_stateless(k->span(), sealed)) out += "; opens under a key that is not a content key";
  return out;
}

int operations_wanted() {
  if (const char* v = std::getenv("VELBRIN_SEALED_OPS")) return std::max(100, std::atoi(v));
  return 800;
}

TEST(SealedOps, EveryRecordedOperationOpensOnTheWriterTheRelayAndAnotherDevice) {
  TempDir tmp;
  RelayProcess relay({"--rate-signed", "0"});
  ASSERT_FALSE(relay.url().empty());
  Device a(must(open_device(tmp.path / "a", relay.url(), 41, true, "a")));
  ASSERT_TRUE(a.engine);

  const int wanted = operations_wanted();
  std::vector<std::string> trails, pins;
  for (int r = 0; a.scalar("SELECT COUNT(*) FROM op_log") < wanted; ++r) {
    write_round(a, r, trails, pins);
    ASSERT_FALSE(HasFailure()) << "round " << r;
  }
  upload_everything(a);
  ASSERT_FALSE(HasFailure());

  // The writer: every row sealed, and opening to its own payload, author checked.
  const auto rows = stored_rows(a);
  std::map<std::string, int> kinds;
  std::map<std::int64_t, const StoredRow*> by_seq;
  int unopened = 0;
  {
    std::map<std::int64_t, sync::primitives::Key32> keys;
    std::map<std::int64_t, sync::primitives::Ed25519PublicKey> signers;
    {
      auto g = a.e.db->lock();
      for (const auto& row : rows) {
        if (keys.contains(row.epoch)) continue;
        auto k = sync::epoch::content_master_key_for_epoch(g->conn(), a.e.user, row.epoch);
        auto s = sync::epoch::user_signing_key_for_epoch(g->conn(), a.e.user, row.epoch);
        ASSERT_TRUE(k && *k && s && *s) << "no keys for epoch " << row.epoch;
        keys.emplace(row.epoch, **k);
        signers.emplace(row.epoch, (*s)->public_key());
      }
    }
    for (const auto& row : rows) {
      ++kinds[row.kind + " " + row.sub_op];
      ASSERT_GT(row.user_seq, 0) << row.op_id;
      by_seq.emplace(row.user_seq, &row);
      const auto& key = keys.at(row.epoch);
      auto opened = sync::op_auth::open_authored(key.span(), row.ciphertext);
      const auto plain = open_stateless(key.span(), row.ciphertext);
      if (!opened || !plain) {
        ++unopened;
        ADD_FAILURE() << "stored ciphertext does not open (" << (opened ? "ok" : opened.error().debug())
                      << ", stateless " << (plain ? "ok" : "fails") << "): " << explain(a, row, row.ciphertext);
        continue;
      }
      EXPECT_EQ(sync::primitives::Uuid::from_bytes(opened->op_id).to_string(), row.op_id);
      EXPECT_EQ(opened->payload, row.payload) << row.op_id;
      EXPECT_EQ(sync::op_auth::check_author(*opened, signers.at(row.epoch)), sync::op_auth::AuthorCheck::Verified)
          << row.op_id;
    }
  }
  std::string seen;
  for (const auto& [k, n] : kinds) seen += fmt::format("{} x{}; ", k, n);
  std::printf("%zu operations sealed: %s\n", rows.size(), seen.c_str());
  for (const char* k : {"page_blob save_page_content", "page_yjs yjs_update", "page_blob update_what_matters_now",
                        "page_blob update_what_shifted", "pin_op create_pin", "pin_op update_pin_content",
                        "pin_op update_pin_scope", "pin_op reorder_pins", "pin_op update_pin_status",
                        "pin_op update_pin_auto_insert", "tombstone delete_pin", "lineage_op create_lineage",
                        "lineage_op rename_lineage", "lineage_op set_lineage_parent", "setting_op set",
                        "tombstone delete_page"})
    EXPECT_TRUE(kinds.contains(k)) << "no " << k << " among: " << seen;
  EXPECT_EQ(unopened, 0);

  // The relay: each entry's body is the stored ciphertext of the row holding its sequence number.
  std::int64_t since = 0;
  std::size_t entries = 0;
  for (bool more = true; more;) {
    auto page = sync::wire::get_ops(relay.url(), a.e.device, a.e.user_id, since, 100, std::nullopt);
    ASSERT_TRUE(page) << sync::wire::display_wire_error(page.error());
    for (const auto& op : page->ops) {
      ++entries;
      since = op.user_seq;
      auto body = sync::wire::fetch_entry_blob(relay.url(), a.e.device, a.e.user_id, op);
      ASSERT_TRUE(body) << sync::wire::display_wire_error(body.error());
      auto row = by_seq.find(op.user_seq);
      ASSERT_NE(row, by_seq.end()) << "relay entry " << op.user_seq << " is no row of the writer";
      EXPECT_EQ(op.epoch, row->second->epoch) << row->second->op_id;
      EXPECT_EQ(op.op_kind, row->second->kind) << row->second->op_id;
      EXPECT_TRUE(*body == row->second->ciphertext) << "relay body differs: " << explain(a, *row->second, *body);
    }
    more = page->has_more && !page->ops.empty();
  }
  EXPECT_EQ(entries, rows.size());

  // Another device of the account pulls everything: nothing given up, each body stored as sent.
  Device b(must(open_device(tmp.path / "b", relay.url(), 41, false, "b")));
  ASSERT_TRUE(b.engine);
  const std::int64_t b_before = b.scalar("SELECT COUNT(*) FROM op_log");
  sync::pull::PullStats total;
  for (int runs = 0; runs < 100; ++runs) {
    auto s = sync::pull::run_pass(*b.e.db, b.cfg(), b.e.user, b.e.device, *b.engine);
    ASSERT_TRUE(s) << s.error().text();
    total.received += s->received;
    total.decrypt_skip += s->decrypt_skip;
    if (s->fetched == 0) break;
  }
  EXPECT_EQ(total.decrypt_skip, 0u);
  EXPECT_EQ(total.received, rows.size());
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM op_log") - b_before, static_cast<std::int64_t>(rows.size()));
  EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL"), 0);
  std::size_t differing = 0;
  for (const auto& row : stored_rows(b)) {
    const auto it = by_seq.find(row.user_seq);
    if (it == by_seq.end() || row.ciphertext.empty()) continue;
    if (row.ciphertext != it->second->ciphertext || row.op_id != it->second->op_id) ++differing;
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace velbrin::sync_e2e
