/*
 * Deletes blob files that nothing needs and lifts the swept mark from rows that are named again. A
 * sweep gathers hashes from the JSON of pages and shared objects, adds the hashes of recent rows,
 * then walks the blob folder and removes each file that neither that set nor its own age protects.
 * Re-arming uses the same gathered hashes but touches rows only. Both entry points take the
 * database lock once and pass the connection down, so the helpers must not lock again.
 */
#include "attachments/records/gc.h"

#include <chrono>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachments/blob_hashes.h"
#include "attachments/blob_store.h"
#include "encoding/hex.h"
#include "logging/log.h"
#include "time/time.h"

namespace velbrin::attachments {

namespace {

namespace fs = std::filesystem;

auto log() { return logging::logger("velbrin_lib::attachments::backfill"); }

// Runs a query whose first column is JSON text and adds the hashes found in each document to
// `out`. Parsing is told not to throw, so a text that is not JSON comes back discarded and adds
// nothing, while a database error ends the scan.
Result<void> scan(const db::Connection& conn, std::string_view sql, std::set<std::string>& out) {
  auto texts = conn.query_map(sql, {}, [](const db::Row& r) { return r.text(0); });
  if (!texts) return fail(texts.error());
  for (const auto& t : *texts) {
    auto doc = nlohmann::json::parse(t, nullptr, false);
    if (doc.is_discarded()) continue;
    collect_blob_hashes(doc, out);
  }
  return ok();
}

struct BlobFile {
  std::string hash;
  bool recent = false;  // written within the grace period
};

// The blob files of the store with their age, by the store's own layout; stray names are logged.
Result<std::vector<BlobFile>> list_blobs(const fs::path& root) {
  std::vector<BlobFile> out;
  const fs::path blobs = root / "blobs";
  std::error_code ec;
  // Without a blobs folder there is nothing to sweep, so the answer is an empty list and not an
  // error. The link itself is examined here and below, never its target.
  if (!fs::exists(fs::symlink_status(blobs, ec))) return out;
  const auto now = fs::file_time_type::clock::now();
  const auto grace = std::chrono::seconds(kSweepGraceSeconds);
  fs::directory_iterator shards(blobs, ec);
  if (ec) return fail(ec.message());
  for (const auto& shard : shards) {
    const auto st = shard.symlink_status(ec);
    if (ec) return fail(ec.message());
    if (!fs::is_directory(st)) continue;
    const std::string shard_name = shard.path().filename().string();
    fs::directory_iterator files(shard.path(), ec);
    if (ec) return fail(ec.message());
    for (const auto& file : files) {
      const std::string name = file.path().filename().string();
      // Names ending in .part are passed over without the warning that other strays get.
      if (name.size() >= 5 && name.ends_with(".part")) continue;
      // The shard folder must be named by the first two digits of the hash: a hash starting "ab12"
      // belongs in "ab" and counts as a stray in "cd".
      if (!encoding::is_lower_hex64(name) || name.compare(0, 2, shard_name) != 0) {
        log()->warn("attachment gc: left a stray file in the blob store alone: {}", file.path().string());
        continue;
      }
      const auto fst = file.symlink_status(ec);
      if (ec) return fail(ec.message());
      if (!fs::is_regular_file(fst)) {
        log()->warn("attachment gc: left a stray file in the blob store alone: {}", file.path().string());
        continue;
      }
      const auto written = file.last_write_time(ec);
      if (ec) return fail(ec.message());
      // With a grace of 3600 seconds, a file written 3599 seconds ago is recent and one written
      // 7200 seconds ago is not.
      out.push_back(BlobFile{name, written > now - grace});
    }
  }
  return out;
}

}  // namespace

Result<std::set<std::string>> collect_referenced_blob_hashes(const db::Connection& conn) {
  std::set<std::string> out;
  if (auto r = scan(conn, "SELECT content_json FROM pages WHERE content_json IS NOT NULL", out); !r) {
    return fail(r.error());
  }
  if (auto r = scan(conn, "SELECT content FROM shared_objects WHERE content IS NOT NULL", out); !r) {
    return fail(r.error());
  }
  return out;
}

// EXISTS yields one row holding 0 or 1 even when the table is empty, so an empty table answers
// false.
Result<bool> any_swept(const db::Connection& conn) {
  return conn.query_row("SELECT EXISTS(SELECT 1 FROM attachments WHERE gc_swept = 1)", {},
                        [](const db::Row& r) -> Result<bool> {
                          auto v = r.integer(0);
                          if (!v) return fail(v.error());
                          return *v != 0;
                        });
}

Result<std::int64_t> rearm_hashes(const db::Connection& conn, const std::set<std::string>& hashes) {
  std::int64_t count = 0;
  for (const auto& h : hashes) {
    // The gc_swept condition keeps unmarked rows out of the count: two hashes of which one is
    // swept answer 1.
    auto n = conn.execute("UPDATE attachments SET gc_swept = 0 WHERE blob_hash = ?1 AND gc_swept = 1", {h});
    if (!n) return fail(n.error());
    count += *n;
  }
  return count;
}

Result<std::int64_t> gc_sweep(db::DbHandle& db, const fs::path& blob_root) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  const db::Connection& conn = g->conn();
  auto referenced = collect_referenced_blob_hashes(conn);
  if (!referenced) return fail(referenced.error());
  std::set<std::string> keep = *referenced;
  const std::string since =
      time::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() - std::chrono::seconds(kSweepGraceSeconds)));
  // The comparison is on text, so it follows time only while created_at and `since` share one RFC
  // 3339 form and offset.
  auto recent = conn.query_map("SELECT blob_hash FROM attachments WHERE created_at >= ?1", {since},
                               [](const db::Row& r) { return r.text(0); });
  if (!recent) return fail(recent.error());
  keep.insert(recent->begin(), recent->end());
  // Only hashes named by documents are re-armed. Passing `keep` instead would also lift the mark
  // from rows that are merely recent.
  if (auto r = rearm_hashes(conn, *referenced); !r) return fail(r.error());

  auto files = list_blobs(blob_root);
  if (!files) return fail(files.error());
  std::int64_t count = 0;
  for (const auto& f : *files) {
    if (f.recent || keep.contains(f.hash)) continue;
    if (auto r = remove_blob(blob_root, f.hash); !r) return fail(r.error());
    // A file without a row matches nothing here, which is no error, and is still counted below.
    if (auto u = conn.execute("UPDATE attachments SET has_local = 0, gc_swept = 1 WHERE blob_hash = ?1", {f.hash}); !u) {
      return fail(u.error());
    }
    ++count;
  }
  return count;
}

// The cheap check for swept rows comes first because gathering references parses every stored
// document. has_local stays 0, since lifting the mark brings no bytes back.
Result<std::int64_t> rearm_swept_referenced(db::DbHandle& db) {
  auto g = db.lock();
  if (!g) return fail(g.error());
  auto any = any_swept(g->conn());
  if (!any) return fail(any.error());
  if (!*any) return 0;
  auto referenced = collect_referenced_blob_hashes(g->conn());
  if (!referenced) return fail(referenced.error());
  return rearm_hashes(g->conn(), *referenced);
}

}  // namespace velbrin::attachments
