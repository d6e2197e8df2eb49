// One relay process's own connection to the shared database, beside its pool: it holds the
// process's advisory lock (which tells every process that this one is alive, so that staged
// uploads of a process that died can be told from those still arriving), listens for the changes
// other processes announce, and sweeps what dead processes left staged.
//
//   pg::Listener listener(target, pool, sweep);
//   if (auto r = listener.start(); !r) ...;          // connected, locked, listening
//   listener.on_changes([](const std::optional<std::string>& user_id) { ... });
//
// A lost connection is made again (with growing pauses, up to 5 s) and listens again; since the
// announcements meanwhile are gone, the callback is then called once with none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "error/error.h"
#include "relay/src/pg_connection.h"

namespace velbrin::relay::pg {

class Listener {
 public:
  using Sweep = std::function<void(Connection&)>;
  using Changes = std::function<void(const std::optional<std::string>&)>;

  // `sweep` runs on the listener's connection after each (re)connection and then every
  // `sweep_every`.
  Listener(Target target, Pool& pool, Sweep sweep, std::chrono::seconds sweep_every = std::chrono::seconds(10));
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] Result<void> start();
  // The id under which this process's advisory lock is held (the owner of its staged uploads).
  [[nodiscard]] std::int32_t owner() const { return owner_; }
  void on_changes(Changes fn);

 private:
  [[nodiscard]] PgResult<void> connect();
  void run(std::stop_token stop);
  void deliver(const std::optional<std::string>& user_id);

  Target target_;
  Pool& pool_;
  Sweep sweep_;
  std::chrono::seconds sweep_every_;
  std::optional<Connection> conn_;  // touched by start() and then only by the thread
  std::atomic<std::int32_t> owner_{0};
  int wake_fd_ = -1;
  std::mutex changes_mu_;
  Changes changes_;
  std::jthread thread_;
};

}  // namespace velbrin::relay::pg
