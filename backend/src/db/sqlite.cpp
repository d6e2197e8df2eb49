/*
 * Wraps SQLite handles in move-only owners and reports failures as Result values instead of
 * exceptions. A Connection prepares a Statement, whose parameters are bound and which is then
 * stepped; each row is read through a Row. Row borrows the statement pointer and owns nothing, so
 * its reads are good only until the next step, reset or finalize. Typed reads check the index
 * first, then the storage class, and only then fetch the value. Savepoints run through the
 * per-connection statement cache, while execute prepares its statement afresh.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/statement_cache.h"

namespace velbrin::db {

namespace {

// The message belongs to the latest call on the connection, so this has to run before another call
// on the same handle replaces it.
Error engine_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }

// SQLite stores TEXT bytes without checking them, so the check happens on read. For the bytes C3
// 28, C3 announces two bytes, but 28 lacks the 10xxxxxx continuation pattern, so the result is
// false. An empty string is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the string is refused here, before the loop below would
    // read past the end.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Well-formed bits can still be illegal: overlong forms (C0 80 decodes to 0, which fits in one
    // byte), surrogates D800 to DFFF, and values above 10FFFF such as F4 90 80 80, which gives
    // 0x110000.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string_view storage_class_name(StorageClass c) {
  switch (c) {
    case StorageClass::Integer: return "Integer";
    case StorageClass::Real: return "Real";
    case StorageClass::Text: return "Text";
    case StorageClass::Blob: return "Blob";
    case StorageClass::Null: return "Null";
  }
  // Reached only when an integer outside the enum was cast to it, as storage_class does without a
  // check.
  return "Unknown";
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(st_); }

// The view points into memory owned by SQLite, so copy it if it must outlive the statement.
std::string_view Row::column_name(int idx) const {
  const char* n = sqlite3_column_name(st_, idx);
  return n ? std::string_view(n) : std::string_view();
}

// The match is exact and case-sensitive, and the first hit wins. In a join that yields two columns
// called id, the later one can be reached by position only.
Result<int> Row::index_of(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return fail(fmt::format("Invalid column name: {}", name));
}

// The cast works because the enum values equal SQLite's own type codes, 1 to 5; renumbering the
// enum would break every typed read. Ask for the class before fetching a value, since a converting
// fetch may change it.
StorageClass Row::storage_class(int idx) const {
  return static_cast<StorageClass>(sqlite3_column_type(st_, idx));
}

// SQLite leaves out-of-range column reads undefined, so the typed readers pass through here first.
// With two columns, 0 and 1 are accepted, while -1 and 2 fail.
Result<void> Row::check_index(int idx) const {
  if (idx < 0 || idx >= column_count()) return fail(fmt::format("Invalid column index: {}", idx));
  return ok();
}

Error Row::type_error(int idx, StorageClass found) const {
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(found), idx,
                           column_name(idx)));
}

Result<std::string> Row::text(int idx) const {
  if (auto c = check_index(idx); !c) return fail(c.error());
  auto cls = storage_class(idx);
  // Without this test SQLite would quietly convert, for example turning the integer 1 into the
  // text "1".
  if (cls != StorageClass::Text) return fail(type_error(idx, cls));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, idx));
  // The length comes from SQLite rather than from a terminator, so text with embedded zero bytes
  // is kept whole. It is asked for after the text call, so that it counts the UTF-8 bytes.
  std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, idx)));
  if (!valid_utf8(s)) return fail(fmt::format("Invalid UTF-8 in column {}", column_name(idx)));
  return s;
}

Result<std::optional<std::string>> Row::opt_text(int idx) const {
  if (auto c = check_index(idx); !c) return fail(c.error());
  // Only NULL becomes absent. An INTEGER in the column still goes to text() and fails there with a
  // type error.
  if (storage_class(idx) == StorageClass::Null) return std::optional<std::string>();
  auto t = text(idx);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Row::integer(int idx) const {
  if (auto c = check_index(idx); !c) return fail(c.error());
  auto cls = storage_class(idx);
  if (cls != StorageClass::Integer) return fail(type_error(idx, cls));
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, idx));
}

Result<std::optional<std::int64_t>> Row::opt_integer(int idx) const {
  if (auto c = check_index(idx); !c) return fail(c.error());
  if (storage_class(idx) == StorageClass::Null) return std::optional<std::int64_t>();
  auto v = integer(idx);
  if (!v) return fail(v.error());
  return std::optional<std::int64_t>(*v);
}

// Any nonzero integer counts as true, so 2 reads as true. Index and class checks, including the
// refusal of NULL, come from integer().
Result<bool> Row::boolean(int idx) const {
  auto v = integer(idx);
  if (!v) return fail(v.error());
  return *v != 0;
}

Result<double> Row::real(int idx) const {
  if (auto c = check_index(idx); !c) return fail(c.error());
  auto cls = storage_class(idx);
  // An INTEGER is refused rather than widened, so a whole number stored in an untyped column fails
  // here.
  if (cls != StorageClass::Real) return fail(type_error(idx, cls));
  return sqlite3_column_double(st_, idx);
}

Result<Blob> Row::blob(int idx) const {
  if (auto c = check_index(idx); !c) return fail(c.error());
  auto cls = storage_class(idx);
  if (cls != StorageClass::Blob) return fail(type_error(idx, cls));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, idx));
  const int n = sqlite3_column_bytes(st_, idx);
  // A zero-length BLOB gives a null pointer and n = 0, which makes an empty vector; opt_blob
  // therefore keeps it distinct from NULL.
  return Blob(p, p + n);
}

Result<std::optional<Blob>> Row::opt_blob(int idx) const {
  if (auto c = check_index(idx); !c) return fail(c.error());
  if (storage_class(idx) == StorageClass::Null) return std::optional<Blob>();
  auto b = blob(idx);
  if (!b) return fail(b.error());
  return std::optional<Blob>(std::move(*b));
}

// Each by-name reader resolves the name to an index and hands over to the positional overload, so
// both forms apply the same checks. A missing column is reported before any read.
#define VELBRIN_BY_NAME(type, method)                       \
  Result<type> Row::method(std::string_view name) const {   \
    auto i = index_of(name);                                \
    if (!i) return fail(i.error());                         \
    return method(*i);                                      \
  }
VELBRIN_BY_NAME(std::string, text)
VELBRIN_BY_NAME(std::optional<std::string>, opt_text)
VELBRIN_BY_NAME(std::int64_t, integer)
VELBRIN_BY_NAME(std::optional<std::int64_t>, opt_integer)
VELBRIN_BY_NAME(bool, boolean)
VELBRIN_BY_NAME(Blob, blob)
VELBRIN_BY_NAME(std::optional<Blob>, opt_blob)
#undef VELBRIN_BY_NAME

std::optional<Blob> Row::lenient_blob(std::string_view name) const {
  auto i = index_of(name);
  // The index comes from index_of and is already in range, so the class can be asked for directly.
  if (!i || storage_class(*i) != StorageClass::Blob) return std::nullopt;
  auto b = blob(*i);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; o.db_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this guard, self-assignment would finalize the very statement it is about to keep.
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    // The source is emptied so that its destructor does not finalize the same handle a second
    // time.
    o.st_ = nullptr;
    o.db_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

// The statement must be fresh or reset: SQLite refuses to bind while a run is still in progress.
// That is why cached statements are reset after each use.
Result<void> Statement::bind_all(const Params& params) {
  const int expected = sqlite3_bind_parameter_count(st_);
  // SQLite treats an unbound parameter as NULL, so too few values would otherwise go unnoticed.
  // For "VALUES (?)" with two values, expected is 1 and size is 2, which fails before anything is
  // bound.
  if (expected != static_cast<int>(params.size())) {
    return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), expected));
  }
  for (int i = 0; i < expected; ++i) {
    const Value& v = params[static_cast<size_t>(i)].v;
    int rc = SQLITE_OK;
    // SQLite numbers parameters from 1, the vector from 0.
    const int pos = i + 1;
    // Text and blobs are bound as SQLITE_TRANSIENT, so SQLite takes its own copy and params may be
    // destroyed before the statement is stepped.
    if (std::holds_alternative<Null>(v)) rc = sqlite3_bind_null(st_, pos);
    else if (auto* n = std::get_if<std::int64_t>(&v)) rc = sqlite3_bind_int64(st_, pos, *n);
    else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(st_, pos, *d);
    else if (auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(st_, pos, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto* b = std::get_if<Blob>(&v))
      rc = sqlite3_bind_blob64(st_, pos, b->data(), b->size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return fail(engine_error(db_));
  }
  return ok();
}

// Constraint violations such as a duplicate key surface here, not in prepare or bind_all.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(engine_error(db_));
}

Result<void> Statement::reset() {
  // sqlite3_reset repeats the error of the preceding step, so a failure here means that the last
  // run failed, not that the statement is still busy. Callers that already hold that error can
  // ignore this one.
  if (sqlite3_reset(st_) != SQLITE_OK) return fail(engine_error(db_));
  return ok();
}

// ---- Connection ----

Connection::Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // The v2 close defers the teardown while statements are still unfinalized, so a Statement may be
  // destroyed after its Connection.
  if (db_) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::string& path, OpenMode mode) {
  // No per-connection mutex: every user reaches a connection through DbHandle's lock.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  std::string target = path;
  switch (mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::Memory:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
      target = ":memory:";
      break;
  }
  // Plain paths are never taken as URIs, whatever characters they hold.
  if (mode != OpenMode::Memory) flags &= ~SQLITE_OPEN_URI;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(target.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. The message is read from it before
    // it is closed, and it must be closed to avoid a leak.
    Error e = raw ? engine_error(raw) : Error(sqlite3_errstr(rc));
    if (raw) sqlite3_close_v2(raw);
    return fail(e);
  }
  // Keeps result codes in their primary form: a uniqueness violation comes back as 19
  // (SQLITE_CONSTRAINT), not as 2067.
  sqlite3_extended_result_codes(raw, 0);
  // Foreign keys are enforced on every connection from the moment it opens. This touches no page
  // of the file, so it is safe before an encrypted connection is keyed.
  int fk = 0;
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk);
  return Connection(raw);
}

std::string Connection::path() const {
  const char* f = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return f ? std::string(f) : std::string();
}

Result<Statement> Connection::prepare(std::string_view sql) const {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // The explicit length lets sql be a view without a terminating zero. On success tail points into
  // sql, just past the first statement.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return fail(engine_error(db_));
  }
  // Blank or comment-only text compiles without error but yields no statement.
  if (!st) return fail(std::string("empty statement"));
  // One statement per call: trailing text other than white space and ';' is a caller's mistake.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    // For "INSERT ...; INSERT ..." the scan skips the space and stops at the second I. A comment
    // after the semicolon is refused too, because '-' is not in the list.
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      // No Statement owns the handle yet, so it has to be finalized by hand.
      sqlite3_finalize(st);
      return fail(std::string("Multiple statements provided"));
    }
  }
  return Statement(db_, st);
}

Result<std::int64_t> Connection::execute(std::string_view sql, const Params& params) const {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(params); !b) return fail(b.error());
  // Stepping to the end matters even when rows come back: they are discarded, and the statement
  // finishes its work.
  for (;;) {
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) break;
  }
  // SQLite keeps the count of the latest INSERT, UPDATE or DELETE, so after other statements, such
  // as CREATE TABLE, the number is left over from an earlier one.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// Execution stops at the first failing statement. Earlier ones stay applied unless the script or
// the caller has a transaction open.
Result<void> Connection::execute_batch(std::string_view sql) const {
  // sqlite3_exec needs a zero-terminated string, which a view does not promise.
  std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The text is copied before err is freed.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(msg);
  }
  return ok();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : ""; }

// The name goes into the SQL unquoted, so it must be a plain identifier. fn has to work on the
// same connection c, or its changes fall outside the savepoint.
Result<void> with_savepoint(const Connection& c, std::string_view name, const std::function<Result<void>()>& fn) {
  // The names are fixed by the code, so the three statements of each are prepared once per
  // connection: a merged operation or a save opens one savepoint every time.
  const std::string sp(name);
  auto run = [&](const std::string& sql) -> Result<void> {
    if (auto r = cached_run(c, sql, {}); !r) return fail(r.error());
    return ok();
  };
  // If this fails no savepoint exists, so there is nothing to undo.
  if (auto r = run("SAVEPOINT " + sp); !r) return r;
  // ROLLBACK TO reverts the changes but leaves the savepoint open, and RELEASE then removes it;
  // the other order would keep the changes. Both results are dropped so that the caller sees the
  // original error.
  auto undo = [&] {
    (void)run("ROLLBACK TO " + sp);
    (void)run("RELEASE " + sp);
  };
  Result<void> r;
  try {
    r = fn();
  } catch (...) {
    undo();
    throw;
  }
  if (!r) {
    undo();
    return r;
  }
  // Releasing an outermost savepoint commits, which can fail, for instance on a deferred foreign
  // key. The savepoint is then still open and has to be undone.
  if (auto rel = run("RELEASE " + sp); !rel) {
    undo();
    return rel;
  }
  return ok();
}

}  // namespace velbrin::db
