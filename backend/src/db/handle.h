// The database handle: the process's one connection behind one mutex. Holding a Guard is holding
// the database lock. A unit of work that throws while it holds the lock poisons it: every later
// lock() fails with kPoisonedLock, and background passes log and skip their turn.
//
//   auto g = handle.lock();
//   if (!g) return fail(g.error());            // "poisoned lock: another task failed inside"
//   auto rows = g->conn().execute("DELETE FROM lines WHERE id = ?", {id});
//
// The connection can be swapped in place (lock, unlock, change of encryption) while held.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::db {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class DbHandle;

class Guard {
 public:
  Guard(Guard&& o) noexcept;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard();

  Connection& conn() { return *conn_; }
  const Connection& conn() const { return *conn_; }
  Connection* operator->() { return conn_; }
  // Puts another connection in place of the current one and hands back the old one.
  Connection replace(Connection next);
  // Marks the lock poisoned on purpose (a failure that left the connection in doubt).
  void poison();

 private:
  friend class DbHandle;
  Guard(DbHandle* owner, std::unique_lock<std::mutex> lk, Connection* conn);
  DbHandle* owner_;
  std::unique_lock<std::mutex> lk_;
  Connection* conn_;
  int uncaught_at_start_;
};

class DbHandle {
 public:
  DbHandle() = default;
  explicit DbHandle(Connection c) : conn_(std::move(c)) {}
  DbHandle(const DbHandle&) = delete;
  DbHandle& operator=(const DbHandle&) = delete;

  // Waits for the lock; a poisoned lock is released at once and answered with kPoisonedLock.
  Result<Guard> lock();
  bool poisoned() const { return poisoned_.load(); }
  // Whether a caller is waiting in lock() now: a background pass ends its hold early for it.
  bool wanted() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // Tests and recovery paths only: clears the poison mark.
  void clear_poison() { poisoned_.store(false); }

 private:
  friend class Guard;
  std::mutex mu_;
  Connection conn_;
  std::atomic<bool> poisoned_{false};
  std::atomic<int> waiting_{0};
};

}  // namespace velbrin::db
