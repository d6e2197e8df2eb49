#include "db/handle.h"

namespace velbrin::db {

Guard::Guard(DbHandle* owner, std::unique_lock<std::mutex> lk, Connection* conn)
    : owner_(owner), lk_(std::move(lk)), conn_(conn), uncaught_at_start_(std::uncaught_exceptions()) {}

Guard::Guard(Guard&& o) noexcept
    : owner_(o.owner_), lk_(std::move(o.lk_)), conn_(o.conn_), uncaught_at_start_(o.uncaught_at_start_) {
  o.owner_ = nullptr;
}

Guard::~Guard() {
  // Unwinding past a held lock means the unit of work did not finish: the data may be half done.
  if (owner_ && lk_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_) owner_->poisoned_.store(true);
}

Connection Guard::replace(Connection next) {
  Connection old = std::move(*conn_);
  *conn_ = std::move(next);
  return old;
}

void Guard::poison() {
  if (owner_) owner_->poisoned_.store(true);
}

Result<Guard> DbHandle::lock() {
  waiting_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lk(mu_);
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  if (poisoned_.load()) {
    lk.unlock();
    return fail(std::string(kPoisonedLock));
  }
  return Guard(this, std::move(lk), &conn_);
}

}  // namespace velbrin::db
