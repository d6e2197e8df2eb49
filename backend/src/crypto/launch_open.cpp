#include "crypto/launch_open.h"

#include <system_error>

#include "crypto/key_store.h"
#include "crypto/keyed_open.h"
#include "files/private_mode.h"
#include "logging/log.h"

namespace velbrin::crypto {

namespace {

// Closes the connection (by dropping it) and hands back the error: no half-opened connection is
// ever returned.
Result<db::SharedHandle> finish(db::Connection conn) {
  // A file of a newer program is refused before the journal mode changes a byte of it.
  if (auto v = db::check_schema_version(conn); !v) {
    if (v.error().message == db::kNewerVersion) return fail(v.error());
    return fail("migration error: " + v.error().message);
  }
  if (auto w = conn.execute_batch("PRAGMA journal_mode=WAL;"); !w)
    return fail("failed to set WAL mode: " + w.error().message);
  if (auto m = db::run_migrations(conn); !m) return fail(m.error());
  return db::share(std::move(conn));
}

Error unopenable(const std::filesystem::path& file, const Error& last) {
  if (db::file_has_plain_header(file)) return Error("failed to open database: " + last.message);
  return Error(std::string(kPassphraseRequired) + ": " + last.message);
}

}  // namespace

Result<db::SharedHandle> open_database(const std::filesystem::path& data_dir, const std::optional<std::string>& key) {
  // Owner-only, also when an earlier version left the folder or the file readable to others; a
  // failure shows up in the open below.
  (void)files::make_private_dirs(data_dir);
  const std::filesystem::path file = data_dir / db::kDatabaseFileName;
  for (const char* suffix : {"", "-wal", "-shm"}) (void)files::make_file_private(file.string() + suffix);
  std::error_code ec;

  if (!std::filesystem::exists(file, ec)) {
    // A new database is always plaintext, whatever key was remembered; encrypting comes later.
    auto conn = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
    if (!conn) return fail("failed to create database: " + conn.error().message);
    return finish(std::move(*conn));
  }

  if (key) {
    auto keyed = open_keyed(file, *key);
    if (keyed) return finish(std::move(*keyed));
    logging::logger("velbrin_lib::db")->info("encrypted open failed, falling back to unencrypted");
    auto plain = open_plain(file);
    if (!plain) return fail(unopenable(file, plain.error()));
    // The file opens without a key: the remembered one is stale and must not be tried again.
    delete_database_key();
    return finish(std::move(*plain));
  }

  auto plain = open_plain(file);
  if (!plain) return fail(unopenable(file, plain.error()));
  return finish(std::move(*plain));
}

}  // namespace velbrin::crypto
