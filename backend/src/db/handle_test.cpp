/*
 * Checks the database handle's lock over in-memory connections: poisoning by an exception, plain
 * release, the waiting flag across two threads, and swapping the connection under a held guard.
 * Each test builds its own handle, so no poison mark carries over.
 */
#include "db/handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace velbrin::db {
namespace {

DbHandle make() {
  auto c = Connection::open("", OpenMode::Memory);
  return DbHandle(std::move(*c));
}

TEST(DbHandle, ThrowingWhileHeldPoisonsForEveryLaterUser) {
  DbHandle h = make();
  try {
    auto g = h.lock();
    ASSERT_TRUE(g);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto g = h.lock();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, "poisoned lock: another task failed inside");
  }
  // The refused attempt released the mutex: another thread is refused too, not blocked.
  std::thread t([&] { EXPECT_FALSE(h.lock()); });
  t.join();
}

TEST(DbHandle, OrdinaryReleaseDoesNotPoison) {
  DbHandle h = make();
  { auto g = h.lock(); ASSERT_TRUE(g); }
  EXPECT_TRUE(h.lock());
}

TEST(DbHandle, WantedWhileAnotherCallerWaits) {
  DbHandle h = make();
  EXPECT_FALSE(h.wanted());
  auto g = h.lock();
  ASSERT_TRUE(g);
  // The holder's own lock is no waiter.
  EXPECT_FALSE(h.wanted());
  std::thread t([&] { EXPECT_TRUE(h.lock()); });
  // Gives the other thread about five seconds (5000 waits of 1 ms) to reach the mutex, and stops
  // as soon as it is counted as waiting.
  for (int i = 0; i < 5000 && !h.wanted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(h.wanted());
  { auto released = std::move(*g); }
  // Moving the guard out of g and letting it die released the mutex; with g still holding it, this
  // join would never return.
  t.join();
  EXPECT_FALSE(h.wanted());
}

TEST(DbHandle, ReplaceSwapsTheConnectionInPlace) {
  DbHandle h = make();
  {
    auto g = h.lock();
    ASSERT_TRUE(g->conn().execute_batch("CREATE TABLE a(x)"));
    auto next = Connection::open("", OpenMode::Memory);
    Connection old = g->replace(std::move(*next));
    EXPECT_TRUE(old.is_open());
  }
  auto g = h.lock();
  // Each in-memory database is separate, so table a went with the old connection.
  EXPECT_FALSE(g->conn().execute("SELECT * FROM a"));
}

}  // namespace
}  // namespace velbrin::db
