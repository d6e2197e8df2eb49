// Test support for the command bodies: a real database file on disk (WAL, foreign keys, every
// migration) behind the shared handle, an op-log engine loaded from it and an empty worker slot,
// plus small query, operation-log and process helpers.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "db/open.h"
#include "json/python_reference_testing.h"
#include "models/answers.h"
#include "op_log/hlc.h"
#include "sync/config/worker_slot.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::commands::testing {

struct TestDb {
  test_fixtures::TempDir tmp;
  std::filesystem::path dir;
  std::filesystem::path file;
  std::shared_ptr<db::DbHandle> db;
  op_log::SharedEngine engine;
  sync::config::WorkerSlot slot;

  // `prefix` names the temporary folder under /tmp.
  explicit TestDb(const std::string& prefix = "velbrin_pages") : tmp(prefix), dir(tmp.path()), file(dir / "lodrane.db") {
    auto c = test_fixtures::open_schema_db(file);
    auto e = hlc::load(c);
    EXPECT_TRUE(e) << e.error().message;
    engine = *e;
    db = std::make_shared<db::DbHandle>(std::move(c));
  }
  ~TestDb() { db.reset(); }  // closed before the folder goes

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
  // The first row's text; a failed read is a test failure.
  std::string text(const std::string& sql, const db::Params& p = {}) {
    auto g = db->lock();
    EXPECT_TRUE(g);
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.text(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : std::string();
  }
  // The first row's text; absent for NULL, for no row and for a failed read.
  std::optional<std::string> opt_text(const std::string& sql, const db::Params& p = {}) {
    auto g = db->lock();
    if (!g) return std::nullopt;
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.opt_text(0); });
    if (!v) return std::nullopt;
    return *v;
  }
  // A page row with the given id, date and number.
  void add_page(const std::string& id, const std::string& date, int number) {
    exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES (?, ?, ?, "
         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
         {id, date, number});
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
    EXPECT_TRUE(g);
    if (!g) return {};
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

  // Marks the lock as left by a failed task.
  void poison() {
    auto g = db->lock();
    ASSERT_TRUE(g);
    g->poison();
  }
};

// The ids of a page list, in its order.
inline std::vector<std::string> ids_of(const std::vector<models::PageSummary>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.id);
  return out;
}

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
