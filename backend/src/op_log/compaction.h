// Compaction of acknowledged saves: once a content save is on the relay (state 'committed' or
// 'received') and a newer acknowledged save of the same field exists, its document is of no use
// to anyone on this device. Its row stays (id, kind, entity, stamps, state, sequence number), marked
// compacted = 1, with its ciphertext dropped and its payload cut to "op" and, for a trail save,
// "fields"."lineage_id"; the entity's id stays in doc_id, or in the payload ("page_id", "pin_id")
// for a received row, which has no doc_id, and the stamp in hlc_ts. No lookup of the merge has a
// compacted save for its answer (the newest save of each field keeps its document), so the page
// index leaves compacted rows out and the page lookups say "compacted = 0".
//
//   auto n = op_log::compaction::run(handle, {}, {}, compaction::Scope::with_sweep);   // at launch
//   auto m = op_log::compaction::run(handle, {}, [&] { return stop.load(); });         // after a sync
//
// The content saves: page_blob save_page_content, save_trail_content (per trail),
// update_what_matters_now, update_what_shifted; pin_op update_pin_content (a save goes only when a
// newer one carries every field it carried). Never compacted: the newest acknowledged save of a
// field (nor a save that ties with it), an unsent row, a row whose merge failed, tombstones,
// creations, living-document updates (a deletion's rebuild reads them all) and every other kind.
//
// Every acknowledged row of any kind also loses its sealed copy (the bytes the upload pass sent or
// the pull fetched), compacted or not, last in each chunk: nothing sends an acknowledged row as it
// is again, since a forced re-upload and a change of relay or account clear it and seal the
// payload anew. Unsent rows, sealed or not, keep theirs.
//
// Two cursors in op_log_meta say what is left: "compaction_sweep" walks every page and pin once
// (after the upgrade that brought compaction; "done" after that), "compaction_seq" the relay
// sequence numbers acknowledged since the last run. Each chunk is one transaction in one hold of
// the database lock, ended once its work reaches the budget; the lock is released between chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "db/handle.h"
#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::op_log::compaction {

inline constexpr std::string_view kSweepKey = "compaction_sweep";
inline constexpr std::string_view kSeqKey = "compaction_seq";

struct Limits {
  // Work per hold of the lock, checked after each entity (the commit comes on top).
  std::chrono::milliseconds budget{40};
  // Also ends the hold, after the entity in hand, when it answers true; run() asks whether
  // anyone else waits for the lock, so the page's commands do not queue behind a chunk.
  std::function<bool()> yield = {};
};

enum class Scope {
  acknowledged_since,  // only the fields of rows acknowledged since the last run
  with_sweep,          // and the walk over every entity, until it is done once
};

struct ChunkResult {
  std::int64_t compacted = 0;
  std::int64_t unsealed = 0;  // acknowledged rows whose sealed copy was dropped
  bool more = false;  // work remains for another chunk
};

// One chunk on the caller's locked connection, in a transaction of its own.
[[nodiscard]] Result<ChunkResult> run_chunk(const db::Connection& conn, const Limits& limits, Scope scope);

// Chunks until nothing is left or stop answers true (checked between chunks); answers the rows
// compacted. Takes and releases the lock once per chunk.
[[nodiscard]] Result<std::int64_t> run(db::DbHandle& db, const Limits& limits = {},
                                       const std::function<bool()>& stop = {},
                                       Scope scope = Scope::acknowledged_since);

// Everything in one go on the caller's connection (tests, tools): chunks until none is left.
[[nodiscard]] Result<std::int64_t> compact_all(const db::Connection& conn);

}  // namespace velbrin::op_log::compaction
