/*
 * Walks lineages, pages, pins and settings in that order and emits one operation for each row
 * selected, a batch at a time. run_batch does one step: it reads the stored cursor, calls the
 * matching table function and stores the next cursor. The three row tables share row_step, which
 * selects through a recorded test, while settings are emitted in one go. run repeats steps until
 * an end condition, and BackfillThreads runs it on background threads. Because progress is in
 * op_log_meta and not in memory, a later run continues where an earlier one stopped.
 */
#include "op_log/backfill.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "op_log/emit.h"
#include "sync/config/setting_i64.h"

namespace velbrin::op_log::backfill {

namespace {

constexpr std::string_view kTarget = "velbrin_lib::op_log::backfill";

// Rows recorded by an operation count as done. After a re-arm (since-time S), only this device's
// own backfill operations made at or after S count.
#define VELBRIN_RECORDED_TEST                                                                      \
  "WHERE id NOT IN (SELECT doc_id FROM op_log WHERE doc_id IS NOT NULL "                           \
  "AND (?2 = 0 OR (state != 'received' AND created_at >= ?2 AND CAST(payload_blob AS TEXT) LIKE " \
  "'%\"op\":\"backfill%'))) "

// ?1 is the batch limit and ?2 the since-time, in all three statements. The test needs its doc_id
// IS NOT NULL: in SQL, NOT IN over a set holding a NULL is never true, so one such row would make
// the selection empty. There is no offset, as rows leave the selection once op_log holds their id.
constexpr const char* kLineagesSql = "SELECT id, name, mode, parent_id FROM lineages " VELBRIN_RECORDED_TEST "LIMIT ?1";
constexpr const char* kPagesSql =
    "SELECT id, date, page_number, content_json, what_matters_now, lineage_id, what_shifted FROM pages "
    VELBRIN_RECORDED_TEST "LIMIT ?1";
constexpr const char* kPinsSql =
    "SELECT id, lineage_id, source_page_id, object_type, title, content, status, auto_insert, position "
    "FROM shared_objects " VELBRIN_RECORDED_TEST "LIMIT ?1";

#undef VELBRIN_RECORDED_TEST

// Keeps three outcomes apart: a value, an empty optional when the key has no row, and an error for
// any other failure. Callers use the empty optional to apply their defaults.
Result<std::optional<std::string>> read_meta(const db::Connection& conn, std::string_view key) {
  auto v = conn.query_row("SELECT value FROM op_log_meta WHERE key = ?", {key}, [](const db::Row& r) { return r.text(0); });
  if (v) return std::optional<std::string>(std::move(*v));
  if (v.error().message == db::kNoRows) return std::optional<std::string>{};
  return fail(v.error());
}

Result<void> write_meta(const db::Connection& conn, std::string_view key, std::string_view value) {
  auto r = conn.execute("INSERT OR REPLACE INTO op_log_meta (key, value) VALUES (?, ?)", {key, value});
  if (!r) return fail(r.error());
  return ok();
}

// An absent column becomes an explicit JSON null, so its key stays in the payload.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

struct Emission {
  std::string id;
  nlohmann::json fields;
};

// Selects a batch (all rows read before anything is emitted), then emits each row in order.
template <typename ReadRow, typename Emit>
Result<std::int64_t> row_step(const db::Connection& conn, const char* sql, std::int64_t limit, std::int64_t* recorded,
                              ReadRow read_row, Emit emit) {
  auto since = read_since(conn);
  if (!since) return fail(since.error());
  // The order of this list matters: limit binds to ?1 and the since-time to ?2.
  auto rows = conn.query_map(sql, {limit, *since}, read_row);
  if (!rows) return fail(rows.error());
  std::int64_t done = 0;
  for (auto& e : *rows)
    if (emit(e.id, std::move(e.fields))) ++done;
  // A row whose emission fails is left out of this count but not out of the returned one: 100 rows
  // selected with 97 emitted returns 100 and adds 97. run needs both numbers to notice batches
  // that make no progress.
  if (recorded) *recorded += done;
  return static_cast<std::int64_t>(rows->size());
}

// var holds the Result itself, so later uses write *var. The return leaves the enclosing row
// lambda, not the table function. It expands to two statements, so it can't be the body of an
// unbraced if.
#define VELBRIN_COL(var, expr)            \
  auto var = (expr);                      \
  if (!var) return fail(var.error())

}  // namespace

Result<std::int64_t> read_since(const db::Connection& conn) {
  auto v = read_meta(conn, "backfill_since");
  if (!v) return fail(v.error());
  // With 0 the recorded test accepts any op_log row with the id; the same happens for a value that
  // doesn't parse. Only a failed read is an error.
  if (!*v) return 0;
  return sync::config::parse_decimal_i64(**v).value_or(0);
}

Result<std::int64_t> backfill_lineages(const db::Connection& conn, OpLogEngine& engine, std::int64_t limit,
                                       std::int64_t* recorded) {
  return row_step(
      conn, kLineagesSql, limit, recorded,
      [](const db::Row& r) -> Result<Emission> {
        VELBRIN_COL(id, r.text(0));
        VELBRIN_COL(name, r.text(1));
        VELBRIN_COL(mode, r.opt_text(2));
        VELBRIN_COL(parent, r.opt_text(3));
        return Emission{*id, {{"name", *name}, {"mode", opt(*mode)}, {"parent_id", opt(*parent)}}};
      },
      [&](const std::string& id, nlohmann::json fields) {
        return emit_lineage_op(engine, conn, id, "backfill_create_lineage", std::move(fields));
      });
}

Result<std::int64_t> backfill_pages(const db::Connection& conn, OpLogEngine& engine, std::int64_t limit,
                                    std::int64_t* recorded) {
  return row_step(
      conn, kPagesSql, limit, recorded,
      [](const db::Row& r) -> Result<Emission> {
        // The indexes follow the column order in kPagesSql, so a change to that list must be made
        // here too.
        VELBRIN_COL(id, r.text(0));
        VELBRIN_COL(date, r.text(1));
        VELBRIN_COL(number, r.integer(2));
        VELBRIN_COL(content, r.opt_text(3));
        VELBRIN_COL(focus, r.opt_text(4));
        VELBRIN_COL(lineage, r.opt_text(5));
        VELBRIN_COL(shifted, r.opt_text(6));
        return Emission{*id,
                        {{"date", *date},
                         {"page_number", *number},
                         {"content_json", opt(*content)},
                         {"what_matters_now", opt(*focus)},
                         {"lineage_id", opt(*lineage)},
                         {"what_shifted", opt(*shifted)}}};
      },
      [&](const std::string& id, nlohmann::json fields) {
        return emit_page_blob(engine, conn, id, "backfill_page_initial_state", std::move(fields));
      });
}

Result<std::int64_t> backfill_pins(const db::Connection& conn, OpLogEngine& engine, std::int64_t limit,
                                   std::int64_t* recorded) {
  return row_step(
      conn, kPinsSql, limit, recorded,
      [](const db::Row& r) -> Result<Emission> {
        // These indexes follow the column order in kPinsSql.
        VELBRIN_COL(id, r.text(0));
        VELBRIN_COL(lineage, r.opt_text(1));
        VELBRIN_COL(source, r.opt_text(2));
        VELBRIN_COL(type, r.text(3));
        VELBRIN_COL(title, r.opt_text(4));
        VELBRIN_COL(content, r.text(5));
        VELBRIN_COL(status, r.text(6));
        VELBRIN_COL(auto_insert, r.boolean(7));
        VELBRIN_COL(position, r.integer(8));
        return Emission{*id,
                        {{"lineage_id", opt(*lineage)},
                         {"source_page_id", opt(*source)},
                         {"object_type", *type},
                         {"title", opt(*title)},
                         {"content", *content},
                         {"status", *status},
                         {"auto_insert", *auto_insert},
                         {"position", *position}}};
      },
      [&](const std::string& id, nlohmann::json fields) {
        return emit_pin_op(engine, conn, id, "backfill_create_pin", std::move(fields));
      });
}

// There is no recorded test here, so each call emits every shared setting again. Only the cursor
// moving on to "done" keeps run_batch from repeating it.
Result<std::int64_t> backfill_settings(const db::Connection& conn, OpLogEngine& engine, std::int64_t* recorded) {
  auto rows = conn.query_map("SELECT key, value FROM settings", {}, [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
    VELBRIN_COL(k, r.text(0));
    VELBRIN_COL(v, r.text(1));
    return std::pair{std::move(*k), std::move(*v)};
  });
  if (!rows) return fail(rows.error());
  std::int64_t shared = 0, done = 0;
  for (auto& [key, value] : *rows) {
    if (is_device_local_setting(key)) continue;
    ++shared;
    if (emit_setting_op(engine, conn, key, value)) ++done;
  }
  if (recorded) *recorded += done;
  return shared;
}

Result<StepResult> run_batch(db::DbHandle& db, OpLogEngine& engine, std::int64_t limit) {
  // The guard lives until the function returns, so reading the cursor, emitting and storing the
  // next cursor can't interleave with another thread's step.
  auto guard = db.lock();
  if (!guard) return fail(guard.error());
  const db::Connection& conn = guard->conn();

  auto flag = read_meta(conn, "backfill_complete");
  if (!flag) return fail(flag.error());
  if (*flag && **flag == "true") return StepResult{0, true, 0};

  auto cursor_row = read_meta(conn, "backfill_cursor");
  if (!cursor_row) return fail(cursor_row.error());
  const std::string cursor = cursor_row->value_or("lineages");

  StepResult out;
  Result<std::int64_t> n = 0;
  std::string next;
  if (cursor == "lineages") {
    n = backfill_lineages(conn, engine, limit, &out.recorded);
    // A full batch may have more rows behind it, so the cursor stays; a shorter one moves it on.
    // With limit 100, 37 rows lead to "pages", while exactly 100 cost one more selection. The
    // value chosen when n has failed is never stored.
    next = n && *n >= limit ? "lineages" : "pages";
  } else if (cursor == "pages") {
    n = backfill_pages(conn, engine, limit, &out.recorded);
    next = n && *n >= limit ? "pages" : "pins";
  } else if (cursor == "pins") {
    n = backfill_pins(conn, engine, limit, &out.recorded);
    next = n && *n >= limit ? "pins" : "settings";
  } else if (cursor == "settings") {
    n = backfill_settings(conn, engine, &out.recorded);
    next = "done";
  } else {
    // Reached with "done", and with any cursor text not listed above. After a settings step that
    // handled 5 settings, for instance, the next call ends here and sets the flag.
    if (auto w = write_meta(conn, "backfill_complete", "true"); !w) return fail(w.error());
    return StepResult{0, true, 0};
  }
  // This check must precede the cursor write, so that a failed table step is tried again from the
  // same cursor.
  if (!n) return fail(n.error());
  if (auto w = write_meta(conn, "backfill_cursor", next); !w) return fail(w.error());
  // With no shared settings there is nothing left to do, so the flag is set in this step without
  // waiting for another call.
  if (next == "done" && *n == 0) {
    if (auto w = write_meta(conn, "backfill_complete", "true"); !w) return fail(w.error());
    return StepResult{0, true, out.recorded};
  }
  out.handled = *n;
  return out;
}

RunEnd run(db::DbHandle& db, OpLogEngine& engine, std::chrono::milliseconds pause, std::stop_token stop) {
  auto log = logging::logger(kTarget);
  int fruitless = 0;
  for (;;) {
    // A stop request is seen only here, so it can wait for the current step and the pause that
    // follows.
    if (stop.stop_requested()) return RunEnd::Stopped;
    auto step = run_batch(db, engine, kBatchRows);
    if (!step) {
      log->warn("op_log backfill batch failed (silent): {}", step.error().message);
      // The flag is not set on this path, so a later run can resume from the stored cursor.
      return RunEnd::Failed;
    }
    if (step->complete) {
      log->info("op_log backfill complete");
      return RunEnd::Complete;
    }
    // Only a full batch keeps the cursor where it is; one that recorded nothing would be picked
    // again at once, forever. Give the run up after a few and let the next start retry.
    if (step->handled >= kBatchRows && step->recorded == 0) {
      // The count is raised before the test, so with a maximum of 3 the third such batch in a row
      // ends the run.
      if (++fruitless >= kMaxFruitlessBatches) {
        log->warn("op_log backfill gave up: {} consecutive batches of {} rows recorded nothing", fruitless, kBatchRows);
        return RunEnd::GaveUp;
      }
    } else {
      // A short batch, or one that recorded at least one operation, starts the count again.
      fruitless = 0;
    }
    std::this_thread::sleep_for(pause);
  }
}

struct BackfillThreads::Running {
  // Written by the worker and read by start() on another thread, hence atomic.
  std::atomic<bool> ended{false};
  std::jthread thread;  // last: stopped and joined before the flag goes
};

BackfillThreads::BackfillThreads() { (void)logging::logger(kTarget); }  // the logger outlives the threads

BackfillThreads::~BackfillThreads() {
  // Joining while holding mu_ can't deadlock, because the worker never takes this mutex.
  std::lock_guard lk(mu_);
  running_.clear();  // each jthread asks its thread to stop and joins it
}

void BackfillThreads::start(std::shared_ptr<db::DbHandle> db, SharedEngine engine) {
  std::lock_guard lk(mu_);
  // Erasing an ended slot joins its thread, which has already left run(), so the wait is short.
  // Threads still running are kept.
  std::erase_if(running_, [](const std::unique_ptr<Running>& r) { return r->ended.load(); });
  auto slot = std::make_unique<Running>();
  try {
    // The lambda owns both shared pointers, keeping the database and engine alive while run() uses
    // them. The address of ended stays valid when slot moves into running_, since only the
    // unique_ptr moves, not the Running it points to. std::jthread supplies the stop token.
    slot->thread = std::jthread([db = std::move(db), engine = std::move(engine), ended = &slot->ended](std::stop_token stop) {
      run(*db, *engine, kPause, stop);
      ended->store(true);
    });
  } catch (const std::system_error&) {
    logging::logger(kTarget)->error("failed to spawn thread");
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  running_.push_back(std::move(slot));
}

void spawn_backfill_thread(std::shared_ptr<db::DbHandle> db, SharedEngine engine) {
  // Built on the first call and destroyed at normal program exit, which stops and joins the
  // remaining threads.
  static BackfillThreads threads;
  threads.start(std::move(db), std::move(engine));
}

}  // namespace velbrin::op_log::backfill
