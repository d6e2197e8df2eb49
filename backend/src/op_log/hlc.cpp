#include "op_log/hlc.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "time/time.h"

namespace velbrin {

namespace op_log {

namespace {

// Marks the clock poisoned when a unit of work unwinds through the clock's mutex.
struct PoisonOnUnwind {
  bool& flag;
  int at_start = std::uncaught_exceptions();
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > at_start) flag = true;
  }
};

}  // namespace

void OpLogEngine::check_not_poisoned_locked() const {
  if (poisoned_) {
    logging::logger("velbrin_lib::op_log")->error("hlc mutex poisoned");
    std::fputs("hlc mutex poisoned\n", stderr);
    std::abort();
  }
}

Result<void> OpLogEngine::persist_locked(const db::Connection& conn, HlcState next) {
  auto r = conn.execute(
      "INSERT INTO hlc_state(id, physical_ms, logical) VALUES (1, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET physical_ms = excluded.physical_ms, logical = excluded.logical",
      {next.physical_ms, static_cast<std::int64_t>(next.logical)});
  if (!r) return fail(r.error());
  state_ = next;
  return ok();
}

Result<HlcState> OpLogEngine::tick(const db::Connection& conn, std::int64_t now_ms) {
  std::lock_guard lk(mu_);
  check_not_poisoned_locked();
  PoisonOnUnwind guard{poisoned_};
  HlcState next;
  if (static_cast<std::uint64_t>(now_ms) > static_cast<std::uint64_t>(state_.physical_ms)) {
    next = {now_ms, 0};
  } else if (state_.logical >= hlc::kMaxLogical) {
    // The packed stamp carries 16 bits of counter: move to the next millisecond instead of
    // wrapping, so stamps stay strictly increasing.
    next = {state_.physical_ms + 1, 0};
  } else {
    next = {state_.physical_ms, state_.logical + 1};
  }
  if (auto p = persist_locked(conn, next); !p) return fail(p.error());
  return next;
}

Result<bool> OpLogEngine::observe(const db::Connection& conn, std::int64_t stamp, std::int64_t now_ms) {
  if (stamp <= 0) return false;
  const HlcState remote = hlc::unpack(stamp);
  const std::int64_t horizon =
      now_ms > std::numeric_limits<std::int64_t>::max() - hlc::kMaxAheadMs ? now_ms : now_ms + hlc::kMaxAheadMs;
  if (remote.physical_ms > horizon) return false;
  std::lock_guard lk(mu_);
  check_not_poisoned_locked();
  PoisonOnUnwind guard{poisoned_};
  if (hlc::pack(state_) >= stamp) return false;
  if (auto p = persist_locked(conn, remote); !p) return fail(p.error());
  return true;
}

bool OpLogEngine::raise_to(HlcState floor) {
  std::lock_guard lk(mu_);
  check_not_poisoned_locked();
  if (std::pair(floor.physical_ms, floor.logical) <= std::pair(state_.physical_ms, state_.logical)) return false;
  state_ = floor;
  return true;
}

HlcState OpLogEngine::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

}  // namespace op_log

namespace hlc {

Result<op_log::HlcState> stored_clock(const db::Connection& conn) {
  op_log::HlcState s;
  auto st = conn.prepare("SELECT physical_ms, logical FROM hlc_state WHERE id = 1");
  if (!st) return fail(st.error());
  auto has = st->step();
  if (!has) return fail(has.error());
  if (*has) {
    auto row = st->row();
    auto p = row.integer(0);
    if (!p) return fail(p.error());
    auto l = row.integer(1);
    if (!l) return fail(l.error());
    if (*l < 0 || *l > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      return fail(fmt::format("Integral value out of range at index 1: {}", *l));
    s = {*p, static_cast<std::uint32_t>(*l)};
  }
  // Never start below a stamp the log already holds (a restored or copied file, or operations
  // received from devices whose clocks run ahead), bounded like observe() so that one far-future
  // stamp cannot drag the clock along.
  const std::int64_t horizon = pack(time::now_ms() + kMaxAheadMs, kMaxLogical);
  //
  // No index starts with hlc_ts, and a plain MAX over the log would read all of it at every launch.
  // op_log_kind_hlc answers it instead: the kinds are walked one seek each (the few distinct
  // values of the index's first column), and each kind's greatest stamp under the horizon is one
  // more seek.
  auto max = conn.query_row(
      "WITH RECURSIVE kinds(k) AS ("
      " SELECT (SELECT MIN(op_kind) FROM op_log)"
      " UNION ALL SELECT (SELECT MIN(op_kind) FROM op_log WHERE op_kind > k) FROM kinds WHERE k IS NOT NULL) "
      "SELECT MAX((SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = k AND hlc_ts <= ?1)) FROM kinds WHERE k IS NOT NULL",
      {horizon}, [](const db::Row& row) { return row.opt_integer(0); });
  if (!max) return fail(max.error());
  if (*max && **max > pack(s)) s = unpack(**max);
  return s;
}

Result<op_log::SharedEngine> load(const db::Connection& conn) {
  auto s = stored_clock(conn);
  if (!s) return fail(s.error());
  return std::make_shared<op_log::OpLogEngine>(*s);
}

Result<bool> raise_to_stored(op_log::OpLogEngine& engine, const db::Connection& conn) {
  auto s = stored_clock(conn);
  if (!s) return fail(s.error());
  return engine.raise_to(*s);
}

Result<op_log::HlcState> tick(op_log::OpLogEngine& engine, const db::Connection& conn, std::int64_t now_ms) {
  return engine.tick(conn, now_ms);
}

}  // namespace hlc

}  // namespace velbrin
