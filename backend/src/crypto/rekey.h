// Rewriting lodrane.db in another form: encrypting a plaintext file, re-keying an encrypted one,
// or decrypting it. The engine cannot change a file's form in place, so each operation exports the
// whole database into a staged copy beside the file and swaps that copy in.
//
//   if (auto r = crypto::encrypt_plaintext_database(path, passphrase); !r) show(r.error().message);
//   if (auto r = crypto::rekey_database(path, current, next); !r) ...      // next absent: decrypt
//   crypto::recover_interrupted_change(data_dir / "lodrane.db");            // at launch, before open
//
// Invariants of the swap, whatever instant the process dies at:
//  - the database path always names a whole database: the old file until the single atomic
//    rename(staged, path), the new one after it; the staged copy is flushed before that rename and
//    the folder after it;
//  - the backup `.bak` is a hard link to (or a flushed copy of) the old file made before the rename,
//    never made over an existing `.bak`, and removed only once the new file has been opened;
//  - a file held by another connection, or with a write-ahead log that cannot be emptied, is never
//    swapped: the log would be replayed into the new file, and the other connection's later writes
//    would go to the old one.
// Callers hold the shared handle's mutex with an in-memory connection inside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/progress.h"
#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::crypto {

// Staged and backup names: the database file's extension "db" replaced by another text.
std::filesystem::path encrypted_stage_path(const std::filesystem::path& db_file);  // lodrane.db.encrypted
std::filesystem::path rekeyed_stage_path(const std::filesystem::path& db_file);    // lodrane.db.rekeyed
std::filesystem::path backup_path(const std::filesystem::path& db_file);           // lodrane.db.bak

// Runs on a plain connection to the staged copy of a decrypt, with secure_delete on, before the
// copy is flushed and swapped in: removes secrets the plaintext file must not carry. Its error
// ends the operation with "sqlcipher_export failed: {}" and leaves the old file in place.
using PlainCopyScrub = std::function<Result<void>(const db::Connection& staged)>;

// Progress of a change, when given: bytes of the new file written of the old file's size, ending at
// the total once the new file is in place and opened.
// Writes the plaintext file again encrypted under key.
[[nodiscard]] Result<void> encrypt_plaintext_database(const std::filesystem::path& db_file, std::string_view key,
                                                      const db::ProgressFn& progress = {});

// Writes the file again under next_key, or in plaintext when it is absent (scrub then runs on the
// plaintext copy).
[[nodiscard]] Result<void> rekey_database(const std::filesystem::path& db_file, std::string_view current_key,
                                          const std::optional<std::string>& next_key,
                                          const PlainCopyScrub& scrub = {},
                                          const db::ProgressFn& progress = {});

// Launch-time repair of an interrupted swap: when the database path is missing and a backup is
// there, the backup is renamed back; a backup that is the same file as the database (a hard link
// made just before the swap) is removed. A backup that is a different file is kept (it may hold
// the only good copy) and makes later changes refuse until it is moved away. Answers what it did
// as a short text for the log, or nothing.
std::optional<std::string> recover_interrupted_change(const std::filesystem::path& db_file);

// Fault injection: called with the name of each step as it is passed ("exported", "staged-synced",
// "backed-up", "swapped", "verified", "done"). Tests only; empty in the program.
void set_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace velbrin::crypto
