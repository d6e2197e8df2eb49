/*
 * Gives tests real SQLite files that vanish with their folder. One template is migrated on first
 * use and then copied, so later databases skip the migrations. Failures are reported through
 * EXPECT, which lets the calling code run on.
 */
#include "test_fixtures/temp_db.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "db/open.h"

namespace velbrin::test_fixtures {

namespace fs = std::filesystem;

namespace {

// SQLite keeps foreign_keys per connection and not in the file, so a copied database needs these
// again after opening.
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;";

db::Connection open_with_pragmas(const fs::path& file, db::OpenMode mode) {
  auto c = db::Connection::open(file.string(), mode);
  EXPECT_TRUE(c) << c.error().message;
  if (!c) return db::Connection();
  EXPECT_TRUE(c->execute_batch(kPragmas));
  return std::move(*c);
}

// The migrated file every copy starts from, made on first use and removed when the process ends.
const fs::path& schema_template() {
  struct Template {
    // Declared before file, whose initializer uses dir.path().
    TempDir dir{"velbrin_schema"};
    fs::path file = dir.path() / "schema.db";
    Template() {
      auto c = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
      EXPECT_TRUE(c) << c.error().message;
      if (!c) return;
      auto m = db::run_migrations(*c);
      EXPECT_TRUE(m) << m.error().message;
    }
  };
  static Template t;
  return t.file;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string tmpl = "/tmp/" + std::string(prefix) + "_XXXXXX";
  const char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
  if (made) path_ = made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

db::Connection open_schema_db(const fs::path& file) {
  db::Connection c = open_with_pragmas(file, db::OpenMode::ReadWriteCreate);
  auto m = db::run_migrations(c);
  EXPECT_TRUE(m) << m.error().message;
  return c;
}

db::Connection open_schema_copy(const fs::path& file) {
  std::error_code ec;
  fs::copy_file(schema_template(), file, ec);
  EXPECT_FALSE(ec) << "copy the schema template: " << ec.message();
  return open_with_pragmas(file, db::OpenMode::ReadWrite);
}

}  // namespace velbrin::test_fixtures
