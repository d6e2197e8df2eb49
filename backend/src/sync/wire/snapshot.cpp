/*
 * Turns a device's shared database tables into a compressed JSON snapshot and back, and finds the
 * newest such entry on the relay. On the way out, rows are read generically into JSON, the record
 * is written as text and then gzipped. On the way in, the data is inflated under a size cap,
 * parsed, and checked for version and blob encoding before the caller gets it. Nothing here writes
 * to the database: single row values are converted for that by a separate function that mirrors
 * how capture encoded them.
 */
#include "sync/wire/snapshot.h"

#include <sqlite3.h>
#include <zlib.h>

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "encoding/base64.h"
#include "json/write.h"
#include "sync/primitives/hash.h"

namespace velbrin::sync::wire {

// Each name is put unquoted into a SELECT, so an entry must be a plain identifier of an existing
// table; a missing one fails the whole capture. Attachments are handled apart because only some of
// their rows and columns may travel.
const std::vector<std::string>& snapshot_tables() {
  static const std::vector<std::string> t = {"lineages", "pages", "settings", "shared_objects"};
  return t;
}

// The match is exact and anything not listed is shared, so a new setting that must stay on its
// device has to be added here.
bool is_device_local_setting(std::string_view key) {
  return key == "ui_scale" || key == "sync_revoked" || key == "global_shortcut" || key == "snapshot_last_seq" ||
         key == "encryption_enabled" || key == "sync_rotation_pending";
}

namespace {

Result<nlohmann::json> column_json(sqlite3_stmt* st, const db::Row& row, int i) {
  switch (row.storage_class(i)) {
    case db::StorageClass::Null:
      return nlohmann::json(nullptr);
    case db::StorageClass::Integer: {
      auto v = row.integer(i);
      if (!v) return fail(v.error());
      return nlohmann::json(*v);
    }
    case db::StorageClass::Real: {
      auto v = row.real(i);
      if (!v) return fail(v.error());
      // JSON has no infinity or NaN, so such a real travels as null and is applied as NULL.
      return std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
    }
    case db::StorageClass::Text: {
      // Read as stored: a text that is not valid UTF-8 travels with U+FFFD in place of each bad
      // sequence instead of failing the whole snapshot.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The byte count must be asked for after the text call, which may convert the value to UTF-8
      // and change its length. Using the count instead of a terminator also keeps embedded zero
      // bytes.
      const int n = sqlite3_column_bytes(st, i);
      return nlohmann::json(utf8_lossy(std::string_view(p ? p : "", p ? static_cast<std::size_t>(n) : 0)));
    }
    case db::StorageClass::Blob: {
      auto v = row.blob(i);
      if (!v) return fail(v.error());
      // The wrapper object keeps a blob distinct from a text column that happens to hold the same
      // base64 characters.
      return nlohmann::json{{"$b64", encoding::base64_encode(*v)}};
    }
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> row_json(sqlite3_stmt* st, const db::Row& r) {
  nlohmann::json row = nlohmann::json::object();
  for (int i = 0; i < r.column_count(); ++i) {
    auto v = column_json(st, r, i);
    if (!v) return fail(v.error());
    row[std::string(r.column_name(i))] = std::move(*v);
  }
  return row;
}

// Every row of a query, each as one JSON object.
Result<std::vector<nlohmann::json>> rows_json(const db::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  std::vector<nlohmann::json> out;
  for (;;) {
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) return out;
    // The row is copied into JSON before the next step, because SQLite's column pointers do not
    // outlive it.
    auto row = row_json(st->raw(), st->row());
    if (!row) return fail(row.error());
    out.push_back(std::move(*row));
  }
}

}  // namespace

// The sequence number is stored as given, not read from the database, so the caller must pass the
// log position that the tables reflect.
Result<Snapshot> capture_snapshot(const db::Connection& conn, std::int64_t user_seq, std::int64_t taken_at_ms) {
  Snapshot s;
  s.user_seq = user_seq;
  s.taken_at_ms = taken_at_ms;
  for (const auto& table : snapshot_tables()) {
    // Table names come from the fixed list above, never from input.
    auto rows = rows_json(conn, fmt::format("SELECT * FROM {}", table));
    if (!rows) return fail(rows.error());
    // Creates the entry even when no row follows, so an empty table appears as an empty list
    // instead of being absent.
    auto& out = s.tables[table];
    for (auto& r : *rows) {
      if (table == "settings" && r.contains("key") && r["key"].is_string() &&
          is_device_local_setting(r["key"].get<std::string>()))
        continue;
      out.push_back(std::move(r));
    }
  }
  // Looking the table up first keeps a database without attachments from failing the capture when
  // the SELECT is prepared.
  auto has_attachments = conn.query_row("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)",
                                        {kSnapshotAttachmentsTable}, [](const db::Row& r) { return r.boolean(0); });
  if (!has_attachments) return fail(has_attachments.error());
  if (*has_attachments) {
    auto rows = rows_json(
        conn, fmt::format("SELECT {} FROM {} WHERE sync = 1", kSnapshotAttachmentColumns, kSnapshotAttachmentsTable));
    if (!rows) return fail(rows.error());
    s.tables[std::string(kSnapshotAttachmentsTable)] = std::move(*rows);
  }
  return s;
}

std::string snapshot_json(const Snapshot& s) {
  nlohmann::json tables = nlohmann::json::object();
  for (const auto& [name, rows] : s.tables) tables[name] = rows;
  // The outer object is formatted by hand to fix its member order; a sorted dump would put tables
  // first and v last. With position 7, time 1000 and no tables the text is
  // {"v":1,"user_seq":7,"taken_at_ms":1000,"tables":{}}.
  return fmt::format(R"({{"v":{},"user_seq":{},"taken_at_ms":{},"tables":{}}})", s.v, s.user_seq, s.taken_at_ms,
                     json::dump_compact_sorted(tables));
}

Result<Snapshot> parse_snapshot(std::string_view text) {
  // Repeated members of the record are refused; inside a row the later value wins.
  std::vector<std::set<std::string>> keys_at;
  std::string repeated;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    // The throw leaves the parser and is caught below, so excessive nesting becomes an ordinary
    // failure.
    if (depth > 128) throw std::runtime_error("recursion limit exceeded");
    if (ev == nlohmann::json::parse_event_t::object_start && depth <= 1) keys_at.emplace_back();
    if (ev == nlohmann::json::parse_event_t::key && depth == 1 && !keys_at.empty()) {
      auto k = parsed.get<std::string>();
      if (!keys_at.back().insert(k).second && repeated.empty()) repeated = k;
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!repeated.empty()) return fail(fmt::format("duplicate field `{}`", repeated));
  if (doc.is_array()) {
    // All four elements are required here, unlike record_object, which lets trailing members be
    // absent.
    if (doc.size() != 4) return fail(fmt::format("invalid length {}, expected struct Snapshot with 4 elements", doc.size()));
    doc = nlohmann::json{{"v", doc[0]}, {"user_seq", doc[1]}, {"taken_at_ms", doc[2]}, {"tables", doc[3]}};
  }
  if (!doc.is_object()) return fail("invalid type, expected struct Snapshot");
  Snapshot s;
  for (const char* k : {"v", "user_seq", "taken_at_ms", "tables"})
    if (!doc.contains(k)) return fail(fmt::format("missing field `{}`", k));
  const auto& v = doc["v"];
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) return fail("invalid type, expected u32 (field `v`)");
  s.v = v.get<std::uint32_t>();
  for (const char* k : {"user_seq", "taken_at_ms"}) {
    const auto& n = doc[k];
    // Non-negative literals are parsed as unsigned, so 9223372036854775808 would pass the integer
    // test and then not fit; the second condition refuses it. Negative values are accepted.
    if (!n.is_number_integer() || (n.is_number_unsigned() && n.get<std::uint64_t>() > INT64_MAX))
      return fail(fmt::format("invalid type, expected i64 (field `{}`)", k));
    (std::string(k) == "user_seq" ? s.user_seq : s.taken_at_ms) = n.get<std::int64_t>();
  }
  const auto& t = doc["tables"];
  if (!t.is_object()) return fail("invalid type, expected a map (field `tables`)");
  for (const auto& [name, rows] : t.items()) {
    if (!rows.is_array()) return fail(fmt::format("invalid type, expected a sequence (table `{}`)", name));
    auto& out = s.tables[name];
    for (const auto& r : rows) {
      if (!r.is_object()) return fail(fmt::format("invalid type, expected a map (a row of `{}`)", name));
      out.push_back(r);
    }
  }
  return s;
}

Result<std::vector<std::uint8_t>> encode_snapshot(const Snapshot& s) {
  std::string text = snapshot_json(s);
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one; inflation uses
  // the same value.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("gzip init failed");
  // The buffer is sized for the worst case, so a single deflate call can finish the stream and any
  // result other than Z_STREAM_END counts as failure.
  std::vector<std::uint8_t> out(deflateBound(&z, text.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("gzip compression failed");
  return out;
}

namespace {

// Inflates the whole gzip input through a 32 KiB buffer, handing each piece to `sink`. Stops with
// "snapshot gunzip: ..." on a stream error, or once more than `limit` bytes have come out.
template <class Sink>
Result<std::size_t> gunzip(std::span<const std::uint8_t> gz, std::size_t limit, Sink&& sink) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("snapshot gunzip: init failed");
  z.next_in = const_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  std::uint8_t buf[32768];
  std::size_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Truncated or empty input ends here too: with no bytes left to read, inflate makes no
    // progress and returns Z_BUF_ERROR, so the loop cannot spin.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of data" : "corrupt data");
      inflateEnd(&z);
      return fail("snapshot gunzip: " + why);
    }
    const std::size_t n = sizeof buf - z.avail_out;
    total += n;
    // Checked before the sink runs, so the sink never receives bytes beyond the limit. A total
    // exactly equal to the limit is accepted.
    if (total > limit) {
      inflateEnd(&z);
      return fail(fmt::format("snapshot gunzip: inflated size exceeds {} bytes", limit));
    }
    sink(buf, n);
  }
  inflateEnd(&z);
  return total;
}

}  // namespace

Result<Snapshot> decode_snapshot(std::span<const std::uint8_t> gz) {
  // A first pass only counts, so a small input that inflates past the cap (a gzip bomb) is refused
  // without ever holding more than one buffer of it; the second pass keeps the text.
  auto size = gunzip(gz, kMaxSnapshotJsonBytes, [](const std::uint8_t*, std::size_t) {});
  if (!size) return fail(size.error());
  std::string text;
  // The counted size from the first pass lets the text be allocated once.
  text.reserve(*size);
  auto kept = gunzip(gz, kMaxSnapshotJsonBytes,
                     [&](const std::uint8_t* p, std::size_t n) { text.append(reinterpret_cast<const char*>(p), n); });
  if (!kept) return fail(kept.error());
  auto s = parse_snapshot(text);
  if (!s) return fail("snapshot json: " + s.error().message);
  if (s->v != kSnapshotVersion)
    return fail(fmt::format("snapshot version {} not understood (this app reads v{})", s->v, kSnapshotVersion));
  for (const auto& [table, rows] : s->tables) {
    for (const auto& row : rows) {
      for (const auto& [col, val] : row.items()) {
        // Must accept the same wrapper shape as snapshot_column_value, which would otherwise store
        // a blob with bad base64 as JSON text.
        if (val.is_object() && val.contains("$b64") && val["$b64"].is_string() &&
            !encoding::base64_decode_strict(val["$b64"].get<std::string>()))
          return fail(fmt::format("snapshot: invalid base64 in {}.{}", table, col));
      }
    }
  }
  return s;
}

db::Value snapshot_column_value(const nlohmann::json& v) {
  if (v.is_null()) return db::Null{};
  if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
  // Integers above the signed 64-bit maximum fall through to the next test and become reals,
  // losing precision, since SQLite integers are signed 64-bit.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
    return v.get<std::int64_t>();
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("$b64") && v["$b64"].is_string()) {
    auto bytes = encoding::base64_decode_strict(v["$b64"].get<std::string>());
    if (bytes) return db::Blob(std::move(*bytes));
  }
  // Remaining arrays and objects are stored as their JSON text.
  return json::dump_compact_sorted(v);
}

// The result depends on the key alone, so all snapshot entries made under one meta key carry the
// same id.
std::string snapshot_doc_id_ct(std::span<const std::uint8_t> meta_key) {
  return encoding::base64_encode(primitives::hmac_sha256(meta_key, primitives::as_bytes("snapshot")));
}

WireResult<std::optional<RemoteOp>> latest_snapshot_entry(std::string_view relay_url, const keys::DeviceKeys& device,
                                                          std::string_view user_id) {
  std::optional<RemoteOp> newest;
  std::int64_t since = 0;
  for (;;) {
    auto page = get_ops(relay_url, device, user_id, since, 500, kSnapshotStream);
    if (!page) return wire_fail(page.error());
    // Comparing sequence numbers means the pick does not depend on the order of entries within a
    // page.
    for (auto& op : page->ops)
      if (op.op_kind == kSnapshotKind && (!newest || op.user_seq > newest->user_seq)) newest = op;
    // An empty page ends the search even if more is announced, because it offers no sequence
    // number to continue from. Finding no snapshot is a success with an empty optional.
    if (!page->has_more || page->ops.empty()) return newest;
    since = page->ops.back().user_seq;
  }
}

}  // namespace velbrin::sync::wire
