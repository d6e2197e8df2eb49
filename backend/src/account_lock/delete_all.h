// Delete all data: empties every table of writing, settings, operation history and attachment
// records on this device, resets the sync pull cursor and removes the attachment blob folder.
// The database file (and its key), the sync identity and the images folder stay.
//
//   if (auto r = account_lock::delete_all_data(*db, app_data_dir); !r) reply(r.error().message);
//
// The rows go in one transaction: all or none. The blob folder is removed only after the commit,
// and never while the live connection is an in-memory stand-in (locked app or failed launch),
// where the deletes would reach nothing of the real file.
#pragma once

#include <filesystem>
#include <optional>

#include "db/handle.h"
#include "error/error.h"

namespace velbrin::account_lock {

[[nodiscard]] Result<void> delete_all_rows(const db::Connection& conn, const std::optional<std::filesystem::path>& blob_dir);
[[nodiscard]] Result<void> delete_all_data(db::DbHandle& db, const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace velbrin::account_lock
