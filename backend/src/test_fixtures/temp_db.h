// Test fixtures for the suites that need a real database file: a scratch folder under /tmp that
// goes away with everything in it, and a database file in it opened the way the program opens
// its own (write-ahead log, normal sync, foreign keys on) with the full schema. Linked by test
// programs only, never by the program.
//
//   test_fixtures::TempDir dir("velbrin_pages");                   // /tmp/velbrin_pages_XXXXXX
//   db::Connection c = test_fixtures::open_schema_db(dir.path() / "lodrane.db");
//   db::Connection fast = test_fixtures::open_schema_copy(dir.path() / "other.db");
#pragma once

#include <filesystem>
#include <string_view>

#include "db/sqlite.h"

namespace velbrin::test_fixtures {

class TempDir {
 public:
  // mkdtemp("/tmp/<prefix>_XXXXXX").
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Opens (creating when missing) the file in WAL mode with foreign keys on and runs every migration;
// a failure is a test failure.
db::Connection open_schema_db(const std::filesystem::path& file);

// The same database, but copied from one migrated file kept per test process, so a case costs a
// file copy instead of the whole migration run. The file must not exist yet.
db::Connection open_schema_copy(const std::filesystem::path& file);

}  // namespace velbrin::test_fixtures
