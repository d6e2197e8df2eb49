#include "op_log/hlc.h"

#include <random>

#include "op_log/test_db.h"
#include "time/time.h"

namespace velbrin::op_log {
namespace {

using testing::count;
using testing::memory_db;

constexpr std::int64_t T = 1'714'555'800'000;  // a wall-clock millisecond

TEST(HlcTick, EdgeCases) {
  auto conn = memory_db();
  auto engine = hlc::load(conn);
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->state(), (HlcState{0, 0}));

  EXPECT_EQ(*hlc::tick(**engine, conn, T), (HlcState{T, 0}));  // empty table: creates (1, T, 0)
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM hlc_state WHERE id = 1 AND physical_ms = ? AND logical = 0", {T}), 1);
  EXPECT_EQ(*hlc::tick(**engine, conn, T), (HlcState{T, 1}));
  EXPECT_EQ(hlc::pack(T, 1), (T << 16) | 1);
  // The wall clock set back an hour: the counter carries on until the clock passes T again.
  EXPECT_EQ(*hlc::tick(**engine, conn, T - 3'600'000), (HlcState{T, 2}));
  EXPECT_EQ(*hlc::tick(**engine, conn, T + 1), (HlcState{T + 1, 0}));
  // A time before 1970 counts as 0, never past a stored value.
  EXPECT_EQ(*hlc::tick(**engine, conn, 0), (HlcState{T + 1, 1}));

  // A failing upsert returns the error and leaves the clock where it was.
  ASSERT_TRUE(conn.execute("ALTER TABLE hlc_state RENAME TO hlc_state_gone"));
  EXPECT_FALSE(hlc::tick(**engine, conn, T + 5));
  EXPECT_EQ((*engine)->state(), (HlcState{T + 1, 1}));
  ASSERT_TRUE(conn.execute("ALTER TABLE hlc_state_gone RENAME TO hlc_state"));
  EXPECT_EQ(*hlc::tick(**engine, conn, T + 1), (HlcState{T + 1, 2}));
  // The row disappearing (delete-all) does not restart the clock within the run.
  ASSERT_TRUE(conn.execute("DELETE FROM hlc_state"));
  EXPECT_EQ(*hlc::tick(**engine, conn, T), (HlcState{T + 1, 3}));
}

TEST(HlcTick, CounterOverflowMovesToNextMillisecond) {
  auto conn = memory_db();
  OpLogEngine engine({T, 0xFFFE});
  EXPECT_EQ(*engine.tick(conn, T), (HlcState{T, 0xFFFF}));
  EXPECT_EQ(*engine.tick(conn, T), (HlcState{T + 1, 0}));
  EXPECT_GT(hlc::pack(T + 1, 0), hlc::pack(T, 0xFFFF));
  // A counter stored beyond 16 bits by an older build never wraps the packed stamp either.
  OpLogEngine legacy({T, 4'294'967'295u});
  EXPECT_EQ(*legacy.tick(conn, T), (HlcState{T + 1, 0}));
}

TEST(HlcLoad, StoredStateAndLargestLoggedStamp) {
  auto conn = memory_db();
  ASSERT_TRUE(conn.execute("INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, ?, 7)", {T}));
  EXPECT_EQ((*hlc::load(conn))->state(), (HlcState{T, 7}));

  auto insert_op = [&](const char* id, std::int64_t stamp) {
    ASSERT_TRUE(conn.execute("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
                             "VALUES (?, 'pin_op', X'7B7D', ?, 'received', 0, 0)", {id, stamp}));
  };
  insert_op("a", hlc::pack(T + 500, 3));
  EXPECT_EQ((*hlc::load(conn))->state(), (HlcState{T + 500, 3}));
  // A stamp more than a day ahead of the wall clock is not adopted.
  insert_op("b", hlc::pack(time::now_ms() + hlc::kMaxAheadMs + 60'000, 0));
  EXPECT_EQ((*hlc::load(conn))->state(), (HlcState{T + 500, 3}));

  ASSERT_TRUE(conn.execute("UPDATE hlc_state SET logical = 4294967296"));
  auto bad = hlc::load(conn);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("out of range"), std::string::npos);
}

// The largest stamp is found kind by kind through the (op_kind, hlc_ts) index: on logs of many
// kinds, with stamps past the horizon in some, it is the one a plain MAX over the log answers.
TEST(HlcLoad, LargestStampOverManyKindsMatchesAPlainMax) {
  std::mt19937_64 rng(11);
  const char* kinds[] = {"page_blob", "pin_op", "setting_op", "tombstone", "trail_op"};
  const std::int64_t far = hlc::pack(time::now_ms() + hlc::kMaxAheadMs + 60'000, 0);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto conn = memory_db();
    const int ops = round == 0 ? 0 : 40 * round;
    for (int i = 0; i < ops; ++i) {
      const char* kind = kinds[rng() % (1 + static_cast<unsigned>(round) % 5)];
      const std::int64_t stamp = rng() % 6 == 0 ? far + static_cast<std::int64_t>(rng() % 1000)
                                                : hlc::pack(T + static_cast<std::int64_t>(rng() % 100'000), static_cast<std::uint32_t>(rng() % 9));
      ASSERT_TRUE(conn.execute("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
                               "VALUES (?, ?, X'7B7D', ?, 'received', 0, 0)",
                               {std::to_string(i), std::string(kind), stamp}));
    }
    auto plain = conn.query_row("SELECT MAX(hlc_ts) FROM op_log WHERE hlc_ts <= ?", {far - 1},
                                [](const db::Row& r) { return r.opt_integer(0); });
    ASSERT_TRUE(plain);
    const HlcState want = *plain ? hlc::unpack(**plain) : HlcState{};
    EXPECT_EQ((*hlc::load(conn))->state(), want);
  }
}

TEST(HlcObserve, RaisesToNewerStampsWithinADay) {
  auto conn = memory_db();
  OpLogEngine engine({T, 0});
  const std::int64_t remote = hlc::pack(T + 10'000, 4);
  EXPECT_TRUE(*engine.observe(conn, remote, T));
  EXPECT_EQ(engine.state(), (HlcState{T + 10'000, 4}));
  EXPECT_FALSE(*engine.observe(conn, hlc::pack(T, 9), T));  // older: no change
  EXPECT_FALSE(*engine.observe(conn, hlc::pack(T + hlc::kMaxAheadMs + 1, 0), T));  // too far ahead
  EXPECT_FALSE(*engine.observe(conn, -5, T));
  // The local wall clock is behind the remote one: the next local stamp is still newer.
  EXPECT_GT(hlc::pack(*engine.tick(conn, T)), remote);
  // Persisted: a restart resumes from the observed stamp.
  EXPECT_EQ((*hlc::load(conn))->state(), (HlcState{T + 10'000, 5}));
}

// Every path at once: a wall clock that jumps back and forth, 70,000 ticks inside one
// millisecond, restarts from the stored state and remote stamps observed on the way. Every
// stamp handed out is greater than every stamp handed out or observed before it.
TEST(HlcProperty, StampsStrictlyIncrease) {
  auto conn = memory_db();
  ASSERT_TRUE(conn.execute_batch("BEGIN"));  // one transaction: the clock's upserts are the cost here
  auto engine = *hlc::load(conn);
  std::mt19937_64 rng(20240501);
  std::int64_t wall = T;
  std::int64_t last = 0;
  std::int64_t ticks = 0;
  auto expect_next = [&](std::int64_t now) {
    auto s = engine->tick(conn, now);
    ASSERT_TRUE(s);
    const std::int64_t stamp = hlc::pack(*s);
    ASSERT_GT(stamp, last) << "tick " << ticks << " at wall " << now;
    last = stamp;
    ++ticks;
  };
  for (int i = 0; i < 70'000; ++i) expect_next(wall);  // one millisecond, 70,000 stamps
  for (int round = 0; round < 40; ++round) {
    switch (rng() % 4) {
      case 0: wall -= static_cast<std::int64_t>(rng() % 7'200'000); break;  // jumps back up to 2 h
      case 1: wall += static_cast<std::int64_t>(rng() % 5'000); break;
      case 2: {  // a remote device ahead (or behind) of us
        const std::int64_t remote = hlc::pack(wall + static_cast<std::int64_t>(rng() % 600'000) - 300'000,
                                              static_cast<std::uint32_t>(rng() % 0x10000));
        ASSERT_TRUE(engine->observe(conn, remote, wall));
        last = std::max(last, remote);
        break;
      }
      case 3: engine = *hlc::load(conn); break;  // restart
    }
    const int burst = static_cast<int>(rng() % 1500);
    for (int i = 0; i < burst; ++i) expect_next(wall + (rng() % 5 == 0 ? 1 : 0));
  }
  EXPECT_GT(ticks, 70'000);
  ASSERT_TRUE(conn.execute_batch("COMMIT"));
}

}  // namespace
}  // namespace velbrin::op_log
