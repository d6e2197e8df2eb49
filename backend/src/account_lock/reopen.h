// Reopening lodrane.db after the account lock has encrypted, re-keyed or decrypted it: a bare
// connection in write-ahead-log mode, which the account lock puts into the shared handle itself.
// The migrations are not run here.
//
//   auto conn = account_lock::reopen_database(file, key);   // "failed to reopen the db: {}"
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::account_lock {

[[nodiscard]] Result<db::Connection> reopen_database(const std::filesystem::path& file,
                                                     const std::optional<std::string>& key);

}  // namespace velbrin::account_lock
