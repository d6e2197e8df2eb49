// A thin RAII wrapper over the SQLCipher C API: one Connection per open file, statements prepared
// each time they run with positional parameters, and typed strict reads of result rows by column
// name or position. No value is ever converted between storage classes: a REAL is not an integer,
// an INTEGER is not a text, NULL fits only the optional readers.
//
//   auto conn = db::Connection::open(path, db::OpenMode::ReadWriteCreate);
//   auto n = conn->execute("UPDATE pages SET date = ? WHERE id = ?", {date, id});
//   auto page = conn->query_row("SELECT * FROM pages WHERE id = ?", {id}, Page::from_row);
//   auto ids = conn->query_map("SELECT id FROM pages", {}, [](const db::Row& r) { return r.text(0); });
//
// Errors carry the engine's own message text ("FOREIGN KEY constraint failed"); a single-row read
// that finds no row fails with kNoRows.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "error/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velbrin::db {

inline constexpr std::string_view kNoRows = "Query returned no rows";

// A value bound to a statement parameter.
struct Null {};
using Blob = std::vector<std::uint8_t>;
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// Builds a Value from the usual C++ types; std::optional<T> binds NULL when empty.
struct Param {
  Value v;
  Param(std::nullptr_t) : v(Null{}) {}
  Param(Null) : v(Null{}) {}
  Param(int x) : v(static_cast<std::int64_t>(x)) {}
  Param(long x) : v(static_cast<std::int64_t>(x)) {}
  Param(long long x) : v(static_cast<std::int64_t>(x)) {}
  Param(unsigned x) : v(static_cast<std::int64_t>(x)) {}
  Param(bool x) : v(static_cast<std::int64_t>(x ? 1 : 0)) {}
  Param(double x) : v(x) {}
  Param(const char* s) : v(std::string(s)) {}
  Param(std::string s) : v(std::move(s)) {}
  Param(std::string_view s) : v(std::string(s)) {}
  Param(Blob b) : v(std::move(b)) {}
  Param(Value x) : v(std::move(x)) {}
  template <typename T>
  Param(const std::optional<T>& o) : v(o ? Param(*o).v : Value(Null{})) {}
};
using Params = std::vector<Param>;

enum class StorageClass { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
std::string_view storage_class_name(StorageClass c);

// One result row, valid only while the statement that produced it is on that row.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}

  int column_count() const;
  // Index of the named column, or the missing-column error naming it.
  Result<int> index_of(std::string_view name) const;
  StorageClass storage_class(int idx) const;
  std::string_view column_name(int idx) const;

  Result<std::string> text(int idx) const;
  Result<std::optional<std::string>> opt_text(int idx) const;
  Result<std::int64_t> integer(int idx) const;
  Result<std::optional<std::int64_t>> opt_integer(int idx) const;
  Result<bool> boolean(int idx) const;
  Result<double> real(int idx) const;
  Result<Blob> blob(int idx) const;
  Result<std::optional<Blob>> opt_blob(int idx) const;

  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> opt_text(std::string_view name) const;
  Result<std::int64_t> integer(std::string_view name) const;
  Result<std::optional<std::int64_t>> opt_integer(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<Blob> blob(std::string_view name) const;
  Result<std::optional<Blob>> opt_blob(std::string_view name) const;
  // BLOB gives its bytes; a missing column, NULL or any other class gives absent.
  std::optional<Blob> lenient_blob(std::string_view name) const;

 private:
  Result<void> check_index(int idx) const;
  Error type_error(int idx, StorageClass found) const;
  sqlite3_stmt* st_;
};

// A prepared statement; finalized when destroyed.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds every parameter by position; a count that does not match the statement is an error.
  Result<void> bind_all(const Params& params);
  // Steps once: true when a row is ready, false when done.
  Result<bool> step();
  Row row() const { return Row(st_); }
  Result<void> reset();
  sqlite3_stmt* raw() const { return st_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly, Memory };

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (and with ReadWriteCreate creates) the file at path; Memory ignores path.
  static Result<Connection> open(const std::string& path, OpenMode mode);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }
  // The file the main database lives in ("" for in-memory).
  std::string path() const;

  Result<Statement> prepare(std::string_view sql) const;
  // Runs one statement to completion; answers the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, const Params& params = {}) const;
  // Runs several statements with no parameters (migration scripts, pragmas).
  Result<void> execute_batch(std::string_view sql) const;

  // Reads the first row with fn and finishes the statement; no row fails with kNoRows.
  template <typename F>
  auto query_row(std::string_view sql, const Params& params, F&& fn) const
      -> Result<typename std::invoke_result_t<F, const Row&>::value_type> {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(params); !b) return fail(b.error());
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) return fail(std::string(kNoRows));
    return fn(st->row());
  }

  // Reads every row with fn in query order; the first unreadable row ends the list with its error.
  template <typename F>
  auto query_map(std::string_view sql, const Params& params, F&& fn) const
      -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    std::vector<T> out;
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(params); !b) return fail(b.error());
    for (;;) {
      auto has = st->step();
      if (!has) return fail(has.error());
      if (!*has) break;
      auto v = fn(st->row());
      if (!v) return fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // The engine's current error message for this connection.
  std::string last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Runs fn inside "SAVEPOINT name" and releases it when fn succeeds; rolls back to it (and releases)
// when fn fails or throws, so the connection is left as before. Nests inside transactions.
Result<void> with_savepoint(const Connection& c, std::string_view name,
                            const std::function<Result<void>()>& fn);

}  // namespace velbrin::db
