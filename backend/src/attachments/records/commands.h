// The bodies of the attachment commands: add a file or bytes, list, find and open the local file,
// measure the local store and switch sharing on and off.
//
//   auto row = attachments::attachment_add(data_dir, db, "/home/me/notes.pdf", std::nullopt);
//   auto rows = attachments::attachment_list(db);
//   auto ok = attachments::attachment_set_sync(db, engine, slot, hash, false);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/records/relay_deletes.h"
#include "attachments/records/row.h"
#include "db/handle.h"
#include "error/error.h"
#include "op_log/engine.h"
#include "sync/config/worker_slot.h"

namespace velbrin::attachments {

// Reads the file at the path (a regular file of at most 100 MiB: "read source: {}" or the size
// text otherwise) and inserts it under the path's last component ("untitled" without one).
[[nodiscard]] Result<AttachmentRow> attachment_add(const DataDir& data_dir, db::DbHandle& db,
                                                   const std::string& source_path, std::optional<bool> sync);

// The newest first.
[[nodiscard]] Result<std::vector<AttachmentRow>> attachment_list(db::DbHandle& db);

// The blob file's path when the blob is here, else none; the resolver's text when there is no
// data folder. A hash that is not a blob name answers none, and so does one whose row says its
// bytes are not on this device (a file found damaged is never handed out).
[[nodiscard]] Result<std::optional<std::string>> attachment_local_src(const DataDir& data_dir, db::DbHandle& db,
                                                                      std::string_view blob_hash);

// Hands a file path to the system's default application; fails with the opener's text.
using FileOpener = std::function<Result<void>(const std::string& path)>;

// Errors: "could not reach this app's own storage", "file not on this device" (also when the
// row says the bytes are not here), "could not find where this file is kept", "could not hand
// this file to another app".
[[nodiscard]] Result<void> attachment_open(const DataDir& data_dir, db::DbHandle& db, std::string_view blob_hash,
                                           const FileOpener& opener);

// Sum of size_bytes over the attachments whose bytes are here.
[[nodiscard]] Result<std::int64_t> attachment_local_bytes(db::DbHandle& db);


// Where the relay deletion of a retracted object goes; empty: it runs before the call returns.
using RelayDeleteHandOff = std::function<void(RetractedObject)>;

// Switches the sync flag. Switching off a shared row with a relay object records the retraction,
// clears the object columns in the same transaction and then, with the lock released, deletes the
// object at the relay (a failed delete is only logged), through `hand_off` when one is given.
// Then wakes or nudges the sync worker.
[[nodiscard]] Result<void> attachment_set_sync(db::DbHandle& db, op_log::OpLogEngine& engine,
                                               sync::config::WorkerSlot& slot, std::string_view blob_hash,
                                               bool flag, const RelayDeleteHandOff& hand_off = {});

}  // namespace velbrin::attachments
