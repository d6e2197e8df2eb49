// Deleting at the relay the object of an attachment whose sharing was switched off. The switch
// itself (flag, retraction, object columns) commits at once; the relay request may take a minute
// when the relay stalls or cannot be reached, so it runs on a thread of its own and never holds up
// the commands queued behind the switch (page saves among them).
//
//   auto deletes = std::make_shared<attachments::RelayDeletes>();
//   attachments::attachment_set_sync(db, engine, slot, hash, false,
//                                    [&](RetractedObject o) { deletes->post(std::move(o)); });
//
// A failed deletion is only logged: the local flag stays off and the relay object may remain.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "sync/keys.h"

namespace velbrin::attachments {

// What the relay deletion needs, taken under the database lock when sharing went off.
struct RetractedObject {
  std::string relay_url;
  std::string user_id;
  sync::keys::DeviceKeys device;
  std::string blob_hash;
  std::string object_key;
};

// Deletes the object at the relay and logs a failure as a warning. `stop` ends a wait within
// about a quarter of a second.
void delete_retracted_object(const RetractedObject& object, const std::atomic<bool>* stop = nullptr);

// One thread that runs the posted deletions in order. Destroying it ends the request in flight
// within about a quarter of a second and drops the ones still queued (each logged as failed).
class RelayDeletes {
 public:
  RelayDeletes();
  ~RelayDeletes();
  RelayDeletes(const RelayDeletes&) = delete;
  RelayDeletes& operator=(const RelayDeletes&) = delete;

  void post(RetractedObject object);
  // Blocks until every deletion posted so far has run.
  void wait_idle();

 private:
  void loop(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any idle_;
  std::deque<RetractedObject> jobs_;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  std::jthread thread_;  // last: started once the queue exists, joined before it goes
};

}  // namespace velbrin::attachments
