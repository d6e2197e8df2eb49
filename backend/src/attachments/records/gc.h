// Garbage collection of local blob files: every blob that no page document and no pin names any
// more is deleted and its row marked swept (has_local 0, gc_swept 1), except the blobs of rows
// created in the last hour and blob files written in the last hour (a fetch that has not yet
// marked its row, a file restored by hand). The sweep holds the database lock for its whole run.
//
//   auto swept = attachments::gc_sweep(db, data_dir);          // files deleted
//   auto rearmed = attachments::rearm_swept_referenced(db);    // swept rows referenced again
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "db/handle.h"
#include "error/error.h"

namespace velbrin::attachments {

// How long a new attachment, and a freshly written blob file, is safe from a sweep.
inline constexpr std::int64_t kSweepGraceSeconds = 3'600;

// The blob hashes named by page documents and pin contents; the caller holds the lock.
[[nodiscard]] Result<std::set<std::string>> collect_referenced_blob_hashes(const db::Connection& conn);

// Whether any row is swept; the caller holds the lock.
[[nodiscard]] Result<bool> any_swept(const db::Connection& conn);

// Clears gc_swept of every swept row in `hashes`; answers how many changed. Lock held by caller.
[[nodiscard]] Result<std::int64_t> rearm_hashes(const db::Connection& conn, const std::set<std::string>& hashes);

// A file in the blob folder whose name is not a 64-digit lower-case hash in its own shard folder is
// left alone and logged, never a reason to fail the sweep.
[[nodiscard]] Result<std::int64_t> gc_sweep(db::DbHandle& db, const std::filesystem::path& blob_root);

// Re-arms swept rows that a document or pin names again; no scan when nothing is swept.
[[nodiscard]] Result<std::int64_t> rearm_swept_referenced(db::DbHandle& db);

}  // namespace velbrin::attachments
