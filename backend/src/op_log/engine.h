// OpLogEngine: the process's one op-log engine. It holds the hybrid logical clock behind its own
// mutex and records local operations (OpLogEngine::apply). The start-up code makes it with
// hlc::load and shares it (std::shared_ptr) with every command and background pass that records.
//
//   auto engine = hlc::load(conn);                          // once, after the database opened
//   auto applied = (*engine)->apply(guard.conn(), op_log::NewOp{"pin_op", pin_id, payload, 0});
//
// Lock order: the caller holds the database lock; the clock mutex is taken inside, never the
// other way round. The packed stamp `hlc_ts` is (physical_ms << 16) | (logical & 0xFFFF).
//
// The clock only moves forward. Two properties go beyond the plain tick:
//   - the logical counter never passes 0xFFFF: the tick after 65,535 in one millisecond moves
//     physical_ms on by one and restarts the counter, so packed stamps never repeat;
//   - observe(stamp) raises the clock to a stamp received from another device (unless it lies more
//     than 24 hours ahead of the wall clock), so this device's next stamp is newer than every
//     change it has seen even when its own wall clock runs behind.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::op_log {

struct HlcState {
  std::int64_t physical_ms = 0;
  std::uint32_t logical = 0;
  bool operator==(const HlcState&) const = default;
};

// An operation to record.
struct NewOp {
  std::string kind;
  std::optional<std::string> doc_id;  // absent for settings and the pin reordering
  nlohmann::json payload;             // as a rule an object; "hlc_ts" is set at recording
  std::int32_t stream_id = 0;         // 0 pins/trails/settings, 1 pages/tombstones/attachments, 2 Yjs
  // false: the caller raises the row's stamps itself, in the write of the row that follows in the
  // same transaction (a page row holds its document, and each UPDATE of it rewrites all of it).
  bool stamp_row = true;
};

// What recording answers: the operation's id and the clock pair that stamped it.
struct AppliedOp {
  std::string op_id;
  std::int64_t physical_ms = 0;
  std::uint32_t logical = 0;
};

class OpLogEngine {
 public:
  explicit OpLogEngine(HlcState initial) : state_(initial) {}
  OpLogEngine(const OpLogEngine&) = delete;
  OpLogEngine& operator=(const OpLogEngine&) = delete;

  // Records one local operation on the caller's (locked) connection: ticks the clock, writes the
  // op_log row in state 'local_only' with the payload's "hlc_ts" set to the stamp (keys sorted,
  // compact), and raises the last-applied stamps of the row it touches. Opens no transaction of
  // its own. The first failure is returned; see op_log::apply_silently for command callers.
  [[nodiscard]] Result<AppliedOp> apply(const db::Connection& conn, NewOp op);

 private:
  // apply's steps, for a connection that is already inside a transaction.
  Result<AppliedOp> apply_in_transaction(const db::Connection& conn, NewOp op);

 public:

  // One tick at wall-clock now_ms (see hlc::tick).
  [[nodiscard]] Result<HlcState> tick(const db::Connection& conn, std::int64_t now_ms);

  // Raises the clock to a received stamp when that stamp is newer than the clock and its physical
  // part is at most 24 hours ahead of now_ms; persisted like a tick. Answers whether it moved.
  [[nodiscard]] Result<bool> observe(const db::Connection& conn, std::int64_t stamp, std::int64_t now_ms);

  // Raises the clock in memory to `floor` when that pair is newer (physical part first, then the
  // whole counter); the next tick persists from there. Answers whether it moved. Used when the
  // live database file changes under the engine (an unlock after a launch that could not open it).
  bool raise_to(HlcState floor);

  // The pair last handed out (or loaded).
  HlcState state() const;

 private:
  Result<void> persist_locked(const db::Connection& conn, HlcState next);
  void check_not_poisoned_locked() const;

  mutable std::mutex mu_;
  HlcState state_;
  bool poisoned_ = false;
};

using SharedEngine = std::shared_ptr<OpLogEngine>;

}  // namespace velbrin::op_log
