// Merging operations received from other devices into the tables.
//
//   auto r = sync::merge::apply_remote_op(conn, "page_blob", payload_bytes);
//   if (!r) write_merge_error(r.error().display());                       // "merge db error: ..."
//   else if (*r == sync::merge::MergeOutcome::Malformed) hold_for_retry();
//
// The payload is the JSON object the emitters wrote; its "hlc_ts" is the operation's clock stamp.
// Newest writer wins: per row for pins, trails and settings, per field for pages; creations are
// idempotent and refused by a newer tombstone of their id. Each call runs inside one SAVEPOINT
// (the caller may already hold a transaction), which is rolled back when the merge ends in a
// MergeError, so an operation is either applied whole or not at all. The merge keeps no state
// between calls other than the prepared statements cached on the connection itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::sync::merge {

// What the caller does with the operation: 3 is held and replayed, every other value is done.
enum class MergeOutcome : std::uint8_t {
  Applied = 0,
  UnknownKind = 1,
  UnknownSubOp = 2,
  Malformed = 3,
  Skipped = 4,
};

// A database failure that stopped the merge (or "db path has no parent", "blob write: {}").
struct MergeError {
  std::string message;
  // The form written into op_log.merge_error: "merge db error: {}".
  [[nodiscard]] std::string display() const;
  bool operator==(const MergeError&) const = default;
};

using MergeResult = std::expected<MergeOutcome, MergeError>;

// The connection is held by the caller for the whole call.
[[nodiscard]] MergeResult apply_remote_op(db::Connection& conn, std::string_view op_kind,
                                          std::span<const std::uint8_t> payload);

}  // namespace velbrin::sync::merge
