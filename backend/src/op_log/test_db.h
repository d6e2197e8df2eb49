// Test support for the op-log tests: schema'd databases (in memory, or a real WAL file on disk)
// and a capture of what a logger writes.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "db/open.h"
#include "logging/log.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::op_log::testing {

inline db::Connection memory_db() {
  auto c = db::open_in_memory_with_schema();
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

// A fresh folder under /tmp holding lodrane.db in WAL mode with the full schema; removed at the end.
struct FileDb {
  test_fixtures::TempDir tmp{"velbrin_oplog"};
  std::filesystem::path dir = tmp.path();
  std::filesystem::path file = dir / "lodrane.db";
  db::Connection open() const { return test_fixtures::open_schema_db(file); }
};

inline std::int64_t count(const db::Connection& c, const std::string& sql, const db::Params& p = {}) {
  auto v = c.query_row(sql, p, [](const db::Row& r) { return r.integer(0); });
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
  return v ? *v : -1;
}

// Collects the messages one logger writes while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : logger_(logging::logger(target)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
    logging::set_stdout_enabled(false);  // expected warnings need not flood the test output
  }
  ~LogCapture() {
    auto& s = logger_->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    logging::set_stdout_enabled(true);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(sink_->mu_lines);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex mu_lines;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& m) override {
      std::lock_guard lk(mu_lines);
      lines.emplace_back(m.payload.data(), m.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velbrin::op_log::testing
