/*
 * Carries out the attachment commands: adding a file, listing, finding or opening the local copy,
 * totalling local sizes and switching sync. To find or open a copy, the database row and the blob
 * file are both consulted, and a row marked not local wins over a file that exists. The sync
 * switch changes the row and records any retraction in one transaction; then, with the database
 * lock released, it passes on the relay's delete request and wakes or nudges the sync worker.
 * Problems while opening are mostly logged in detail and answered with a short general text.
 */
#include "attachments/records/commands.h"

#include <filesystem>
#include <system_error>

#include "attachments/blob_store.h"
#include "attachments/records/inline_copy.h"
#include "attachments/records/insert.h"
#include "attachments/records/sync_gate.h"
#include "attachments/source_file.h"
#include "logging/log.h"
#include "op_log/emit.h"
#include "sync/keys.h"

namespace velbrin::attachments {

namespace {

namespace fs = std::filesystem;

auto log() { return logging::logger("velbrin_lib::commands"); }

// Takes the last part of the path: "/tmp/a.png" gives "a.png", while a path ending in a slash has
// no file name and gives "untitled".
std::string name_of(const std::string& source_path) {
  const fs::path p(source_path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return "untitled";
  // A name that is not valid UTF-8 text cannot be shown: the attachment gets a neutral one.
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t i = 0;
  const std::size_t n = name.size();
  while (i < n) {
    const unsigned char c = s[i];
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // in lead position, such as 0x80, matches no case and gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) return "untitled";
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return "untitled";
    }
    i += len;
  }
  return name;
}

// The row says the bytes are not here: the upload found the file damaged (its bytes no longer
// match the name) or the collection swept it. Such a file is never handed out, so that nothing
// shows, opens or copies damaged bytes; a fetch or a new insert of the bytes sets the flag again.
// Without a row the file alone decides.
Result<bool> marked_not_local(db::DbHandle& db, std::string_view blob_hash) {
  // The guard ends with this function, so the callers do their file work without holding this
  // lock.
  auto g = db.lock();
  if (!g) return fail(g.error());
  auto gone = g->conn().query_row("SELECT EXISTS(SELECT 1 FROM attachments WHERE blob_hash = ?1 AND has_local = 0)",
                                  {blob_hash}, [](const db::Row& r) { return r.integer(0); });
  if (!gone) return fail(gone.error());
  return *gone != 0;
}

}  // namespace

Result<AttachmentRow> attachment_add(const DataDir& data_dir, db::DbHandle& db, const std::string& source_path,
                                     std::optional<bool> sync) {
  auto bytes = read_source_file(source_path, kMaxAttachmentBytes);
  if (!bytes) {
    if (bytes.error().too_large) return fail(too_large_text(bytes.error().size));
    return fail("read source: " + bytes.error().text);
  }
  return insert_attachment(data_dir, db, *bytes, name_of(source_path), std::nullopt, sync);
}

Result<std::vector<AttachmentRow>> attachment_list(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  return g->conn().query_map(
      "SELECT blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at FROM attachments ORDER BY "
      "created_at DESC",
      {}, AttachmentRow::from_row);
}

Result<std::optional<std::string>> attachment_local_src(const DataDir& data_dir, db::DbHandle& db,
                                                        std::string_view blob_hash) {
  if (!data_dir) return fail(data_dir.error());
  auto gone = marked_not_local(db, blob_hash);
  if (!gone) return fail(gone.error());
  // The row is asked first, and for a flagged blob the disk is not looked at. A malformed hash
  // makes blob_exists false, so it gives an absent value here and not an error.
  if (*gone || !blob_exists(*data_dir, blob_hash)) return std::optional<std::string>{};
  auto path = blob_path(*data_dir, blob_hash);
  if (!path) return std::optional<std::string>{};
  return std::optional<std::string>(path->string());
}

Result<void> attachment_open(const DataDir& data_dir, db::DbHandle& db, std::string_view blob_hash,
                             const FileOpener& opener) {
  if (!data_dir) {
    log()->warn("attachment_open: no app data dir: {}", data_dir.error().message);
    return fail("could not reach this app's own storage");
  }
  auto gone = marked_not_local(db, blob_hash);
  if (!gone) return fail(gone.error());
  if (*gone || !blob_exists(*data_dir, blob_hash)) return fail("file not on this device");
  auto path = blob_path(*data_dir, blob_hash);
  if (!path) {
    log()->warn("attachment_open: no path for blob {}: {}", blob_hash, path.error().message);
    return fail("could not find where this file is kept");
  }
  const std::string text = path->string();
  std::error_code ec;
  // blob_exists accepts a folder or a dangling link under the hash's name; this follows links and
  // demands a regular file before the path is handed on.
  const auto status = fs::status(*path, ec);
  if (ec || !fs::is_regular_file(status)) {
    log()->warn("attachment_open: opener failed for {}: {}", text, ec ? ec.message() : "not a regular file");
    return fail("could not hand this file to another app");
  }
  if (auto r = opener(text); !r) {
    log()->warn("attachment_open: opener failed for {}: {}", text, r.error().message);
    return fail("could not hand this file to another app");
  }
  return ok();
}

Result<std::int64_t> attachment_local_bytes(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  // SUM over no rows is NULL, which COALESCE turns into 0. The total is of the recorded sizes; the
  // disk is not measured.
  return g->conn().query_row("SELECT COALESCE(SUM(size_bytes), 0) FROM attachments WHERE has_local = 1", {},
                             [](const db::Row& r) { return r.integer(0); });
}

Result<void> attachment_set_sync(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                 std::string_view blob_hash, bool flag, const RelayDeleteHandOff& hand_off) {
  struct Stored {
    bool sync;
    bool has_local;
    std::optional<std::string> object_key;
    std::optional<std::string> mime_type;
    std::int64_t size_bytes;
  };
  // Filled under the lock and used after it. It carries its own copy of the object key, which the
  // transaction clears from the row.
  std::optional<RetractedObject> relay;
  Stored before{};
  bool inline_copy = false;
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    const db::Connection& conn = g->conn();
    auto row = conn.query_row(
        "SELECT sync, has_local, object_key, mime_type, size_bytes FROM attachments WHERE blob_hash = ?1", {blob_hash},
        [](const db::Row& r) -> Result<Stored> {
          auto s = r.integer(0);
          if (!s) return fail(s.error());
          auto l = r.integer(1);
          if (!l) return fail(l.error());
          auto k = r.opt_text(2);
          if (!k) return fail(k.error());
          auto m = r.opt_text(3);
          if (!m) return fail(m.error());
          auto z = r.integer(4);
          if (!z) return fail(z.error());
          return Stored{*s != 0, *l != 0, std::move(*k), std::move(*m), *z};
        });
    if (!row) return fail(row.error());
    before = *row;
    auto copy = has_committed_inline_copy(conn, blob_hash);
    if (!copy) return fail(copy.error());
    inline_copy = *copy;

    // A retraction is due when sync goes from on to off and an object key is stored. Switching off
    // a second time finds sync already off and records nothing more.
    const bool retract = before.sync && !flag && before.object_key.has_value();
    if (retract) {
      auto gate = load_sync_gate(conn);
      // Without a ready gate or device keys, relay stays empty: the retraction is still recorded,
      // but no delete request follows.
      if (gate && gate->ready()) {
        auto device = sync::keys::load_device_keys(conn);
        if (device && *device)
          relay = RetractedObject{*gate->relay_url, *gate->user_id, **device, std::string(blob_hash), *before.object_key};
      }
    }
    if (auto b = conn.execute("BEGIN"); !b) return fail(b.error());
    // Each early return in here leads to the one ROLLBACK below, so a retraction that cannot be
    // recorded also takes back the new flag.
    auto body = [&]() -> Result<void> {
      if (auto u = conn.execute("UPDATE attachments SET sync = ?1 WHERE blob_hash = ?2", {flag ? 1 : 0, blob_hash});
          !u) {
        return fail(u.error());
      }
      if (retract) {
        if (auto e = op_log::emit_attachment_retraction(engine, conn, blob_hash, before.mime_type, before.size_bytes,
                                                        *before.object_key);
            !e) {
          return fail(e.error());
        }
        // The key goes once its withdrawal is recorded, so turning sync on and off again before a
        // new key is stored retracts nothing.
        if (auto u = conn.execute("UPDATE attachments SET object_key = NULL, object_epoch = NULL WHERE blob_hash = ?1",
                                  {blob_hash});
            !u) {
          return fail(u.error());
        }
      }
      if (auto c = conn.execute("COMMIT"); !c) return fail(c.error());
      return ok();
    }();
    if (!body) {
      (void)conn.execute("ROLLBACK");
      return fail(body.error());
    }
  }

  // Only after the lock is released: the relay request, handed off when the caller gives a place
  // for it (the command does: a stalled relay must not hold up the commands behind this one).
  if (relay) {
    if (hand_off) {
      hand_off(std::move(*relay));
    } else {
      delete_retracted_object(*relay);
    }
  }

  // A direct wake needs a real change from off to on, bytes on this device and no committed inline
  // copy. Setting a flag that was already on takes the nudge path.
  const bool wake = flag && !before.sync && before.has_local && !inline_copy;
  if (wake) {
    auto sg = slot.lock();
    // If the slot cannot be locked or has no handle, nothing is woken and the call still succeeds,
    // because the change is already committed.
    if (sg && sg->handle()) sg->handle()->wake->store(true);
  } else {
    // The earlier guard ended with its block, so the lock is taken anew; failing to get it skips
    // the nudge but does not fail the call.
    auto g = db.lock();
    if (g) sync::config::nudge_sync_worker(slot, g->conn());
  }
  return ok();
}

}  // namespace velbrin::attachments
