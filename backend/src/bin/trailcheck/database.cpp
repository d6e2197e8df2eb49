/*
 * Wraps the SQLite C API in two owners, one for a connection and one for a prepared statement. A
 * Query compiles its SQL in the constructor; the caller then steps it with next() and reads the
 * columns of the current row, or lets single_integer() do both. Query failures meet in
 * fail_with(), which stores the text and returns false, so a reader can fail in one return
 * statement. Once failed_ is set, next() no longer touches the statement.
 */
#include "database.h"

#include <sqlite3.h>

namespace trailcheck {

namespace {

const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

std::unique_ptr<Database> Database::open_read_only(const std::string& path, std::string* error) {
  // Read-only and without SQLITE_OPEN_CREATE: a wrong path must fail here instead of leaving an
  // empty database file behind. A URI cannot widen the access either: the engine refuses a "mode"
  // less restrictive than these flags.
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // A failed open usually still yields a handle that has to be closed, and its message must be
  // copied first because closing frees it.
  if (rc != SQLITE_OK) {
    *error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw) sqlite3_close_v2(raw);
    return nullptr;
  }
  return std::unique_ptr<Database>(new Database(raw));
}

Database::~Database() { sqlite3_close_v2(db_); }

Query::Query(const Database& db, const char* sql) : db_(db.raw()) {
  if (sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr) != SQLITE_OK) {
    fail_with(sqlite3_errmsg(db_));
  } else if (!st_) {
    // SQL holding only blanks or comments prepares without an error but gives no statement.
    fail_with("empty statement");
  }
}

Query::~Query() {
  if (st_) sqlite3_finalize(st_);
}

bool Query::fail_with(std::string text) {
  failed_ = true;
  error_ = std::move(text);
  return false;
}

bool Query::type_mismatch(int col) {
  const char* name = sqlite3_column_name(st_, col);
  return fail_with(std::string("Invalid column type ") + class_name(sqlite3_column_type(st_, col)) +
                   " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

bool Query::next() {
  if (failed_) return false;
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail_with(sqlite3_errmsg(db_));
}

bool Query::integer(int col, std::int64_t* out) {
  // The class is checked first because sqlite3_column_int64 converts silently: the text '12abc'
  // would read as 12.
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return type_mismatch(col);
  *out = sqlite3_column_int64(st_, col);
  return true;
}

bool Query::text(int col, std::string* out) {
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return type_mismatch(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  // The engine's byte count sets the length, so text with a NUL inside is kept whole.
  out->assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  return true;
}

bool Query::optional_text(int col, std::optional<std::string>* out) {
  if (sqlite3_column_type(st_, col) == SQLITE_NULL) {
    out->reset();
    return true;
  }
  std::string s;
  if (!text(col, &s)) return false;
  *out = std::move(s);
  return true;
}

bool Query::optional_blob(int col, std::optional<std::vector<unsigned char>>* out) {
  const int type = sqlite3_column_type(st_, col);
  if (type == SQLITE_NULL) {
    out->reset();
    return true;
  }
  if (type != SQLITE_BLOB) return type_mismatch(col);
  // A zero-length blob comes back as a null pointer; it becomes an empty vector, distinct from the
  // nullopt that stands for NULL.
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st_, col));
  const auto n = static_cast<size_t>(sqlite3_column_bytes(st_, col));
  *out = p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
  return true;
}

bool Query::single_integer(std::int64_t* out) {
  // next() is false both for no row and for a failed step, and the step's own error must not be
  // overwritten.
  if (!next()) return failed_ ? false : fail_with("Query returned no rows");
  return integer(0, out);
}

}  // namespace trailcheck
