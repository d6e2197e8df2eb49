/*
 * Keeps one dedicated connection alive on a background thread that receives, sends and sweeps.
 * After start() has connected and swept once, run() sleeps in poll on the connection's socket and
 * an eventfd. Other threads call announce(), which puts an account in the outbox, writes to the
 * eventfd and waits until the thread has tried that batch; notifications from other processes go
 * out through deliver(). The outbox, batch numbers and connected flag share one mutex, and the
 * callback has its own.
 */
#include "relay/src/pg_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include <libpq-fe.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "relay/src/pg_schema.h"

namespace velbrin::relay::pg {

Listener::Listener(Target target, Pool& pool, Sweep sweep, std::chrono::seconds sweep_every)
    : target_(std::move(target)), pool_(pool), sweep_(std::move(sweep)), sweep_every_(sweep_every) {
  // Nonblocking, so that draining it when nothing was written returns at once. A failure is kept
  // as -1 and reported by start().
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Listener::~Listener() {
  if (thread_.joinable()) {
    // Stop is requested before the write, so the woken thread sees it; the descriptor is closed
    // only after the join, when nobody polls it.
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Listener::on_changes(Changes fn) {
  std::lock_guard lock(changes_mu_);
  changes_ = std::move(fn);
}

void Listener::deliver(const std::optional<std::string>& user_id) {
  // Held while the callback runs, so once on_changes returns the old callback is no longer
  // running. A callback must not call on_changes itself, as the mutex is not recursive.
  std::lock_guard lock(changes_mu_);
  if (changes_) changes_(user_id);
}

PgResult<void> Listener::connect() {
  // Everything is set up on a local connection that moves into conn_ last; a failing step closes
  // it and leaves conn_ untouched.
  auto c = Connection::open(target_);
  if (!c) return std::unexpected(c.error());
  // The process keeps its id across reconnections unless another process took it meanwhile.
  for (int attempt = 0;; ++attempt) {
    std::int32_t id = owner_;
    // The draw is 1 to 0x7ffffffe: it fits a signed 32-bit key and is never 0, which stands for no
    // id yet.
    if (id == 0 || attempt > 0) id = static_cast<std::int32_t>(1 + randombytes_uniform(0x7ffffffe));
    auto got = c->query("SELECT pg_try_advisory_lock($1, $2)", {static_cast<int>(kProcessLockClass), id});
    if (!got) return std::unexpected(got.error());
    if (got->text(0, 0) == "t") {
      owner_ = id;
      break;
    }
  }
  if (auto r = c->exec(std::string("LISTEN ") + kChangeChannel); !r) return std::unexpected(r.error());
  // What this connection writes (announcements, sweeps) may be lost in a crash of the server: the
  // listeners then connect again and wake every stream, and the sweep runs again. Not waiting for
  // the flush keeps the announcing lock (see the header) short.
  if (auto r = c->exec("SET synchronous_commit = off"); !r) return std::unexpected(r.error());
  conn_ = std::move(*c);
  return {};
}

void Listener::set_connected(bool up) {
  {
    std::lock_guard lock(out_mu_);
    connected_ = up;
  }
  out_cv_.notify_all();
}

void Listener::announce(const std::string& user_id) {
  std::unique_lock lock(out_mu_);
  // Stored before the connected check, so an account is kept while the connection is down. Being a
  // set, it sends an account added twice once per batch.
  outbox_.insert(user_id);
  if (!connected_) return;
  // Read under the same lock as the insert, so it names the batch that will carry this account.
  // With batch_ at 5, the thread takes batch 5, raises batch_ to 6 and sets done_ to 5, which ends
  // this wait.
  const std::uint64_t mine = batch_;
  lock.unlock();
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  lock.lock();
  out_cv_.wait_for(lock, std::chrono::seconds(3), [&] { return done_ >= mine || !connected_; });
}

// One statement for every account gathered since the last: a single transaction takes the
// announcing lock once for all of them.
bool Listener::send_announcements() {
  std::vector<std::string> ids;
  std::uint64_t batch = 0;
  {
    std::lock_guard lock(out_mu_);
    if (outbox_.empty()) return true;
    ids.assign(outbox_.begin(), outbox_.end());
    outbox_.clear();
    batch = batch_++;
  }
  auto r = conn_->query("SELECT pg_notify($1, u) FROM unnest($2::text[]) AS u", {kChangeChannel, text_array(ids)});
  {
    std::lock_guard lock(out_mu_);
    // Failed accounts go back for a later batch, yet done_ still advances, so callers are not held
    // up by retries.
    if (!r) outbox_.insert(ids.begin(), ids.end());
    done_ = batch;
  }
  out_cv_.notify_all();
  if (!r && !r.error().unavailable()) spdlog::warn("relay: announcing changes failed: {}", r.error().message);
  // Only a broken connection gives false; after other errors the connection stays in use.
  return r || !r.error().connection;
}

Result<void> Listener::start() {
  if (wake_fd_ < 0) return fail("relay store: no eventfd for the listener");
  if (auto r = connect(); !r) return fail("relay store: " + r.error().message);
  set_connected(true);
  // Runs on the caller's thread, before the other one exists, so the two never use conn_ at once.
  sweep_(*conn_);
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  return ok();
}

void Listener::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next_sweep = Clock::now() + sweep_every_;
  auto pause = std::chrono::milliseconds(100);
  bool lost = false;
  while (!stop.stop_requested()) {
    if (!conn_) {
      if (auto r = connect(); !r) {
        pollfd w{wake_fd_, POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(pause.count()));
        std::uint64_t n = 0;
        (void)!::read(wake_fd_, &n, sizeof n);
        // The pauses run 100, 200, 400 and so on to 3200 ms, then stay at 5000.
        pause = std::min(pause * 2, std::chrono::milliseconds(5000));
        continue;
      }
      pause = std::chrono::milliseconds(100);
      spdlog::info("relay: listening for changes on the database again");
      set_connected(true);
      sweep_(*conn_);
      next_sweep = Clock::now() + sweep_every_;
      // Called only once LISTEN is active again, so a change made from here on arrives as a
      // notification.
      if (lost) deliver(std::nullopt);
      lost = false;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now());
    pollfd fds[2] = {{PQsocket(conn_->raw()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 10000)));
    if (stop.stop_requested()) break;
    // Reading resets the counter; left set, it would make each later poll return at once.
    if (fds[1].revents & POLLIN) {
      std::uint64_t n = 0;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    bool broken = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && PQconsumeInput(conn_->raw()) == 0;
    if (!broken) broken = !send_announcements();
    if (!broken && Clock::now() >= next_sweep) {
      sweep_(*conn_);
      next_sweep = Clock::now() + sweep_every_;
    }
    if (broken || PQstatus(conn_->raw()) != CONNECTION_OK) {
      spdlog::warn("relay: the database connection for changes was lost; connecting again");
      conn_.reset();
      // Also releases callers waiting in announce().
      set_connected(false);
      lost = true;
      continue;
    }
    // Announcements arrive with any read on this connection, the sweep's included.
    std::set<std::string> changed;
    // Collected first and delivered after the loop, so three notifications for one account make
    // one call.
    while (PGnotify* n = PQnotifies(conn_->raw())) {
      // This process's own changes reached its streams when they were made.
      if (n->be_pid != conn_->backend_pid() && !pool_.is_own_backend(n->be_pid) && n->extra) changed.insert(n->extra);
      PQfreemem(n);
    }
    for (const auto& uid : changed) deliver(uid);
  }
  set_connected(false);
}

}  // namespace velbrin::relay::pg
