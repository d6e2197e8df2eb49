// Fan-out of live events to every open stream of an account.
//
//   auto sub = hub.subscribe(user_id, device_id);
//   sub->set_waker([&] { wake_the_writer(); });   // called (under the subscriber's lock) on push
//   while (auto ev = sub->try_next()) write(*ev);
//   hub.publish(user_id, "op", R"({"user_seq":7})");
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velbrin::relay {

struct LiveEvent {
  std::string name;
  std::string data;
};

class LiveSubscriber {
 public:
  LiveSubscriber(std::string user, std::string device) : user_id(std::move(user)), device_id(std::move(device)) {}
  // The next queued event, or none.
  std::optional<LiveEvent> try_next();
  void push(LiveEvent ev);
  // Called after each push; an empty function stops the calls. It must not block.
  void set_waker(std::function<void()> waker);

  const std::string user_id;
  const std::string device_id;

 private:
  std::mutex mu_;
  std::deque<LiveEvent> queue_;
  std::function<void()> waker_;
};

class LiveHub {
 public:
  std::shared_ptr<LiveSubscriber> subscribe(const std::string& user_id, const std::string& device_id);
  void unsubscribe(const std::shared_ptr<LiveSubscriber>& s);
  void publish(const std::string& user_id, const std::string& name, const std::string& data);
  void close_device(const std::string& user_id, const std::string& device_id, const std::string& reason);
  void close_all(const std::string& reason);
  std::size_t open_streams();
  bool has_streams(const std::string& user_id);
  // The accounts with at least one open stream.
  std::vector<std::string> accounts();

 private:
  std::mutex mu_;
  std::map<std::string, std::set<std::shared_ptr<LiveSubscriber>>> by_user_;
};

}  // namespace velbrin::relay
