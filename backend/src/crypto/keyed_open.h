// Open primitives of the store: a file with its key, a file without one, and the test whether a
// file needs a key at all.
//
//   auto conn = crypto::open_keyed(path, passphrase);   // engine error, e.g. "file is not a database"
//   if (crypto::looks_encrypted(path)) { /* a key is needed */ }
//
// A connection counts as open only once the probe "SELECT count(*) FROM sqlite_master;" has run:
// opening and keying never read the file, the probe is what finds a wrong key.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::crypto {

inline constexpr std::string_view kProbe = "SELECT count(*) FROM sqlite_master;";

// Opens the file, keys it with the passphrase (unchanged; the engine derives the page key with its
// version-4 defaults) and runs the probe. The key is handed to the engine as bytes, never as SQL.
[[nodiscard]] Result<db::Connection> open_keyed(const std::filesystem::path& file, std::string_view key);

// Opens the file without a key and runs the probe.
[[nodiscard]] Result<db::Connection> open_plain(const std::filesystem::path& file);

// False when the file does not exist (its metadata cannot be read); otherwise true when it cannot
// be opened and probed without a key, unless it begins with the plain header (a busy plain file).
bool looks_encrypted(const std::filesystem::path& file);

}  // namespace velbrin::crypto
