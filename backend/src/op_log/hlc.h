// The hybrid logical clock's free functions: packing, loading at start-up and ticking.
//
//   auto engine = hlc::load(conn);               // at least the stored clock and every stamp in op_log
//   auto pair = hlc::tick(**engine, conn, time::now_ms());
//   std::int64_t stamp = hlc::pack(pair->physical_ms, pair->logical);
#pragma once

#include <cstdint>

#include "db/sqlite.h"
#include "error/error.h"
#include "op_log/engine.h"

namespace velbrin::hlc {

// Stamps whose physical part lies further ahead of the wall clock than this are never adopted.
inline constexpr std::int64_t kMaxAheadMs = 24LL * 60 * 60 * 1000;
// The counter's largest value before the physical part moves on.
inline constexpr std::uint32_t kMaxLogical = 0xFFFF;

// (physical_ms << 16) | (logical & 0xFFFF), computed without signed overflow.
constexpr std::int64_t pack(std::int64_t physical_ms, std::uint32_t logical) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(physical_ms) << 16) | (logical & 0xFFFFu));
}
constexpr std::int64_t pack(op_log::HlcState s) { return pack(s.physical_ms, s.logical); }
constexpr op_log::HlcState unpack(std::int64_t stamp) {
  return {static_cast<std::int64_t>(static_cast<std::uint64_t>(stamp) >> 16), static_cast<std::uint32_t>(stamp & 0xFFFF)};
}

// Reads "SELECT physical_ms, logical FROM hlc_state WHERE id = 1" (no row: (0, 0); a logical
// that does not fit 32 unsigned bits is an error), then raises that to the largest hlc_ts in
// op_log that is not more than 24 hours ahead of the wall clock, and returns a new engine.
[[nodiscard]] Result<op_log::SharedEngine> load(const db::Connection& conn);

// The clock a database file holds: its hlc_state pair raised to its largest op_log stamp, as load
// reads it.
[[nodiscard]] Result<op_log::HlcState> stored_clock(const db::Connection& conn);
// Raises a running engine to the stored clock of the connection's file (OpLogEngine::raise_to),
// for a file that became live after the engine was loaded; answers whether the clock moved.
[[nodiscard]] Result<bool> raise_to_stored(op_log::OpLogEngine& engine, const db::Connection& conn);

// Advances the clock for one new operation: (now_ms, 0) when now_ms (as unsigned) is past the
// stored physical_ms; otherwise the counter plus one, or (physical_ms + 1, 0) once the counter is
// at 0xFFFF. The pair is upserted into hlc_state before memory changes; a failed upsert returns
// the error and leaves the clock as it was.
[[nodiscard]] Result<op_log::HlcState> tick(op_log::OpLogEngine& engine, const db::Connection& conn, std::int64_t now_ms);

}  // namespace velbrin::hlc
