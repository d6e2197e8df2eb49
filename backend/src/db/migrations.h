// The schema scripts of lodrane.db, compiled into the program from backend/migrations/ at build
// time, in their fixed order, and the shared_objects rebuild that the migration runner performs.
//
//   for (const auto& s : db::migration_scripts()) conn.execute_batch(s.sql);
//
// The runner in db/open.h is the only caller outside tests.
#pragma once

#include <span>
#include <string_view>

namespace velbrin::db {

struct MigrationScript {
  int version;            // 1-based position in the order
  std::string_view name;  // file name without ".sql", e.g. "0003_page_threads"
  std::string_view sql;   // one or more statements
};

inline constexpr int kMigrationCount = 40;

// The numbered scripts, version 1 first.
std::span<const MigrationScript> migration_scripts();

// The batch that recreates shared_objects with a nullable source_page_id (its own transaction,
// foreign keys off around it).
std::string_view shared_objects_rebuild_script();

}  // namespace velbrin::db
