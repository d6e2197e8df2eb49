/*
 * Runs relay deletions on one worker thread fed by a queue. post appends and signals, and loop
 * takes the front entry under mu_ but makes the request with the lock released, so a post does not
 * wait for the network. wait_idle reads the queue together with running_, which both change under
 * mu_.
 */
#include "attachments/records/relay_deletes.h"

#include <optional>

#include "logging/log.h"
#include "sync/wire/attachment_object.h"

namespace velbrin::attachments {

namespace {

void warn_failed(const RetractedObject& o, const std::string& cause) {
  logging::logger("velbrin_lib::commands")
      ->warn("attachment_set_sync: delete_attachment for {} (object {}) failed (local flag stays off; relay object may "
             "still exist): {}",
             o.blob_hash, o.object_key, cause);
}

}  // namespace

void delete_retracted_object(const RetractedObject& o, const std::atomic<bool>* stop) {
  auto del = sync::wire::attachment_object::delete_object(o.relay_url, o.device, o.user_id, o.object_key, stop);
  if (!del) warn_failed(o, sync::wire::display_wire_error(del.error()));
}

RelayDeletes::RelayDeletes() : thread_([this](std::stop_token st) { loop(st); }) {}

RelayDeletes::~RelayDeletes() {
  stop_.store(true);
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const auto& o : jobs_) warn_failed(o, "the program ended before the request was made");
}

void RelayDeletes::post(RetractedObject object) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(object));
  }
  cv_.notify_one();
}

void RelayDeletes::wait_idle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return jobs_.empty() && !running_; });
}

void RelayDeletes::loop(std::stop_token st) {
  for (;;) {
    std::optional<RetractedObject> job;
    {
      std::unique_lock lk(mu_);
      // After a stop request this wait still returns true while entries remain, so the thread
      // leaves only on an empty queue. The destructor sets stop_ first, so those last requests
      // start with it set.
      if (!cv_.wait(lk, st, [this] { return !jobs_.empty(); })) return;
      job.emplace(std::move(jobs_.front()));
      jobs_.pop_front();
      // Set under the same lock as the pop; otherwise wait_idle could see an empty queue while
      // this job has yet to run.
      running_ = true;
    }
    delete_retracted_object(*job, &stop_);
    {
      std::lock_guard lk(mu_);
      running_ = false;
    }
    idle_.notify_all();
  }
}

}  // namespace velbrin::attachments
