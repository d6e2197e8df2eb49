// Test support for the trail, pin and settings bodies: a real lodrane.db file (WAL, foreign keys,
// every migration) behind a DbHandle, the op-log engine loaded from it, and a worker slot holding
// a thread-less worker whose due time shows each nudge.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "db/open.h"
#include "json/python_reference_testing.h"
#include "op_log/hlc.h"
#include "sync/config/worker_slot.h"

namespace velbrin::trails::testing {

struct Env {
  std::filesystem::path dir;
  std::shared_ptr<db::DbHandle> db;
  op_log::SharedEngine engine;
  sync::config::WorkerSlot slot;
  std::shared_ptr<std::atomic<std::int64_t>> due;

  Env() {
    char tmpl[] = "/tmp/velbrin_trails_XXXXXX";
    dir = mkdtemp(tmpl);
    auto c = db::Connection::open((dir / "lodrane.db").string(), db::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA foreign_keys=ON;"));
    auto m = db::run_migrations(*c);
    EXPECT_TRUE(m) << m.error().message;
    auto e = hlc::load(*c);
    EXPECT_TRUE(e) << e.error().message;
    engine = *e;
    db = std::make_shared<db::DbHandle>(std::move(*c));
    sync::config::SyncWorkerHandle h;
    due = h.due_at_ms;
    auto g = slot.lock();
    EXPECT_TRUE(g);
    g->exchange(std::move(h));
  }
  ~Env() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Whether a nudge came since the last call (and forget it).
  bool nudged() { return due->exchange(0) != 0; }

  void exec(const std::string& sql, const db::Params& p = {}) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  std::int64_t count(const std::string& sql, const db::Params& p = {}) {
    auto g = db->lock();
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : -1;
  }
  std::optional<std::string> text(const std::string& sql, const db::Params& p = {}) {
    auto g = db->lock();
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.opt_text(0); });
    if (!v) return std::nullopt;
    return *v;
  }

  struct Op {
    std::string kind;
    std::optional<std::string> doc_id;
    std::int64_t stream = 0;
    std::string payload;
  };
  // Every recorded operation, oldest first.
  std::vector<Op> ops() {
    auto g = db->lock();
    auto v = g->conn().query_map("SELECT op_kind, doc_id, stream_id, payload_blob FROM op_log ORDER BY hlc_ts", {},
                                 [](const db::Row& r) -> Result<Op> {
                                   auto b = r.blob(3);
                                   if (!b) return fail(b.error());
                                   return Op{*r.text(0), *r.opt_text(1), *r.integer(2), std::string(b->begin(), b->end())};
                                 });
    EXPECT_TRUE(v);
    return v ? *v : std::vector<Op>{};
  }
  // The payload without its stamp, for comparing against an expected object.
  static nlohmann::json unstamped(const Op& op) {
    auto j = nlohmann::json::parse(op.payload);
    j.erase("hlc_ts");
    return j;
  }
  // Every stored payload is python's sorted compact dump of itself.
  void expect_payloads_canonical() {
    std::vector<std::string> texts;
    for (const auto& op : ops()) texts.push_back(op.payload);
    auto py = json::testing::python_canonical(texts);
    ASSERT_EQ(py.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], py[i]);
  }

  void poison() {
    auto g = db->lock();
    ASSERT_TRUE(g);
    g->poison();
  }
};

}  // namespace velbrin::trails::testing

namespace velbrin::trails::testing {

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
