/*
 * Checks the sync settings helpers against an in-memory database with the schema in place: the
 * epoch row, decimal parsing, the due time after a nudge, and how the worker slot and handle
 * behave on failure and destruction.
 */
#include <gtest/gtest.h>

#include "db/open.h"
#include "sync/config/current_epoch.h"
#include "sync/config/setting_i64.h"
#include "sync/config/worker_slot.h"
#include "time/time.h"

namespace velbrin::sync::config {
namespace {

db::Connection schema() {
  auto c = db::open_in_memory_with_schema();
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

TEST(CurrentEpoch, CreatesTheRowThenReads) {
  auto conn = schema();
  EXPECT_EQ(*current_epoch(conn), 0);
  EXPECT_EQ(*conn.query_row("SELECT COUNT(*) FROM sync_state", {}, [](const db::Row& r) { return r.integer(0); }), 1);
  ASSERT_TRUE(conn.execute("UPDATE sync_state SET current_epoch = 3"));
  EXPECT_EQ(*current_epoch(conn), 3);
  // Without the table the statements fail, which shows that an error comes back rather than an
  // epoch of 0.
  ASSERT_TRUE(conn.execute("DROP TABLE sync_state"));
  EXPECT_FALSE(current_epoch(conn));
}

TEST(ParseDecimalI64, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {{"2000", 2000}, {"-5", -5}, {"+7", 7}, {"0", 0}, {"", {}}, {"+", {}}, {"-", {}}, {" 1", {}},
               {"1 ", {}}, {"1e3", {}}, {"+-1", {}}, {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", {}}, {"-9223372036854775808", INT64_MIN}, {"abc", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_i64(c.text), c.want) << c.text;
}

TEST(NudgeSyncWorker, DueTimeFromDebounceSetting) {
  auto conn = schema();
  WorkerSlot slot;
  nudge_sync_worker(slot, conn);  // empty slot: nothing happens, nothing fails

  SyncWorkerHandle h;
  // Shares the handle's atomic, so the test can still read the due time after the handle has moved
  // into the slot.
  auto due = h.due_at_ms;
  {
    auto g = slot.lock();
    ASSERT_TRUE(g);
    g->exchange(std::move(h));
  }

  struct Case {
    std::optional<const char*> value;
    std::int64_t delay;
  } cases[] = {{std::nullopt, 2000}, {"500", 500}, {"0", 0}, {"-5", 0}, {"soon", 2000}, {"1", 1}};
  // The nudge reads the clock between the two readings taken here, so the due time must lie in
  // that window moved by the delay. An unset value or one that is no number, such as "soon", gives
  // 2000, and "-5" counts as 0.
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.execute("DELETE FROM settings WHERE key = 'sync_save_debounce_ms'"));
    if (c.value) {
      ASSERT_TRUE(conn.execute("INSERT INTO settings (key, value) VALUES ('sync_save_debounce_ms', ?)", {*c.value}));
    }
    const auto before = time::now_ms();
    nudge_sync_worker(slot, conn);
    const auto after = time::now_ms();
    EXPECT_GE(due->load(), before + c.delay) << (c.value ? *c.value : "unset");
    EXPECT_LE(due->load(), after + c.delay);
  }
}

TEST(WorkerSlot, ThrowingHolderPoisonsAndNudgeStaysSilent) {
  auto conn = schema();
  WorkerSlot slot;
  auto due = std::make_shared<std::atomic<std::int64_t>>(0);
  {
    SyncWorkerHandle h;
    h.due_at_ms = due;
    auto g = slot.lock();
    g->exchange(std::move(h));
  }
  try {
    // The guard is destroyed while the exception unwinds, and that marks the slot as poisoned.
    auto g = slot.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(slot.poisoned());
  EXPECT_EQ(slot.lock().error().message, "poisoned lock: another task failed inside");
  nudge_sync_worker(slot, conn);
  // Still the starting value, so the nudge wrote no due time.
  EXPECT_EQ(due->load(), 0);
}

TEST(SyncWorkerHandle, DestroyingStopsAndJoins) {
  std::atomic<bool> ended{false};
  {
    SyncWorkerHandle h;
    auto stop = h.stop;
    h.worker_thread = std::thread([stop, &ended] {
      while (!stop->load()) std::this_thread::yield();
      ended = true;
    });
  }
  // The thread sets this only after it has seen the stop flag, so true here means the destructor
  // raised the flag and waited for the thread.
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace velbrin::sync::config
