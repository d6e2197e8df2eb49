#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sync/worker/worker.h"

namespace velbrin::sync::worker {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(Backoff, DoublesToTheCeilingAndRetryAfterIsCapped) {
  Backoff b;
  std::vector<long> got;
  for (int i = 0; i < 11; ++i) got.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.on_failure({})).count());
  EXPECT_EQ(got, (std::vector<long>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  b.reset();
  EXPECT_EQ(b.on_failure({}), 2s);
  EXPECT_EQ(b.on_failure({}), 4s);
  // A retry-after takes the place of the doubling and leaves it where it stood.
  struct Case {
    ms retry;
    ms want;
  } cases[] = {{10s, 10s}, {300s, 300s}, {300500ms, 300s}, {3600s, 300s}, {0ms, 0ms}};
  for (const auto& c : cases) EXPECT_EQ(b.on_failure(c.retry), c.want) << c.retry.count();
  EXPECT_EQ(b.on_failure({}), 8s);
}

// A loop on a fake clock: every sleep moves both clocks; `at` runs actions at given times.
struct FakeLoop {
  std::chrono::steady_clock::time_point t0{};
  ms now{0};
  std::deque<TickOutcome> script;
  std::vector<std::string> events;  // "tick@<s>" and callback names, in order
  std::multimap<ms, std::function<void()>> at;
  Cells cells{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
              std::make_shared<std::atomic<std::int64_t>>(0)};
  // Runs during a tick (before it answers), keyed by tick number from 0.
  std::map<int, std::function<void()>> during_tick;
  int ticks = 0;
  bool revoked_written = false;

  static constexpr std::int64_t kWallBase = 1'700'000'000'000;

  void run(ms period = 30s) {
    LoopEnv env;
    env.tick = [&] {
      events.push_back(fmt::format("tick@{:.1f}", static_cast<double>(now.count()) / 1000.0));
      if (auto f = during_tick.find(ticks); f != during_tick.end()) f->second();
      ++ticks;
      TickOutcome o = script.front();
      script.pop_front();
      if (script.empty()) cells.stop->store(true);
      return o;
    };
    env.mono_now = [&] { return t0 + now; };
    env.wall_ms = [&] { return kWallBase + now.count(); };
    env.sleep = [&](ms d) {
      now += d;
      while (!at.empty() && at.begin()->first <= now) {
        auto f = at.begin()->second;
        at.erase(at.begin());
        f();
      }
    };
    env.record_revoked = [&] { revoked_written = true; };
    SyncCallbacks cb{[&] { events.push_back("pulled"); }, [&] { events.push_back("error"); },
                     [&] { events.push_back("status"); }, [&] { events.push_back("quota"); },
                     [&] { events.push_back("revoked"); }};
    run_loop(env, cb, period, cells);
  }
  std::vector<std::string> ticks_only() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.starts_with("tick@")) out.push_back(e);
    return out;
  }
};

TickOutcome done(std::uint64_t changes) { return TickSummary{changes, changes != 0}; }
TickOutcome failed(std::string msg, std::optional<ms> retry = {}) { return TickError{std::move(msg), retry}; }

TEST(WorkerLoop, CallbacksByOutcome) {
  struct Case {
    TickOutcome outcome;
    std::vector<std::string> want;
  } cases[] = {
      {done(0), {"status"}},
      {done(3), {"pulled", "status"}},
      {TickSkipped{}, {}},
      {failed("relay returned 413 over_quota: Quota exceeded"), {"error", "quota", "status"}},
      {failed("out of storage"), {"error", "status"}},
      {failed("relay returned 403 device_revoked: gone"), {"revoked"}},
      {failed("relay returned 403 DEVICE_REVOKED: gone"), {"error", "status"}},
  };
  for (const auto& c : cases) {
    FakeLoop f;
    f.script = {c.outcome, TickSkipped{}};
    f.run();
    std::vector<std::string> cbs;
    for (const auto& e : f.events)
      if (!e.starts_with("tick@")) cbs.push_back(e);
    EXPECT_EQ(cbs, c.want);
    bool revoked = c.want == std::vector<std::string>{"revoked"};
    EXPECT_EQ(f.revoked_written, revoked);
    // A revocation ends the loop before its second tick.
    EXPECT_EQ(f.ticks, revoked ? 1 : 2);
  }
}

TEST(WorkerLoop, TicksAtOnceThenEachPeriodAndBackoffHoldsTicksBack) {
  FakeLoop f;
  // Failures: 2 s (retried at the 30 s wait's end), ... then a delay longer than one period.
  f.script = {failed("x"), failed("x"), failed("x"), failed("x"), failed("x"), failed("x"), done(0), done(0)};
  f.run();
  // 0: fail (2 s), 30: fail (4), 60: fail (8), 90: fail (16), 120: fail (32 -> 152, so the wait
  // ending at 150 runs none), 180: fail (64 -> 244: waits end at 210 and 240 first), 270: Done, 300.
  EXPECT_EQ(f.ticks_only(), (std::vector<std::string>{"tick@0.0", "tick@30.0", "tick@60.0", "tick@90.0",
                                                       "tick@120.0", "tick@180.0", "tick@270.0", "tick@300.0"}));
}

TEST(WorkerLoop, WakesAndDueTimes) {
  {  // A wake during a back-off ends the wait but runs no tick before the delay has passed.
    FakeLoop f;
    f.script = {failed("x", 100s), done(0)};
    f.at.emplace(10s, [&] { f.cells.wake->store(true); });
    f.run();
    EXPECT_EQ(f.ticks_only(), (std::vector<std::string>{"tick@0.0", "tick@100.0"}));
  }
  {  // A wake or nudge that arrives while a tick runs is kept: the next wait ends at once.
    FakeLoop f;
    f.script = {done(0), done(0), done(0)};
    f.during_tick[0] = [&] { f.cells.wake->store(true); };
    f.during_tick[1] = [&] { f.cells.due_at_ms->store(FakeLoop::kWallBase + f.now.count() + 1000); };
    f.run();
    EXPECT_EQ(f.ticks_only(), (std::vector<std::string>{"tick@0.0", "tick@0.0", "tick@1.0"}));
    EXPECT_FALSE(f.cells.wake->load());
    EXPECT_EQ(f.cells.due_at_ms->load(), 0);
  }
  {  // A due time already passed ends the wait at its first check; 0 or below never does.
    FakeLoop f;
    f.script = {done(0), done(0), done(0)};
    f.at.emplace(5s, [&] { f.cells.due_at_ms->store(FakeLoop::kWallBase); });
    f.at.emplace(6s, [&] { f.cells.due_at_ms->store(-5); });
    f.run();
    EXPECT_EQ(f.ticks_only(), (std::vector<std::string>{"tick@0.0", "tick@5.0", "tick@35.0"}));
  }
  {  // Stop ends a wait within one slice.
    FakeLoop f;
    f.script = {done(0), done(0)};
    f.at.emplace(1s, [&] { f.cells.stop->store(true); });
    f.run();
    EXPECT_EQ(f.ticks_only(), (std::vector<std::string>{"tick@0.0"}));
    EXPECT_EQ(f.now, 1s);
  }
}

// After a failure, what a wake (the live stream) and a due time (a local change) do to the
// back-off: the wake is held until the delay has passed, the due time cuts an exponential delay
// short, and neither overrides the relay's own retry-after.
TEST(WorkerLoop, WakesAndLocalChangesDuringABackoff) {
  enum Kind { Wake, Due };
  struct Case {
    const char* name;
    std::optional<ms> retry_after;  // none: the doubling delays 2, 4, 8 ... s
    int failures;                   // before the event, each at a wait's end
    Kind kind;
    ms event_at;
    std::vector<std::string> want;
  } cases[] = {
      // First failure at 0 (2 s delay): a wake at 0.5 s is kept and ticks once the delay passed.
      {"wake early in a short back-off", {}, 1, Wake, 500ms, {"tick@0.0", "tick@2.0"}},
      {"wake after the delay has passed", {}, 1, Wake, 5s, {"tick@0.0", "tick@5.0"}},
      // Five failures grow the delay to 64 s (ticks at 0, 30, 60, 90, 120 and 180 s): a local
      // change at 190 s ticks at once, a wake waits for 244 s.
      {"local change cuts a long back-off", {}, 6, Due, 190s,
       {"tick@0.0", "tick@30.0", "tick@60.0", "tick@90.0", "tick@120.0", "tick@180.0", "tick@190.0"}},
      {"wake during a long back-off", {}, 6, Wake, 190s,
       {"tick@0.0", "tick@30.0", "tick@60.0", "tick@90.0", "tick@120.0", "tick@180.0", "tick@244.0"}},
      {"local change during a retry-after", 100s, 1, Due, 10s, {"tick@0.0", "tick@100.0"}},
      {"wake during a retry-after", 45s, 1, Wake, 10s, {"tick@0.0", "tick@45.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoop f;
    for (int i = 0; i < c.failures; ++i) f.script.push_back(failed("relay unreachable", c.retry_after));
    f.script.push_back(done(0));
    f.at.emplace(c.event_at, [&f, kind = c.kind] {
      if (kind == Wake)
        f.cells.wake->store(true);
      else
        f.cells.due_at_ms->store(FakeLoop::kWallBase + f.now.count());
    });
    f.run();
    EXPECT_EQ(f.ticks_only(), c.want);
    EXPECT_FALSE(f.cells.wake->load());
  }
}

TEST(OnceFlags, KeptPerDevice) {
  EXPECT_FALSE(once_done(OnceFlag::KexBackfill, "dev-a"));
  EXPECT_TRUE(set_once(OnceFlag::KexBackfill, "dev-a"));
  EXPECT_FALSE(set_once(OnceFlag::KexBackfill, "dev-a"));
  EXPECT_TRUE(once_done(OnceFlag::KexBackfill, "dev-a"));
  EXPECT_FALSE(once_done(OnceFlag::KexBackfill, "dev-b"));
  EXPECT_FALSE(once_done(OnceFlag::RecoveryKeyPublished, "dev-a"));
}

TEST(IsDeviceRevoked, LetterCaseExact) {
  EXPECT_TRUE(is_device_revoked("relay returned 403 device_revoked: x"));
  EXPECT_FALSE(is_device_revoked("Device_Revoked"));
  EXPECT_FALSE(is_device_revoked("device revoked"));
}

}  // namespace
}  // namespace velbrin::sync::worker
