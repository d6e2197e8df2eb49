// The launch open of lodrane.db: create, key, fall back, write-ahead log, migrations.
//
//   auto db = crypto::open_database(data_dir, crypto::load_database_key(data_dir / "lodrane.db"));
//   if (!db && db.error().message.starts_with(crypto::kPassphraseRequired)) { /* ask for it */ }
//
// The connection it returns enforces foreign keys and has no engine-side mutex: it is shared only
// through the DbHandle it comes in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/open.h"
#include "error/error.h"

namespace velbrin::crypto {

// Start-up tells "needs a passphrase" from "broken" by this prefix of open_database's error.
inline constexpr std::string_view kPassphraseRequired = "database appears to be encrypted \u2014 passphrase required";

// Opens (or creates, always unencrypted) <data_dir>/lodrane.db, with the remembered key when one
// is given; falls back to a plain open when the key fails on a plaintext file and then forgets
// that stale key (delete_database_key). Refuses a file of a newer version (db::kNewerVersion)
// before anything touches it; otherwise switches to WAL and runs the migrations. The data folder
// is made owner-only (0700) and so are the file and its -wal and -shm (0600).
[[nodiscard]] Result<db::SharedHandle> open_database(const std::filesystem::path& data_dir,
                                                     const std::optional<std::string>& key);

}  // namespace velbrin::crypto
