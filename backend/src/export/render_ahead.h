// The texts of an archive's entries rendered in order on a worker thread, a few entries ahead of
// the archive writer that asks for them, so that the writer's deflating of one page and the
// rendering of the next ones run side by side.
//
//   RenderAhead ahead(ids.size(), [&](std::size_t i) { return render_markdown(conn, ids[i]); });
//   auto text = ahead.take(0);   // page 0's text, or its rendering's error
//
// Every rendering runs on the one worker, one after the other, from the moment the RenderAhead
// is made until it is destroyed; whatever a rendering uses (a database connection) must be left
// to the worker meanwhile. Entries are taken in order, each once. The texts rendered but not
// yet taken are few (Limits), so memory holds a few entries' texts however many entries there
// are. A rendering that fails is the error of its own entry, and nothing after it is rendered.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "error/error.h"

namespace velbrin::export_ {

class RenderAhead {
 public:
  using Render = std::function<Result<std::string>(std::size_t index)>;
  // How far the rendering may run ahead of the taking: once `pages` texts or `bytes` of text wait
  // to be taken, the worker waits until half of either was taken.
  struct Limits {
    std::size_t pages = 16;
    std::size_t bytes = 64 * 1024;
  };
  RenderAhead(std::size_t count, Render render, Limits limits);
  RenderAhead(std::size_t count, Render render) : RenderAhead(count, std::move(render), Limits{}) {}
  // Stops the worker, once the rendering it is in has ended.
  ~RenderAhead() = default;
  RenderAhead(const RenderAhead&) = delete;
  RenderAhead& operator=(const RenderAhead&) = delete;

  // Entry `index`, the one after the entry taken last: its text or its rendering's error. Waits
  // for the worker; renders on the calling thread when no worker could be started. Throws nothing.
  [[nodiscard]] Result<std::string> take(std::size_t index);

 private:
  Result<std::string> render_one(std::size_t index);
  void work(std::stop_token stop);
  bool full() const;
  bool half_empty() const;

  const std::size_t count_;
  const Render render_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Result<std::string>> ready_;  // entries [taken_, rendered_): rendered, not yet taken
  std::size_t ready_bytes_ = 0;
  std::size_t taken_ = 0, rendered_ = 0;
  bool failed_ = false;  // a rendering failed: nothing after it is rendered
  bool worker_waiting_ = false, taker_waiting_ = false;
  std::jthread worker_;  // last: started once the rest is in place, stopped and joined first
};

}  // namespace velbrin::export_
