// The seed subcommand: fills a database with the trails, pages (with their full-text rows) and
// pins of a seed file. It records no operations and sets no clock stamps.
//
//   if (auto r = bin::cli::run_seed(db_path, "demo.json", /*force=*/false); !r) ...
//
// The file is read and parsed before the database is opened. A database that already has pages is
// refused unless force is given; then its pages, trails and pins are wiped first, together with
// every row that refers to a page (lines, blocks and their items, focus sessions, session markers,
// page and pin references), all in one transaction: the wipe happens whole or not at all. The rows
// that follow are written one statement at a time, each committing on its own, so a failure keeps
// the rows written before it. Every row of one run carries the same UTC time.
#pragma once

#include <filesystem>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::bin::cli {

[[nodiscard]] Result<void> run_seed(const std::filesystem::path& db_path, const std::filesystem::path& seed_file,
                                    bool force);

// Deletes every page, trail and pin with the rows that refer to pages, in one transaction; on a
// failure nothing is deleted and the error is "failed to wipe: {}".
[[nodiscard]] Result<void> wipe_seeded_content(const db::Connection& conn);

}  // namespace velbrin::bin::cli
