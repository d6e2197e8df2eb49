// Opening lodrane.db: the launch open (create, key, fall back, write-ahead log, migrations), the
// migration runner, and the in-memory stand-ins that take the file's place while it is closed.
//
//   auto db = db::open_database(data_dir, crypto::load_database_key(data_dir / "lodrane.db"));
//   if (!db && db.error().message.starts_with(db::kPassphraseRequired)) { /* ask for it */ }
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

// Start-up tells "needs a passphrase" from "broken" by this prefix of open_database's error.
inline constexpr std::string_view kPassphraseRequired = "database appears to be encrypted \u2014 passphrase required";
inline constexpr std::string_view kDatabaseFileName = "lodrane.db";

// The process's shared database handle.
using SharedHandle = std::shared_ptr<DbHandle>;
SharedHandle share(Connection conn);

// Opens (or creates, always unencrypted) <data_dir>/lodrane.db, with the remembered key when one
// is given; falls back to a plain open when the key fails on a plaintext file and then forgets
// that stale key (crypto::delete_database_key). Switches to WAL and runs the migrations.
[[nodiscard]] Result<SharedHandle> open_database(const std::filesystem::path& data_dir,
                                                 const std::optional<std::string>& key);

// Runs the 30 scripts in order, each in its own transaction, then the shared_objects rebuild while
// its source_page_id is still NOT NULL. "duplicate column" / "already exists" failures end a script
// early and are dropped; any other failure is "migration error: {}" (the rebuild's: "migration 013
// error: {}").
[[nodiscard]] Result<void> run_migrations(const Connection& conn);

// ":memory:" with the full schema; failures carry the engine's or the migration's text alone.
[[nodiscard]] Result<Connection> open_in_memory_with_schema();

// A bare ":memory:" connection: no schema, no key.
[[nodiscard]] Result<Connection> open_in_memory();

// True when the file begins with the 16-byte "SQLite format 3\0" header; false when it is shorter,
// missing or unreadable.
bool file_has_plain_header(const std::filesystem::path& file);

}  // namespace velbrin::db
