/*
 * Copies a relay folder, its SQLite database and its blob and object files, into a Postgres
 * database and then checks the copy. Both sides are read into maps with the same keys, so rows the
 * target already has are skipped and a run that stopped partway can be repeated. Plain tables go
 * first, one transaction each; then come the rows with content, whose file bytes become chunk
 * rows. Checking reads both sides again, compares the maps and hashes the stored content. One
 * timestamp serves the whole run, so both nonce filters cut at the same moment.
 */
#include "relay/src/relay_move.h"

#include <blake3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "db/sqlite.h"
#include "encoding/hex.h"
#include "relay/src/pg_connection.h"
#include "relay/src/pg_schema.h"
#include "relay/src/store.h"

namespace velbrin::relay {
namespace {

namespace fs = std::filesystem;
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// The tables copied row for row: their columns, and how many of them (from the first) form the key.
struct Table {
  const char* name;
  // Order matters beyond the key: rows hold values by position, and copy_with_content takes column
  // 0 as the user id and gets the hash and size columns as indexes.
  std::vector<const char*> columns;
  int key_columns;
};
// Tables are copied and compared in this order. The users table must stay first, because
// migrate_relay reads kTables[0] for its account check.
const Table kTables[] = {
    {"users",
     {"id", "user_sign_pub", "user_kex_pub", "created_at", "current_epoch", "email", "email_verified", "password_hash",
      "email_token_hash"},
     1},
    {"counters", {"user_id", "next_seq"}, 1},
    {"devices", {"id", "user_id", "label", "created_at", "revoked_at", "device_sign_pub", "device_kex_pub"}, 1},
    {"nonces", {"device_id", "nonce", "expires_at"}, 2},
    {"pending", {"user_id", "blob_hash", "blob_size", "doc_id_ct", "op_kind", "stream_id", "epoch", "created_at"}, 2},
    {"epochs", {"user_id", "epoch", "created_at"}, 2},
    {"wrapped_keys", {"user_id", "epoch", "recipient_id", "wrapped_es"}, 3},
    {"attestations", {"user_id", "epoch", "device_id", "authorized_sig"}, 3},
    {"recovery_keys", {"user_id", "recovery_kex_pub"}, 1},
    {"pair_sessions", {"token", "user_id", "expires_at", "ephemeral_pub", "mac", "wrapped", "status", "device_id"}, 1},
    {"tokens", {"token_hash", "user_id", "expires_at", "used"}, 1},
};
// The rows with content: the columns copied as they are, then the content's hash and size columns.
const Table kEntries = {"entries",
                        {"user_id", "user_seq", "blob_hash", "blob_size", "doc_id_ct", "op_kind", "stream_id",
                         "device_id", "created_at", "epoch"},
                        2};
// The object key is also the content's hash and its file name, so there is no separate hash
// column.
const Table kObjects = {"objects", {"user_id", "object_key", "size"}, 2};

std::string column_list(const Table& t) {
  std::string out;
  for (const char* c : t.columns) out += (out.empty() ? "" : ", ") + std::string(c);
  return out;
}

// Nonces are copied while they can still refuse a replay; the others whole.
std::string source_query(const Table& t) {
  std::string sql = "SELECT " + column_list(t) + " FROM " + t.name;
  // The string_view makes this a comparison of characters; two plain char pointers would compare
  // addresses.
  if (std::string_view(t.name) == "nonces") sql += " WHERE expires_at >= ?1";
  return sql;
}
// The same query with Postgres's placeholder style. Its filter must agree with source_query's, or
// compare would report nonces that only one side left out.
std::string target_query(const Table& t) {
  std::string sql = "SELECT " + column_list(t) + " FROM " + t.name;
  if (std::string_view(t.name) == "nonces") sql += " WHERE expires_at >= $1";
  return sql;
}

// Ends each of the first n values with a separator, so that "ab", "c" and "a", "bc" give different
// keys. A null counts as empty text. Keys sort as text, so user 10 comes before user 9.
std::string key_of(const Row& r, int n) {
  std::string k;
  for (int i = 0; i < n; ++i) k += r[static_cast<std::size_t>(i)].value_or("") + '\x1f';
  return k;
}

// Brings each value to text, integer 42 becoming "42" and null staying empty, so that a row can be
// compared directly with the one read_target builds.
Result<std::map<std::string, Row>> read_source(const db::Connection& src, const Table& t, std::int64_t now) {
  const int n = static_cast<int>(t.columns.size());
  // Only the nonces query has a placeholder, so only it is given a parameter.
  auto rows = src.query_map(source_query(t),
                            std::string_view(t.name) == "nonces" ? db::Params{now} : db::Params{},
                            [n](const db::Row& r) -> Result<Row> {
                              Row out;
                              for (int i = 0; i < n; ++i) {
                                switch (r.storage_class(i)) {
                                  case db::StorageClass::Null: out.emplace_back(); break;
                                  case db::StorageClass::Integer: {
                                    auto v = r.integer(i);
                                    if (!v) return fail(v.error());
                                    out.emplace_back(std::to_string(*v));
                                    break;
                                  }
                                  case db::StorageClass::Text: {
                                    auto v = r.text(i);
                                    if (!v) return fail(v.error());
                                    out.emplace_back(std::move(*v));
                                    break;
                                  }
                                  // Reals and blobs stop the read, as no text form is settled here
                                  // that both databases would share.
                                  default: return fail("a value that is neither text nor an integer");
                                }
                              }
                              return out;
                            });
  if (!rows) return fail(std::string(t.name) + " in the folder: " + rows.error().message);
  std::map<std::string, Row> out;
  // The key is built before the row is emptied, whatever the order of the arguments: std::move is
  // only a cast, and the move itself happens inside emplace.
  for (auto& r : *rows) out.emplace(key_of(r, t.key_columns), std::move(r));
  return out;
}

Result<std::map<std::string, Row>> read_target(pg::Connection& c, const Table& t, std::int64_t now) {
  auto rows = std::string_view(t.name) == "nonces" ? c.query(target_query(t), {now}) : c.query(target_query(t));
  if (!rows) return fail(std::string(t.name) + " in the database: " + rows.error().message);
  std::map<std::string, Row> out;
  for (int i = 0; i < rows->size(); ++i) {
    Row r;
    // Values are taken as optional text in column order, the same shape as read_source's rows, so
    // contains and == work across the two maps.
    for (std::size_t k = 0; k < t.columns.size(); ++k) r.push_back(rows->opt_text(i, static_cast<int>(k)));
    out.emplace(key_of(r, t.key_columns), std::move(r));
  }
  return out;
}

pg::Params params_of(const Row& r) {
  pg::Params p;
  for (const auto& v : r) p.emplace_back(v);
  return p;
}

// For counters this gives INSERT INTO counters(user_id, next_seq) VALUES($1, $2) ON CONFLICT DO
// NOTHING. The extra column takes the last placeholder, so its value must be pushed after the
// row's own. A conflicting row is left as it is in the database, and compare then judges it.
std::string insert_sql(const Table& t, const std::string& extra_column = "") {
  std::string cols = column_list(t), marks;
  std::size_t n = t.columns.size() + (extra_column.empty() ? 0 : 1);
  for (std::size_t i = 1; i <= n; ++i) marks += (i > 1 ? ", $" : "$") + std::to_string(i);
  if (!extra_column.empty()) cols += ", " + extra_column;
  return "INSERT INTO " + std::string(t.name) + "(" + cols + ") VALUES(" + marks + ") ON CONFLICT DO NOTHING";
}

Result<void> run_in_tx(pg::Connection& c, const std::function<Result<void>()>& body) {
  if (auto b = c.exec("BEGIN"); !b) return fail(b.error().message);
  auto r = body();
  // The body's error is the one returned; the rollback's result is dropped so that it can't hide
  // the cause.
  if (!r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  if (auto e = c.exec("COMMIT"); !e) return fail(e.error().message);
  return ok();
}

// A content file read in pieces; each piece goes to `piece` and into the hash. The file's BLAKE3
// in hex and its size.
Result<std::pair<std::string, std::int64_t>> read_file(const fs::path& path,
                                                       const std::function<Result<void>(std::string_view)>& piece) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("missing file " + path.string());
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::string buf(kContentPieceBytes, '\0');
  std::int64_t size = 0;
  for (;;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    // A short last read also sets the stream's fail bit, which is normal at the end of a file.
    // Only the bad bit means a real read error, and gcount tells how many bytes arrived.
    if (in.bad()) return fail("cannot read " + path.string());
    // Reached by an empty file, or one whose size is a multiple of the buffer. No empty piece is
    // passed on, so an empty file gets no chunk rows.
    if (n == 0) break;
    blake3_hasher_update(&h, buf.data(), n);
    if (auto r = piece(std::string_view(buf.data(), n)); !r) return std::unexpected(r.error());
    size += static_cast<std::int64_t>(n);
    if (n < buf.size()) break;
  }
  std::uint8_t d[32];
  blake3_hasher_finalize(&h, d, sizeof d);
  return std::pair{encoding::hex_encode(d), size};
}

// Copies the rows of a table with content whose key the database does not have yet, each with its
// file's bytes as chunk rows, in transactions of a few rows (or one large file) each.
Result<std::size_t> copy_with_content(const db::Connection& src, pg::Connection& c, const Table& t,
                                      const fs::path& folder, int hash_col, int size_col) {
  // Neither table with content has a time filter, so the 0 passed as the time is not used.
  auto rows = read_source(src, t, 0);
  if (!rows) return fail(rows.error());
  auto have = read_target(c, t, 0);
  if (!have) return fail(have.error());
  const std::string insert = insert_sql(t, "content_id");
  std::size_t copied = 0;
  // Points into the rows map, which must stay alive and unchanged until the last batch is done.
  std::vector<const Row*> todo;
  for (const auto& [key, row] : *rows)
    if (!have->contains(key)) todo.push_back(&row);
  for (std::size_t at = 0; at < todo.size();) {
    std::int64_t batch_bytes = 0;
    std::size_t end = at;
    auto r = run_in_tx(c, [&]() -> Result<void> {
      // The first row is let in whatever its size, so a file above 4 MiB still gets its turn.
      // After that the batch closes at 64 rows or once it has reached 4 MiB: of files of 3, 3 and
      // 1 MiB, the first two go together and the third starts the next transaction.
      while (end < todo.size() && (end == at || (end - at < 64 && batch_bytes < 4 * 1024 * 1024))) {
        const Row& row = *todo[end];
        const std::string& user = *row[0];
        const std::string& name = *row[static_cast<std::size_t>(hash_col)];
        // The id is drawn first because the chunk rows need it before the row that refers to them
        // exists. A rollback doesn't give sequence values back, so ids may have gaps.
        auto id = c.query("SELECT nextval('content_ids')");
        if (!id) return fail(id.error().message);
        std::int64_t content_id = id->integer(0, 0);
        int n = 0;
        // Pieces are written as they are read, so a large file is not held in memory whole. They
        // are numbered from 0 without gaps, which verify_content relies on to find the end.
        auto file = read_file(folder / user / name, [&](std::string_view piece) -> Result<void> {
          auto w = c.query("INSERT INTO chunks(content_id, n, bytes) VALUES($1, $2, $3)",
                           {content_id, n++, pg::Param::bytes(piece)});
          if (!w) return fail(w.error().message);
          return ok();
        });
        if (!file) return fail(std::string(t.name) + " " + name + " of account " + user + ": " + file.error().message);
        // The hash is known only once the file has been read to its end, when its chunks are
        // already inserted; failing here rolls them back with the rest of the batch. Sizes are
        // compared as text because rows hold text, and a null size matches nothing.
        if (file->first != name || std::to_string(file->second) != row[static_cast<std::size_t>(size_col)].value_or(""))
          return fail("the file of " + std::string(t.name) + " " + name + " of account " + user +
                      " does not hash to its name or has the wrong size");
        pg::Params p = params_of(row);
        p.emplace_back(content_id);
        if (auto w = c.query(insert, p); !w) return fail(w.error().message);
        batch_bytes += file->second;
        ++end;
      }
      return ok();
    });
    // Earlier batches stay committed when one fails, so the next run finds their keys in the
    // database and goes on with the rest.
    if (!r) return fail(r.error());
    copied += end - at;
    at = end;
  }
  return copied;
}

// Every stored blob or object of the database read back whole, hashed against its name.
Result<std::size_t> verify_content(pg::Connection& c, const Table& t, const char* name_col, const char* size_col) {
  auto rows = c.query("SELECT user_id, " + std::string(name_col) + ", " + size_col + ", content_id FROM " + t.name);
  if (!rows) return fail(rows.error().message);
  for (int i = 0; i < rows->size(); ++i) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::int64_t size = 0;
    for (int n = 0;; ++n) {
      auto piece = c.query("SELECT bytes FROM chunks WHERE content_id = $1 AND n = $2", {rows->integer(i, 3), n}, true);
      if (!piece) return fail(piece.error().message);
      // The first number without a row ends the content. If chunk 2 of 0 to 3 were lost, the loop
      // would stop after 1 and the size and hash below would not match.
      if (piece->size() == 0) break;
      std::string b = piece->bytes(0, 0);
      blake3_hasher_update(&h, b.data(), b.size());
      size += static_cast<std::int64_t>(b.size());
    }
    std::uint8_t d[32];
    blake3_hasher_finalize(&h, d, sizeof d);
    if (encoding::hex_encode(d) != rows->text(i, 1) || size != rows->integer(i, 2))
      return fail("the database's " + std::string(t.name) + " " + rows->text(i, 1) + " of account " + rows->text(i, 0) +
                  " does not hash to its name or has the wrong size");
  }
  return static_cast<std::size_t>(rows->size());
}

// Compares the listed columns only. content_id exists just in the database and is not among them;
// verify_content covers what it points to.
Result<void> compare(const db::Connection& src, pg::Connection& c, const Table& t, std::int64_t now, std::ostream& out) {
  auto a = read_source(src, t, now);
  if (!a) return fail(a.error());
  auto b = read_target(c, t, now);
  if (!b) return fail(b.error());
  out << "  " << t.name << ": " << a->size() << " in the folder, " << b->size() << " in the database\n";
  // Map equality already covers keys and values. The loop below only finds out which kind of
  // difference to report.
  if (*a == *b) return ok();
  for (const auto& [key, row] : *a) {
    auto it = b->find(key);
    if (it == b->end()) return fail(std::string(t.name) + ": a row of the folder is missing from the database");
    if (it->second != row) return fail(std::string(t.name) + ": a row differs between the folder and the database");
  }
  // Each folder row was found with equal values, so the difference can only be extra rows in the
  // database.
  return fail(std::string(t.name) + ": the database holds rows that are not in the folder");
}

}  // namespace

Result<void> migrate_relay(const fs::path& from, const std::string& to_url, std::ostream& out) {
  const fs::path db_path = from / "relay.sqlite3";
  if (!fs::exists(db_path)) return fail("no relay database in " + from.string());
  auto src = db::Connection::open(db_path.string(), db::OpenMode::ReadOnly);
  if (!src) return fail("cannot open " + db_path.string() + ": " + src.error().message);
  // Lets a read wait up to five seconds for a lock held by another process before it fails.
  if (auto r = src->execute_batch("PRAGMA busy_timeout = 5000;"); !r) return fail(r.error());
  auto target = pg::parse_target(to_url);
  if (!target) return fail(target.error());
  auto c = pg::Connection::open(*target);
  if (!c) return fail("cannot reach the database " + target->description + ": " + c.error().message);
  // The schema must be in place before the first read_target, which selects from its tables.
  if (auto r = pg::migrate_schema(*c); !r) return r;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  // A database that serves other accounts is not this folder's copy.
  {
    auto ours = read_source(*src, kTables[0], now);
    if (!ours) return fail(ours.error());
    auto theirs = read_target(*c, kTables[0], now);
    if (!theirs) return fail(theirs.error());
    // The check goes one way: an empty or partly filled database passes, while a single unknown
    // account stops the run before any row is copied. Only ids are looked at here; differing
    // values in a users row are left for compare.
    for (const auto& [key, row] : *theirs)
      if (!ours->contains(key)) return fail("the database holds accounts that are not in " + from.string());
  }

  out << "copying " << from.string() << " into " << target->description << "\n";
  for (const auto& t : kTables) {
    auto rows = read_source(*src, t, now);
    if (!rows) return fail(rows.error());
    auto have = read_target(*c, t, now);
    if (!have) return fail(have.error());
    const std::string insert = insert_sql(t);
    std::size_t copied = 0;
    auto r = run_in_tx(*c, [&]() -> Result<void> {
      for (const auto& [key, row] : *rows) {
        // A row that is already there is not updated, even if its values differ; compare fails on
        // it later.
        if (have->contains(key)) continue;
        if (auto w = c->query(insert, params_of(row)); !w) return fail(std::string(t.name) + ": " + w.error().message);
        ++copied;
      }
      return ok();
    });
    if (!r) return r;
    if (copied) out << "  " << t.name << ": copied " << copied << " row(s)\n";
  }
  // 2 and 3 are the positions of blob_hash and blob_size in kEntries; for kObjects below,
  // object_key and size are at 1 and 2.
  auto entries = copy_with_content(*src, *c, kEntries, from / "blobs", 2, 3);
  if (!entries) return fail(entries.error());
  if (*entries) out << "  entries: copied " << *entries << " with their blobs\n";
  auto objects = copy_with_content(*src, *c, kObjects, from / "objects", 1, 2);
  if (!objects) return fail(objects.error());
  if (*objects) out << "  objects: copied " << *objects << " with their bytes\n";

  out << "verifying\n";
  // Both sides are read afresh, so a row added to the folder after its table was copied makes this
  // fail as missing. Running the copy again picks it up.
  for (const auto& t : kTables)
    if (auto r = compare(*src, *c, t, now, out); !r) return r;
  for (const Table* t : {&kEntries, &kObjects})
    if (auto r = compare(*src, *c, *t, now, out); !r) return r;
  // Content is checked last and for each row of the table, including those copied by earlier runs.
  auto blobs = verify_content(*c, kEntries, "blob_hash", "blob_size");
  if (!blobs) return fail(blobs.error());
  auto objs = verify_content(*c, kObjects, "object_key", "size");
  if (!objs) return fail(objs.error());
  out << "  " << *blobs << " blob(s) and " << *objs << " object(s) match their hashes\n";
  out << "done: the database holds everything the folder holds\n";
  return ok();
}

}  // namespace velbrin::relay
