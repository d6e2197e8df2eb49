/*
 * Keeps the open live streams of each account and queues events for them. LiveHub's calls find
 * subscribers by user id under the hub's lock and push to each; push takes that subscriber's own
 * lock and runs its waker, so locks are taken hub first, subscriber second. The stream's writer
 * then drains its queue with try_next, without touching the hub.
 */
#include "relay/src/live_hub.h"

namespace velbrin::relay {

std::optional<LiveEvent> LiveSubscriber::try_next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  LiveEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

// The waker runs with this lock held, and with the hub's too when the hub pushes, so calling back
// into either from it would deadlock.
void LiveSubscriber::push(LiveEvent ev) {
  std::lock_guard lock(mu_);
  // A stream that is not being read must not grow without bound: wake-ups coalesce.
  if (ev.name == "op" && !queue_.empty() && queue_.back().name == "op") {
    // Only the last queued event is replaced: unread op 7 then op 8 leaves op 8, while op, closed,
    // op keeps all three in order.
    queue_.back() = std::move(ev);
  } else {
    queue_.push_back(std::move(ev));
  }
  if (waker_) waker_();
}

void LiveSubscriber::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

std::shared_ptr<LiveSubscriber> LiveHub::subscribe(const std::string& user_id, const std::string& device_id) {
  auto s = std::make_shared<LiveSubscriber>(user_id, device_id);
  std::lock_guard lock(mu_);
  by_user_[user_id].insert(s);
  return s;
}

void LiveHub::unsubscribe(const std::shared_ptr<LiveSubscriber>& s) {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(s->user_id);
  if (it == by_user_.end()) return;
  it->second.erase(s);
  // An account without streams loses its key, which is why has_streams and accounts need only look
  // at keys.
  if (it->second.empty()) by_user_.erase(it);
}

void LiveHub::publish(const std::string& user_id, const std::string& name, const std::string& data) {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(user_id);
  if (it == by_user_.end()) return;
  for (const auto& s : it->second) s->push({name, data});
}

void LiveHub::close_device(const std::string& user_id, const std::string& device_id, const std::string& reason) {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(user_id);
  if (it == by_user_.end()) return;
  for (const auto& s : it->second)
    if (s->device_id == device_id) s->push({"closed", reason});
}

void LiveHub::close_all(const std::string& reason) {
  std::lock_guard lock(mu_);
  for (auto& [user, subs] : by_user_)
    for (const auto& s : subs) s->push({"closed", reason});
}

std::size_t LiveHub::open_streams() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [user, subs] : by_user_) n += subs.size();
  return n;
}

bool LiveHub::has_streams(const std::string& user_id) {
  std::lock_guard lock(mu_);
  return by_user_.contains(user_id);
}

std::vector<std::string> LiveHub::accounts() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [user, subs] : by_user_) out.push_back(user);
  return out;
}

}  // namespace velbrin::relay
