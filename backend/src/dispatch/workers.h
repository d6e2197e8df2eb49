// The two places where commands run, neither of them the GTK thread:
// - SerialQueue: one thread that runs jobs one at a time in the order they were posted (the
//   synchronous commands);
// - Pool: threads for slow jobs (relay calls, pairing polls, dialogs); a job that waits for
//   minutes holds one thread, so the pool grows on demand up to a cap instead of queueing behind it.
// Both stop and join their threads when destroyed; jobs still queued then are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velbrin::dispatch {

using Job = std::function<void()>;

class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Job job);

 private:
  void loop(std::stop_token st);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  std::jthread thread_;  // last: started after the queue exists, joined before it goes
};

class Pool {
 public:
  explicit Pool(std::size_t max_threads = 64);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(Job job);

 private:
  void loop(std::stop_token st);
  std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace velbrin::dispatch
