// Test support for the command bodies: a real database file on disk with the full schema, the
// shared handle, an op-log engine and an empty worker slot, plus small query and process helpers.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/handle.h"
#include "db/open.h"
#include "op_log/hlc.h"
#include "sync/config/worker_slot.h"

namespace velbrin::commands::testing {

struct TestDb {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::unique_ptr<db::DbHandle> db;
  op_log::SharedEngine engine;
  sync::config::WorkerSlot slot;

  TestDb() {
    char tmpl[] = "/tmp/velbrin_pages_XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir / "lodrane.db";
    auto c = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
    auto m = db::run_migrations(*c);
    EXPECT_TRUE(m) << m.error().message;
    auto e = hlc::load(*c);
    EXPECT_TRUE(e) << e.error().message;
    engine = *e;
    db = std::make_unique<db::DbHandle>(std::move(*c));
  }
  ~TestDb() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void exec(const std::string& sql, const db::Params& p = {}) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  std::int64_t count(const std::string& sql, const db::Params& p = {}) {
    auto g = db->lock();
    EXPECT_TRUE(g);
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : -1;
  }
  std::string text(const std::string& sql, const db::Params& p = {}) {
    auto g = db->lock();
    EXPECT_TRUE(g);
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.text(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : std::string();
  }
  // A page row with the given id, date and number.
  void add_page(const std::string& id, const std::string& date, int number) {
    exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES (?, ?, ?, "
         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
         {id, date, number});
  }
};

// Runs a shell command and answers its standard output.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

}  // namespace velbrin::commands::testing
