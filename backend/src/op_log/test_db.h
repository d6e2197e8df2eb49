// Test support for the op-log tests: schema'd databases (in memory, or a real WAL file on disk)
// and a capture of what a logger writes.
#pragma once

#include <unistd.h>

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

namespace velbrin::op_log::testing {

inline db::Connection memory_db() {
  auto c = db::open_in_memory_with_schema();
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

// A fresh folder under /tmp holding lodrane.db in WAL mode with the full schema; removed at the end.
struct FileDb {
  std::filesystem::path dir;
  std::filesystem::path file;
  FileDb() {
    char tmpl[] = "/tmp/velbrin_oplog_XXXXXX";
    dir = mkdtemp(tmpl);
    file = dir / "lodrane.db";
  }
  ~FileDb() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  db::Connection open() const {
    auto c = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
    auto m = db::run_migrations(*c);
    EXPECT_TRUE(m) << m.error().message;
    return std::move(*c);
  }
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
