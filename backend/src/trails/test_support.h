// Test support for the trail, pin and settings bodies: the command bodies' test database (see
// commands/test_support.h) whose worker slot holds a thread-less worker, so that the due time it
// leaves shows each nudge, and rows inserted directly with fixed times.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "commands/test_support.h"

namespace velbrin::trails::testing {

struct Env : commands::testing::TestDb {
  std::shared_ptr<std::atomic<std::int64_t>> due;

  Env() : TestDb("velbrin_trails") {
    sync::config::SyncWorkerHandle h;
    due = h.due_at_ms;
    auto g = slot.lock();
    EXPECT_TRUE(g);
    g->exchange(std::move(h));
  }

  // Whether a nudge came since the last call (and forget it).
  bool nudged() { return due->exchange(0) != 0; }
};

// Rows inserted directly, with fixed times so orders are predictable.
inline void add_trail(Env& env, const std::string& id, const std::optional<std::string>& parent = std::nullopt,
                      const std::string& mode = "discrete", const std::string& created = "2024-01-01T00:00:00+00:00") {
  env.exec("INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES (?, ?, ?, ?, ?)",
           {id, "name " + id, created, mode, parent});
}
inline void add_page(Env& env, const std::string& id, const std::optional<std::string>& trail, int number = 1,
                     const std::string& created = "2024-01-01T00:00:00+00:00", const std::string& date = "2024-01-01",
                     const std::optional<std::string>& content = std::nullopt) {
  env.exec("INSERT INTO pages (id, date, page_number, created_at, updated_at, lineage_id, content_json) "
           "VALUES (?, ?, ?, ?, ?, ?, ?)",
           {id, date, number, created, created, trail, content});
}
inline void add_pin(Env& env, const std::string& id, const std::optional<std::string>& trail,
                    const std::optional<std::string>& page = std::nullopt, const std::string& content = "c",
                    const std::string& status = "open", const std::string& updated = "2024-01-01T00:00:00+00:00") {
  env.exec("INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, content, status, created_at, "
           "updated_at) VALUES (?, ?, ?, 'note', ?, ?, ?, ?)",
           {id, trail, page, content, status, updated, updated});
}

}  // namespace velbrin::trails::testing
