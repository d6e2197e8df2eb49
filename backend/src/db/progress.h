// Progress of a long piece of work the front end can show (a re-key, the image backfill, an
// export): the worker calls a ProgressFn as it goes, and the program keeps the last figures in a
// ProgressStatus that a command reads after each progress event.
//
//   db::ProgressStatus status;
//   auto r = run_long_work(..., [&](std::int64_t done, std::int64_t total) {
//     status.set({done < total, done, total});
//     app.emit("export-progress");
//   });
//
// A ProgressFn is called once with done == 0 before the work starts, then as it advances (done
// never goes down and never passes total), and last with done == total when the work succeeded.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace velbrin::db {

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

struct Progress {
  bool running = false;
  std::int64_t done = 0;
  std::int64_t total = 0;

  bool operator==(const Progress&) const = default;
};

// Turns a count of finished items into ProgressFn calls: the start, then at most one report per
// whole per cent, the total held back until finish() (the work is done only once its last step,
// such as a rename into place, succeeded).
class ProgressReporter {
 public:
  ProgressReporter(const ProgressFn& fn, std::int64_t total) : fn_(fn), total_(total < 0 ? 0 : total) {
    if (fn_) fn_(0, total_);
  }
  void advance(std::int64_t done) {
    if (!fn_ || done >= total_ || done < reported_ + step()) return;
    reported_ = done;
    fn_(done, total_);
  }
  void finish() {
    if (fn_) fn_(total_, total_);
  }

 private:
  std::int64_t step() const { return total_ >= 100 ? total_ / 100 : 1; }
  const ProgressFn& fn_;
  std::int64_t total_;
  std::int64_t reported_ = 0;
};

// Shared between the thread doing the work and the command that reads it.
class ProgressStatus {
 public:
  void set(const Progress& p) {
    std::lock_guard lk(mu_);
    progress_ = p;
  }
  // Marks the work as ended, keeping its last figures.
  void finish() {
    std::lock_guard lk(mu_);
    progress_.running = false;
  }
  Progress get() const {
    std::lock_guard lk(mu_);
    return progress_;
  }

 private:
  mutable std::mutex mu_;
  Progress progress_;
};

}  // namespace velbrin::db
