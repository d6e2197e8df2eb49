/*
 * Runs device sync on background threads: a loop alternates ticks with sliced waits, and each
 * tick's outcome decides which callbacks fire and how long the next tick is held back. spawn loads
 * the keys and hands them to start_threads, which starts the loop's thread and, when a relay and
 * user id are configured, a live-stream thread. The threads and the returned handle share the stop
 * and wake cells, so setting one through the handle reaches both threads. The loop's clocks, sleep
 * and tick all come in through LoopEnv.
 */
#include "sync/worker/worker.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include "logging/log.h"
#include "op_log/backfill.h"
#include "sync/config/sync_config.h"
#include "sync/primitives/secret_bytes.h"
#include "sync/upload/upload.h"
#include "sync/wire/live.h"
#include "time/time.h"

namespace velbrin::sync::worker {
namespace {

auto log() { return logging::logger("velbrin_lib::sync::worker"); }

std::mutex g_factory_mu;
std::optional<SyncCallbackFactory> g_factory;

// Calling an empty std::function throws bad_function_call, so unset callbacks are filtered here.
void call(const std::function<void()>& f) {
  if (f) f();
}

bool mentions_quota(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return lower.find("quota") != std::string::npos;
}

// What the loop carries from one wait to the next.
struct WaitState {
  std::optional<std::chrono::steady_clock::time_point> next_tick_at;  // no tick before it
  bool throttled = false;  // the current hold-back is the relay's own retry-after
  bool pending = false;    // a wake or due time came while ticks were held back
};

// A wait of one period in slices; ends early on stop, or on a wake or a due time (each consumed
// when seen, so one that arrived during the tick ends this wait at once). While ticks are held
// back after a failure, a wake is kept and ends the wait once the delay has passed; a due time (a
// local change) ends the back-off there and then, unless the relay itself asked for the delay.
void wait_period(const LoopEnv& env, std::chrono::milliseconds period, const Cells& cells, WaitState& st) {
  // Counts slept slices, not elapsed time, so a period is rounded up to whole slices: 600 ms takes
  // three slices, 750 ms.
  std::chrono::milliseconds waited{0};
  while (waited < period) {
    if (cells.stop->load()) return;
    if (cells.wake->exchange(false)) st.pending = true;
    std::int64_t due = cells.due_at_ms->load();
    if (due > 0 && env.wall_ms() >= due) {
      // Clears the due time only if it still holds the value read above; a newer one stored in
      // between survives for a later check.
      cells.due_at_ms->compare_exchange_strong(due, 0);
      st.pending = true;
      // Lifts only the hold-back. The Backoff keeps its last delay, so if the early tick fails
      // too, the doubling goes on from there.
      if (!st.throttled) st.next_tick_at.reset();
    }
    if (st.pending && (!st.next_tick_at || env.mono_now() >= *st.next_tick_at)) return;
    env.sleep(kWaitSlice);
    waited += kWaitSlice;
  }
}

}  // namespace

void install_callback_factory(SyncCallbackFactory factory) {
  std::lock_guard lk(g_factory_mu);
  if (!g_factory) g_factory = std::move(factory);
}

SyncCallbacks make_callbacks() {
  std::lock_guard lk(g_factory_mu);
  // The factory runs with the mutex held, so it must not call install_callback_factory or
  // make_callbacks itself. An empty function can occupy the slot, hence the second test.
  if (g_factory && *g_factory) return (*g_factory)();
  return {};
}

// Hands out the upload code's own mutex, so locking through either name excludes the other.
std::mutex& pass_mutex() { return upload::pass_mutex(); }

bool is_device_revoked(std::string_view message) { return message.find("device_revoked") != std::string_view::npos; }

std::chrono::milliseconds Backoff::on_failure(std::optional<std::chrono::milliseconds> retry_after) {
  if (retry_after) return std::min<std::chrono::milliseconds>(*retry_after, kMaxBackoff);
  // Capping before doubling makes 300 the ceiling: after 256, min(256, 150) * 2 gives 300, and it
  // stays there.
  last_seconds = std::min<std::uint64_t>(last_seconds, 150) * 2;
  return std::chrono::seconds(last_seconds);
}

void run_loop(const LoopEnv& env, const SyncCallbacks& cb, std::chrono::milliseconds period, const Cells& cells) {
  Backoff backoff;
  WaitState st;
  for (;;) {
    if (cells.stop->load()) return;
    // A wait can run its full period while the delay is still running; the tick is then skipped
    // and another wait follows, with pending kept.
    if (!st.next_tick_at || env.mono_now() >= *st.next_tick_at) {
      // Cleared before the tick, which serves every wake seen so far. One arriving during the tick
      // stays in its cell for the next wait.
      st.pending = false;
      TickOutcome outcome = env.tick();
      // TickSkipped matches neither branch: no callback fires, and the back-off stays as it was.
      if (auto* done = std::get_if<TickSummary>(&outcome)) {
        backoff.reset();
        st.next_tick_at.reset();
        st.throttled = false;
        if (done->changes != 0) call(cb.on_pulled);
        call(cb.on_status);
      } else if (auto* err = std::get_if<TickError>(&outcome)) {
        if (is_device_revoked(err->message)) {
          log()->warn("sync: device revoked, worker ends: {}", err->message);
          if (env.record_revoked) env.record_revoked();
          call(cb.on_revoked);
          return;
        }
        // The clock is read after the tick, so the delay counts from the failure and not from the
        // tick's start.
        st.next_tick_at = env.mono_now() + backoff.on_failure(err->retry_after);
        st.throttled = err->retry_after.has_value();
        call(cb.on_error);
        if (mentions_quota(err->message)) call(cb.on_quota);
        call(cb.on_status);
      }
    }
    wait_period(env, period, cells, st);
  }
}

SyncWorkerHandle start_threads(const std::shared_ptr<db::DbHandle>& db, const op_log::SharedEngine& engine,
                               std::chrono::seconds period, SyncCallbacks callbacks, keys::UserKeys user,
                               keys::DeviceKeys device) {
  SyncWorkerHandle h;
  Cells cells{h.stop, h.wake, h.due_at_ms};

  std::optional<config::SyncConfig> cfg;
  // If the lock or the load fails, cfg stays empty and the worker runs without a live stream,
  // relying on its periodic ticks and due times.
  if (auto g = db->lock()) {
    if (auto c = config::load(g->conn())) cfg = std::move(*c);
  }
  if (cfg && cfg->relay_url && cfg->user_id) {
    auto seed = device.device_sign.seed();
    std::array<std::uint8_t, 32> raw{};
    std::copy(seed.data(), seed.data() + 32, raw.begin());
    h.live_thread.emplace([relay = *cfg->relay_url, uid = *cfg->user_id, stop = h.stop, wake = h.wake, raw,
                           id = device.device_id]() mutable {
      // An exception leaving a thread function would terminate the process; caught here, it ends
      // only the live stream.
      try {
        wire::live::run_thread(relay, uid, *stop, *wake, raw, id);
      } catch (...) {
        log()->warn("sync: live stream thread failed");
      }
      primitives::secure_wipe(raw.data(), raw.size());
    });
    // The lambda captured raw by value, so wiping this local leaves the thread's copy intact.
    primitives::secure_wipe(raw.data(), raw.size());
  }

  h.worker_thread = std::thread([db, engine, period, cb = std::move(callbacks), user = std::move(user),
                                 device = std::move(device), cells]() {
    try {
      LoopEnv env;
      // The env lambdas refer to the thread closure's own captures, which outlive them because
      // run_loop returns before the closure is destroyed.
      env.tick = [&] { return tick(db, user, device, engine, cells.stop.get()); };
      env.mono_now = [] { return std::chrono::steady_clock::now(); };
      env.wall_ms = [] { return time::now_ms(); };
      env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
      env.record_revoked = [&] {
        auto g = db->lock();
        if (!g) return;
        (void)g->conn().execute(
            "INSERT OR REPLACE INTO settings (key, value, applied_hlc_ts) VALUES ('sync_revoked','1',0)");
      };
      run_loop(env, cb, period, cells);
    } catch (const std::exception& e) {
      log()->warn("sync: worker thread failed: {}", e.what());
    } catch (...) {
      log()->warn("sync: worker thread failed");
    }
  });
  return h;
}

Result<std::optional<SyncWorkerHandle>> spawn(const std::shared_ptr<db::DbHandle>& db,
                                              const op_log::SharedEngine& engine, std::chrono::seconds period,
                                              SyncCallbacks callbacks) {
  std::optional<keys::UserKeys> user;
  std::optional<keys::DeviceKeys> device;
  {
    // Both key sets are read under one lock, and the block releases it before start_threads locks
    // the same handle again.
    auto g = db->lock();
    if (!g) return fail("db mutex poisoned: " + g.error().message);
    auto u = keys::load_user_keys(g->conn());
    if (!u) return fail(u.error());
    auto d = keys::load_device_keys(g->conn());
    if (!d) return fail(d.error());
    user = std::move(*u);
    device = std::move(*d);
  }
  if (!user || !device) {
    log()->info("sync: keys not configured — worker not spawned");
    return std::optional<SyncWorkerHandle>{};
  }
  log()->info("sync: spawning worker (device_id={}, tick={}s)", device->device_id.to_string(), period.count());
  op_log::backfill::spawn_backfill_thread(db, engine);
  return std::optional<SyncWorkerHandle>(
      start_threads(db, engine, period, std::move(callbacks), std::move(*user), std::move(*device)));
}

}  // namespace velbrin::sync::worker
