// The migration runner and the in-memory stand-ins (no key storage involved).
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "db/migrations.h"
#include "db/open.h"

namespace velbrin::db {

namespace {

bool ignorable(const std::string& message) {
  return message.find("duplicate column") != std::string::npos ||
         message.find("already exists") != std::string::npos;
}

bool in_transaction(const Connection& conn) { return sqlite3_get_autocommit(conn.raw()) == 0; }

// One script inside one transaction, so a crash between two of its statements leaves nothing of
// it behind. A script that stops at an ignorable failure keeps the statements before it (they are
// the ones that only create what is missing), exactly as if it had run without a transaction.
Result<void> run_script(const Connection& conn, std::string_view sql) {
  if (auto b = conn.execute_batch("BEGIN"); !b) return fail("migration error: " + b.error().message);
  auto r = conn.execute_batch(sql);
  if (!r && !ignorable(r.error().message)) {
    if (in_transaction(conn)) (void)conn.execute_batch("ROLLBACK");
    return fail("migration error: " + r.error().message);
  }
  if (in_transaction(conn)) {
    if (auto c = conn.execute_batch("COMMIT"); !c) {
      if (in_transaction(conn)) (void)conn.execute_batch("ROLLBACK");
      return fail("migration error: " + c.error().message);
    }
  }
  return ok();
}

// True when shared_objects.source_page_id is still declared NOT NULL. A failing query means "no".
bool shared_objects_needs_rebuild(const Connection& conn) {
  auto st = conn.prepare("PRAGMA table_info(shared_objects)");
  if (!st) return false;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) return false;
    const Row row = st->row();
    auto name = row.text(1);
    auto notnull = row.integer(3);
    if (!name || !notnull) continue;
    if (*name == "source_page_id" && *notnull == 1) return true;
  }
}

Result<std::int64_t> schema_version(const Connection& conn) {
  return conn.query_row("PRAGMA user_version", {}, [](const Row& r) { return r.integer(0); });
}

// Only when it differs: setting the version rewrites the file's first page.
Result<void> record_schema_version(const Connection& conn) {
  auto v = schema_version(conn);
  if (!v) return fail("migration error: " + v.error().message);
  if (*v == kMigrationCount) return ok();
  // A pragma takes no bound parameter; the value is this program's own constant.
  if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {};", kMigrationCount)); !r)
    return fail("migration error: " + r.error().message);
  return ok();
}

}  // namespace

SharedHandle share(Connection conn) { return std::make_shared<DbHandle>(std::move(conn)); }

void keep_write_ahead_log(const Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (!name || !*name) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::string(name) + "-wal", ec);
  if (!ec && size > 0) (void)sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Result<void> check_schema_version(const Connection& conn) {
  auto v = schema_version(conn);
  if (!v) return fail(v.error());
  if (*v > kMigrationCount) {
    // Its last writes may still be in its write-ahead log: closing this connection must not fold
    // them into the file.
    keep_write_ahead_log(conn);
    return fail(std::string(kNewerVersion));
  }
  return ok();
}

Result<void> run_migrations(const Connection& conn) {
  if (auto v = check_schema_version(conn); !v) {
    if (v.error().message == kNewerVersion) return v;
    return fail("migration error: " + v.error().message);
  }
  for (const MigrationScript& script : migration_scripts()) {
    if (auto r = run_script(conn, script.sql); !r) return r;
  }
  if (shared_objects_needs_rebuild(conn)) {
    if (auto r = conn.execute_batch(shared_objects_rebuild_script()); !r) {
      // Nothing of the rebuild is committed: the table stays as it was.
      if (in_transaction(conn)) (void)conn.execute_batch("ROLLBACK");
      (void)conn.execute_batch("PRAGMA foreign_keys = ON;");
      return fail("migration 013 error: " + r.error().message);
    }
  }
  return record_schema_version(conn);
}

Result<Connection> open_in_memory() { return Connection::open(":memory:", OpenMode::Memory); }

Result<Connection> open_in_memory_with_schema() {
  auto conn = open_in_memory();
  if (!conn) return conn;
  if (auto m = run_migrations(*conn); !m) return fail(m.error());
  return conn;
}

bool file_has_plain_header(const std::filesystem::path& file) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                       'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::array<char, 16> buf{};
  in.read(buf.data(), buf.size());
  if (in.gcount() != static_cast<std::streamsize>(buf.size())) return false;
  return std::memcmp(buf.data(), kHeader, sizeof kHeader) == 0;
}

}  // namespace velbrin::db
