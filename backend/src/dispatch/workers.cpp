/*
 * Runs posted jobs on background threads: post() queues under the mutex and wakes a waiter, and
 * loop() takes jobs from the front.
 */
#include "dispatch/workers.h"

namespace velbrin::dispatch {

SerialQueue::SerialQueue() : thread_([this](std::stop_token st) { loop(st); }) {}

SerialQueue::~SerialQueue() {
  thread_.request_stop();
  cv_.notify_all();
}

void SerialQueue::post(Job job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SerialQueue::loop(std::stop_token st) {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait(lk, st, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the mutex released, so post() never waits for a job.
    job();
  }
}

Pool::Pool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

Pool::~Pool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  // Joining must happen without the mutex, which workers need to leave their wait; post() no
  // longer touches `threads_` once `stopping_` is set.
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();  // joins
}

void Pool::post(Job job) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // Compares with the whole queue: two idle threads and three queued jobs start a third thread.
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this](std::stop_token st) { loop(st); });
  }
  cv_.notify_one();
}

void Pool::loop(std::stop_token st) {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      ++idle_;
      bool got = cv_.wait(lk, st, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got || stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace velbrin::dispatch
