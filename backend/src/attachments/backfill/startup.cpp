/*
 * Runs the attachment work of a launch on two threads and ties their lifetime to one owner. The
 * object thread re-arms rows, uploads, then fetches, and logs a failed step instead of passing it
 * on. Its stop token is translated into an atomic flag that the passes poll.
 */
#include "attachments/backfill/startup.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "attachments/backfill/images.h"
#include "attachments/backfill/objects.h"
#include "attachments/records/gc.h"
#include "logging/log.h"

namespace velbrin::attachments::backfill {

namespace {

auto log() { return logging::logger("velbrin_lib::attachments::backfill"); }

// Never reset, so destroying the owner does not allow a second start.
std::once_flag g_spawned;

}  // namespace

// Both stops are requested before the first join, so the threads wind down at the same time. A
// thread that was never started is not joinable and is skipped.
StartupThreads::~StartupThreads() {
  objects_.request_stop();
  images_.request_stop();
  if (objects_.joinable()) objects_.join();
  if (images_.joinable()) images_.join();
}

void startup_object_pass(const DataDir& data_dir, db::DbHandle& db, op_log::OpLogEngine& engine,
                         const std::atomic<bool>* stop) {
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  // Goes first because the fetch selection leaves swept rows out: a row re-armed here can be
  // fetched in this same run. It needs no relay, so it also runs when sync is off.
  auto rearmed = rearm_swept_referenced(db);
  if (!rearmed) {
    log()->warn("attachment re-arm failed (silent): {}", rearmed.error().message);
  } else if (*rearmed > 0) {
    log()->info("attachment re-arm: {} swept row(s) are referenced again", *rearmed);
  }
  if (stopped()) return;
  auto ctx = load_object_context(db);
  if (!ctx) return;
  if (!data_dir) {
    log()->warn("object upload failed (silent): {}", data_dir.error().message);
  } else {
    auto up = upload_objects(db, *data_dir, ctx->relay_url, ctx->user_id, ctx->device, ctx->user, engine, stop);
    if (!up) {
      // A failed upload does not return; the fetch below still gets its turn.
      log()->warn("object upload failed (silent): {}", up.error().message);
    } else if (*up > 0) {
      log()->info("object upload: sent {} previously-authorised attachment(s)", *up);
    }
  }
  if (stopped()) return;
  if (!data_dir) {
    log()->warn("object fetch failed (silent): {}", data_dir.error().message);
    return;
  }
  auto got = fetch_objects(db, *data_dir, ctx->relay_url, ctx->user_id, ctx->device, ctx->user, stop);
  if (!got) {
    log()->warn("object fetch failed (silent): {}", got.error().message);
  } else if (*got > 0) {
    log()->info("object fetch: fetched {} referenced attachment(s)", *got);
  }
}

std::shared_ptr<StartupThreads> spawn_startup_threads(DataDir data_dir, std::shared_ptr<db::DbHandle> db,
                                                      std::shared_ptr<op_log::OpLogEngine> engine) {
  std::shared_ptr<StartupThreads> out;
  std::call_once(g_spawned, [&] {
    out = std::make_shared<StartupThreads>();
    try {
      // The captured shared pointers keep the database and engine alive until the thread ends.
      out->objects_ = std::jthread([data_dir, db, engine](std::stop_token st) {
        // The relay client watches a flag; the owner's stop request sets it.
        std::atomic<bool> stop{false};
        // Declared after the flag and so destroyed before it, which means the callback cannot
        // write to a dead flag. If stop was requested already, the callback runs at once in this
        // constructor.
        std::stop_callback on_stop(st, [&stop] { stop.store(true); });
        startup_object_pass(data_dir, *db, *engine, &stop);
      });
      out->images_ = std::jthread([data_dir, db](std::stop_token stop) { image_backfill_thread(data_dir, db, stop); });
    } catch (const std::system_error&) {
      std::fprintf(stderr, "failed to spawn thread\n");
      // _Exit runs no destructors and need not flush streams, so the message is flushed by hand.
      std::fflush(stderr);
      std::_Exit(101);
    }
  });
  return out;
}

}  // namespace velbrin::attachments::backfill
