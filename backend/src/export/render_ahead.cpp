/*
 * Runs renderings ahead of their taker on one worker thread and hands the results over through a
 * queue guarded by one mutex. The constructor starts work(), which fills the queue until a limit
 * is reached, then sleeps until take() has drained it to half. Both sides wait on the same
 * condition variable, and the two waiting flags spare a notification while the other side is
 * awake. Without a thread, take() renders on the caller's thread under the same order and failure
 * rules.
 */
#include "export/render_ahead.h"

#include <exception>
#include <utility>

namespace velbrin::export_ {

RenderAhead::RenderAhead(std::size_t count, Render render, Limits limits)
    : count_(count), render_(std::move(render)), limits_(limits) {
  if (count_ == 0) return;
  try {
    worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
  } catch (const std::exception&) {
    // No thread to be had: take() renders each entry itself.
  }
}

Result<std::string> RenderAhead::render_one(std::size_t index) {
  try {
    return render_(index);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

bool RenderAhead::full() const { return ready_.size() >= limits_.pages || ready_bytes_ >= limits_.bytes; }

// Both measures must be at half or below, while one alone makes full() true: with the default
// limits the worker resumes at 8 texts and 32 KiB or less. An empty queue passes, so one text
// larger than the byte limit cannot stall it for good.
bool RenderAhead::half_empty() const {
  return ready_.size() <= limits_.pages / 2 && ready_bytes_ <= limits_.bytes / 2;
}

void RenderAhead::work(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (rendered_ < count_ && !failed_) {
    if (full()) {
      worker_waiting_ = true;
      changed_.wait(lock, stop, [&] { return half_empty(); });
      worker_waiting_ = false;
      if (stop.stop_requested()) return;
    }
    const std::size_t at = rendered_;
    // Unlocked while rendering, so that take() can hand out waiting texts meanwhile.
    lock.unlock();
    Result<std::string> text = render_one(at);
    lock.lock();
    try {
      if (text) ready_bytes_ += text->size();
      failed_ = !text;
      ready_.push_back(std::move(text));
    } catch (const std::exception&) {
      // No room for the entry: the taker is told it cannot have it.
      failed_ = true;
    }
    ++rendered_;
    if (taker_waiting_) changed_.notify_all();
    if (stop.stop_requested()) return;
  }
}

Result<std::string> RenderAhead::take(std::size_t index) {
  try {
    std::unique_lock lock(mu_);
    if (index != taken_ || index >= count_) return fail("archive entries are taken once each, in order");
    if (!worker_.joinable()) {
      if (failed_) return fail("an earlier archive entry failed to render");
      ++taken_;
      lock.unlock();
      Result<std::string> text = render_one(index);
      lock.lock();
      failed_ = !text;
      return text;
    }
    // ready_ holds the entries from taken_ on; once the worker has ended, nothing more comes.
    auto ended = [&] { return failed_ || rendered_ == count_; };
    if (ready_.empty()) {
      taker_waiting_ = true;
      changed_.wait(lock, [&] { return !ready_.empty() || ended(); });
      taker_waiting_ = false;
    }
    if (ready_.empty()) return fail("an earlier archive entry failed to render");
    Result<std::string> out = std::move(ready_.front());
    ready_.pop_front();
    if (out) ready_bytes_ -= out->size();
    ++taken_;
    if (worker_waiting_ && half_empty()) changed_.notify_all();
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("archive entry not rendered: ") + e.what());
  }
}

}  // namespace velbrin::export_
