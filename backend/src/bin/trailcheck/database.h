// Read-only access to one database file through the engine's C API, for trailcheck alone.
//
// trailcheck shares no code with the rest of velbrin: it opens the file itself, never creates it,
// gives the engine no key and runs no set-up, so what it reports is the file as it lies on disk.
//
//   std::string error;
//   auto db = trailcheck::Database::open_read_only("lodrane.db", &error);
//   trailcheck::Query q(*db, "SELECT COUNT(*) FROM pages");
//   std::int64_t n = 0;
//   if (!q.single_integer(&n)) std::cerr << q.error();
//
// Reads are strict: a column is taken only in the storage class asked for (an INTEGER is never read
// as a TEXT, NULL fits only the optional readers); a mismatch is an error naming the column.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace trailcheck {

class Database {
 public:
  // Opens path (a plain file name or a "file:" URI) read-only, without creating it and without any
  // set-up. On failure answers nullptr and sets *error to the engine's text.
  static std::unique_ptr<Database> open_read_only(const std::string& path, std::string* error);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* raw() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// One prepared statement, finalized when destroyed. Every failure (preparing, stepping, a column of
// the wrong class) is kept as the text error() answers; after a failure the query is spent.
class Query {
 public:
  Query(const Database& db, const char* sql);
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  // Steps once: true when a row is ready; false when done or failed (failed() tells which).
  bool next();
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  // Column readers for the current row; false (and failed()) on a class mismatch.
  bool integer(int col, std::int64_t* out);
  bool text(int col, std::string* out);
  bool optional_text(int col, std::optional<std::string>* out);
  bool optional_blob(int col, std::optional<std::vector<unsigned char>>* out);

  // The first row's first column as an integer; a query that finds no row fails.
  bool single_integer(std::int64_t* out);

 private:
  bool fail_with(std::string text);
  bool type_mismatch(int col);
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  bool failed_ = false;
  std::string error_;
};

}  // namespace trailcheck
