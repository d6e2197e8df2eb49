// One relay process's own connection to the shared database, beside its pool: it holds the
// process's advisory lock (which tells every process that this one is alive, so that staged
// uploads of a process that died can be told from those still arriving), listens for the changes
// other processes announce, announces this process's new entries, and sweeps what dead processes
// left staged.
//
//   pg::Listener listener(target, pool, sweep);
//   if (auto r = listener.start(); !r) ...;          // connected, locked, listening
//   listener.on_changes([](const std::optional<std::string>& user_id) { ... });
//   listener.announce(user_id);                      // after the entry's commit, before its ack
//
// Announcing is batched: PostgreSQL serialises every committing transaction that notified behind
// one database-wide lock, held through the commit, so a NOTIFY in each entry's own transaction
// queued every upload of every process behind it (and more processes meant a longer queue). Here
// the accounts whose entries committed meanwhile go out together in one notifying statement per
// round trip of this connection, whichever number of uploads are waiting.
//
// A lost connection is made again (with growing pauses, up to 5 s) and listens again; since the
// announcements meanwhile are gone, the callback is then called once with none. Announcements
// that could not be sent are kept and go out once the connection is back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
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
  // Tells every other process that `user_id` has a new entry. Returns once the announcement is
  // committed, or has failed (it is then kept for the next try), or at once while the connection
  // is down; never later than a few seconds.
  void announce(const std::string& user_id);

 private:
  [[nodiscard]] PgResult<void> connect();
  void run(std::stop_token stop);
  void deliver(const std::optional<std::string>& user_id);
  // False when the connection broke.
  [[nodiscard]] bool send_announcements();
  void set_connected(bool up);

  Target target_;
  Pool& pool_;
  Sweep sweep_;
  std::chrono::seconds sweep_every_;
  std::optional<Connection> conn_;  // touched by start() and then only by the thread
  std::atomic<std::int32_t> owner_{0};
  int wake_fd_ = -1;
  std::mutex changes_mu_;
  Changes changes_;
  // Accounts to announce, gathered for the next batch; a caller waits until its batch is through.
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::set<std::string> outbox_;
  std::uint64_t batch_ = 1;  // the batch that accounts added now go out in
  std::uint64_t done_ = 0;   // the last batch tried
  bool connected_ = false;
  std::jthread thread_;
};

}  // namespace velbrin::relay::pg
