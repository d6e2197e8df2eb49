// Fixtures of the pull and snapshot suites: a real velbrin_relay on 127.0.0.1, an account made with
// the real enrolment, and devices that each own a real database file, enrolled in sync_state.
// Operations reach the relay sealed exactly as another device seals them (or damaged on purpose).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "db/handle.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "relay/tests/fixtures.h"
#include "relay/tests/relay_process.h"
#include "sync/config/sync_config.h"
#include "sync/config/worker_slot.h"
#include "sync/epoch_keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/random.h"
#include "sync/primitives/uuid.h"
#include "sync/wire/ops.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::sync::testing {

using relay::testing::Account;
using relay::testing::RelayProcess;

// One device: its own folder and database file, its clock, its signing identity.
struct Device {
  // The order of the members matters: the database file lies in the folder, and the engine's clock
  // is loaded from the database. The lambda's lock is released before the constructor body runs
  // statements of its own.
  test_fixtures::TempDir dir{"velbrin_syncp"};
  db::DbHandle db{test_fixtures::open_schema_copy(dir.path() / "device.db")};
  op_log::SharedEngine engine = [this] {
    auto g = db.lock();
    return *velbrin::hlc::load(g->conn());
  }();
  keys::DeviceKeys keys;
  config::WorkerSlot slot;

  Device(const std::string& relay, const Account& a, keys::DeviceKeys k) : keys(std::move(k)) {
    logging::set_stdout_enabled(false);
    // The schema copy may have no sync_state row; without one the UPDATE that follows would change
    // nothing and raise no error.
    exec("INSERT OR IGNORE INTO sync_state (id, last_seen_user_seq, enabled) VALUES (1, 0, 0)");
    exec("UPDATE sync_state SET relay_url = ?, user_id = ?, device_id = ?, enabled = 1 WHERE id = 1",
         {relay, a.uid, keys.device_id.to_string()});
  }

  config::SyncConfig cfg() {
    config::SyncConfig c;
    c.enabled = std::stoi(text("SELECT enabled FROM sync_state WHERE id = 1")) != 0;
    c.relay_url = text("SELECT relay_url FROM sync_state WHERE id = 1");
    c.user_id = text("SELECT user_id FROM sync_state WHERE id = 1");
    c.device_id = text("SELECT device_id FROM sync_state WHERE id = 1");
    c.last_seen_user_seq = cursor();
    return c;
  }
  std::int64_t cursor() { return std::stoll(text("SELECT last_seen_user_seq FROM sync_state WHERE id = 1")); }

  // A failed assertion marks the test as failed but returns only from this method; the caller's
  // next line still runs.
  void exec(const std::string& sql, const db::Params& p = {}) {
    auto g = db.lock();
    auto r = g->conn().execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // The first column of the first row as text ("NULL", "<none>" when no row).
  std::string text(const std::string& sql, const db::Params& p = {}) {
    auto g = db.lock();
    auto st = g->conn().prepare(sql);
    // Errors and missing rows come back as text in angle brackets, so a failed comparison shows
    // the cause in its message.
    if (!st) return "<error " + st.error().message + ">";
    (void)st->bind_all(p);
    auto has = st->step();
    if (!has || !*has) return "<none>";
    const db::Row row = st->row();
    switch (row.storage_class(0)) {
      case db::StorageClass::Null: return "NULL";
      case db::StorageClass::Integer: return std::to_string(*row.integer(0));
      // A blob is shown by its size only, for example "<blob 2>" for x'7b7d'.
      case db::StorageClass::Blob: return "<blob " + std::to_string(row.blob(0)->size()) + ">";
      default: return row.text(0).value_or("<?>");
    }
  }
};

// How an operation body is sealed before it goes up.
enum class Seal { Good, NoAuthor, OtherSigner, OtherKey };

// user_seq stays 0 when the relay refused the entry or its body. op_id is whatever the caller
// passed, and may be empty.
struct Uploaded {
  std::int64_t user_seq = 0;
  std::string op_id;
  std::string blob_hash;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Each variant other than Good spoils one thing and keeps the rest valid, so a test can tell which
// check turned the body down.
inline std::vector<std::uint8_t> seal_body(const Account& a, const keys::DeviceKeys& from,
                                           const primitives::Uuid& op_id, std::string_view payload, Seal how) {
  const auto p = bytes_of(payload);
  switch (how) {
    case Seal::Good:
      return op_auth::seal_authored(a.user.content_master_key.span(), op_id.bytes, p, from, a.user.user_sign);
    // Encrypted with the right key and operation id, but carrying no statement of who wrote it.
    case Seal::NoAuthor:
      return envelope::encrypt_op(a.user.content_master_key.span(), op_id.bytes, p);
    // Opens with the account's content key, but the user signature comes from another account.
    case Seal::OtherSigner: {
      auto stranger = relay::testing::user_keys(200);
      return op_auth::seal_authored(a.user.content_master_key.span(), op_id.bytes, p, from, stranger.user_sign);
    }
    // The reverse case: the signer is right, but the account's content key does not open the body.
    case Seal::OtherKey: {
      auto stranger = relay::testing::user_keys(201);
      return op_auth::seal_authored(stranger.content_master_key.span(), op_id.bytes, p, from, a.user.user_sign);
    }
  }
  return {};
}

// Posts one entry and puts its body; the relay's sequence number of the new entry.
inline Uploaded upload_sealed(const std::string& relay, const Account& a, const keys::DeviceKeys& from,
                              std::vector<std::uint8_t> sealed, std::string kind, std::int64_t epoch = 0,
                              std::int32_t stream = 0, const std::string& op_id = "") {
  Uploaded u;
  u.op_id = op_id;
  // The hash names the body on the relay and has to be taken before the bytes are moved into the
  // upload.
  u.blob_hash = primitives::blake3_hex(sealed);
  wire::UploadOp entry{u.blob_hash, sealed.size(), epoch::doc_id_ct(a.user.meta_key, "doc"), std::move(kind), stream,
                       epoch};
  auto posted = wire::post_ops(relay, from, a.uid, {entry});
  EXPECT_TRUE(posted) << relay::testing::text(posted);
  // The expectation above does not stop the function, so the failed result must not be read any
  // further.
  if (!posted) return u;
  // The sequence number comes from the acknowledgement, or from the upload's answer when the relay
  // asks for the body; the later answer wins.
  if (!posted->ack.empty()) u.user_seq = posted->ack.front().user_seq;
  if (!posted->need_upload.empty()) {
    auto put = wire::put_blob(relay, from, a.uid, u.blob_hash, std::move(sealed));
    EXPECT_TRUE(put) << relay::testing::text(put);
    if (put) u.user_seq = put->user_seq;
  }
  return u;
}

inline Uploaded upload_op(const std::string& relay, const Account& a, const keys::DeviceKeys& from,
                          std::string kind, std::string_view payload, Seal how = Seal::Good, std::int64_t epoch = 0) {
  // The same id goes into the seal and into the result, so a test can look for the operation by
  // the id its body was sealed with.
  const auto id = primitives::Uuid::random_v4();
  return upload_sealed(relay, a, from, seal_body(a, from, id, payload, how), std::move(kind), epoch, 0, id.to_string());
}

// The stamp 5 with theme and dark gives {"hlc_ts":5,"key":"theme","op":"set","value":"dark"}.
// Nothing is escaped, so key and value must not contain quotes or backslashes.
inline std::string setting_payload(const std::string& key, const std::string& value, std::int64_t stamp) {
  return R"({"hlc_ts":)" + std::to_string(stamp) + R"(,"key":")" + key + R"(","op":"set","value":")" + value + R"("})";
}

// Overwrites the relay's stored body of an entry with other bytes of the same length.
inline void damage_blob_on_relay(const RelayProcess& relay, const std::string& blob_hash) {
  // Finds the body by its file name anywhere below the data folder, so the test does not depend on
  // how the relay arranges its subfolders.
  for (const auto& e : std::filesystem::recursive_directory_iterator(relay.data_dir())) {
    if (e.path().filename() != blob_hash) continue;
    // The size is read first because opening the file for writing empties it. Keeping the length
    // means that only a look at the content can reveal the damage.
    const auto size = std::filesystem::file_size(e.path());
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    return;
  }
  // Without this a wrong hash would damage nothing, and the test would go on with an intact body.
  ADD_FAILURE() << "no stored body named " << blob_hash;
}

}  // namespace velbrin::sync::testing
