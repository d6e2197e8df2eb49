// The schema side of opening lodrane.db: the migration runner, the in-memory stand-ins that take
// the file's place while it is closed, and the shared handle. The launch open, which needs the key
// storage, is crypto::open_database (crypto/launch_open.h).
//
//   auto mem = db::open_in_memory_with_schema();     // tests and the pre-unlock stand-in
//   auto handle = db::share(std::move(*mem));
//
// Every connection opened here enforces foreign keys and has no engine-side mutex: it is shared
// only through a DbHandle.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"
#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::db {

inline constexpr std::string_view kDatabaseFileName = "lodrane.db";

// The process's shared database handle.
using SharedHandle = std::shared_ptr<DbHandle>;
SharedHandle share(Connection conn);

// Refused before anything is migrated or written: a file whose schema version (PRAGMA
// user_version) is above the newest migration this program knows was written by a newer program,
// whose tables this one would misread and whose rows it would write wrongly.
inline constexpr std::string_view kNewerVersion = "this file was written by a newer version of velbrin";

// Makes the connection's close leave the file's write-ahead log as it is when the log holds
// writes (by default the last connection to close folds them into the file). An empty log is
// removed on close as usual: nothing is folded then.
void keep_write_ahead_log(const Connection& conn);

// Reads the file's schema version; kNewerVersion when it is above kMigrationCount, and then the
// connection's close leaves the write-ahead log unfolded (keep_write_ahead_log). Writes nothing, so callers run it before
// anything that could change the file (the journal mode included).
[[nodiscard]] Result<void> check_schema_version(const Connection& conn);

// Refuses a newer file (check_schema_version), then runs the scripts in order, each in its own
// transaction, then the shared_objects rebuild while its source_page_id is still NOT NULL.
// "duplicate column" / "already exists" failures end a script early and are dropped; any other
// failure is "migration error: {}" (the rebuild's: "migration 013 error: {}"). Last, the file's
// schema version is set to kMigrationCount, so that an older program refuses it in turn.
[[nodiscard]] Result<void> run_migrations(const Connection& conn);

// ":memory:" with the full schema; failures carry the engine's or the migration's text alone.
[[nodiscard]] Result<Connection> open_in_memory_with_schema();

// A bare ":memory:" connection: no schema, no key.
[[nodiscard]] Result<Connection> open_in_memory();

// True when the file begins with the 16-byte "SQLite format 3\0" header; false when it is shorter,
// missing or unreadable.
bool file_has_plain_header(const std::filesystem::path& file);

}  // namespace velbrin::db
