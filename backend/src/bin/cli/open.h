// How the console tool reaches a database file. It never reads or writes the desktop program's
// key file or the credential store: a file that cannot be read without a key costs one prompt on
// the console, every run.
//
//   auto conn = bin::cli::open_db(path);             // creates a missing file with the full schema
//   auto conn = bin::cli::open_existing(path, "failed to open database for backup: ");
//
// A missing file is created at the path given, whatever its name, as a plain database with every
// migration applied; it is built under a temporary name beside it and moved into place once
// complete, so a failed creation leaves nothing behind. An existing file is used as it is: only
// the key and a busy timeout of 5000 ms are set.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::bin::cli {

inline constexpr std::string_view kProbe = "SELECT count(*) FROM sqlite_master;";
inline constexpr std::string_view kPrompt = "database is encrypted. passphrase: ";
inline constexpr int kBusyTimeoutMs = 5000;

// Creates the file when it is missing ("failed to create data dir {}: {}", "failed to create
// database: {}", "migration error: {}"), then opens it as open_existing does with the prefix
// "failed to open database: ".
[[nodiscard]] Result<db::Connection> open_db(const std::filesystem::path& path);

// Opens a file that exists (never creating one; a failure is open_failure and the engine's text),
// probes it, and when it cannot be read without a key asks for the passphrase on standard error,
// reads it from standard input, keys the connection and probes again ("failed to read passphrase:
// {}", "failed to set encryption key: {}", "wrong passphrase or corrupt database: {}"). A file
// written by a newer version of the program is refused then (db::kNewerVersion), untouched.
[[nodiscard]] Result<db::Connection> open_existing(const std::filesystem::path& path, std::string_view open_failure);

}  // namespace velbrin::bin::cli
