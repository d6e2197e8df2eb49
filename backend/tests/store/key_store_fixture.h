// Shared pieces of the key-storage tests: a throw-away key folder (LOCALAPPDATA), databases to
// load against, the state file, the worker's queue drained, the threads of this process, the
// crypto module's log lines and the real secret-tool.
#pragma once

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <string>

#include "crypto/key_store.h"
#include "crypto/keyed_open.h"
#include "crypto/private_file.h"
#include "crypto/os_keyring.h"
#include "logging/log.h"

namespace velbrin::testing {

namespace fs = std::filesystem;

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::set_stdout_enabled(false);
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("velbrin-keys-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
    unsetenv("FLATPAK_ID");
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink_->set_pattern("%l %v");
    logging::logger("velbrin_lib::crypto")->sinks().push_back(sink_);
  }
  void TearDown() override {
    if (drain_on_teardown_) drain_worker();
    auto& sinks = logging::logger("velbrin_lib::crypto")->sinks();
    std::erase(sinks, sink_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path key_file() const { return crypto::key_file_path(); }
  fs::path state_file() const { return crypto::keyring_state_path(key_file()); }
  std::string account() const { return crypto::keyring_account(key_file()); }

  // The state file's content, or "<none>".
  std::string state() const {
    auto s = crypto::read_whole_file(state_file());
    return s ? *s : "<none>";
  }
  void put_state(const std::string& text) {
    ASSERT_TRUE(crypto::ensure_private_dir(key_file().parent_path()));
    ASSERT_TRUE(crypto::write_private_file(state_file(), text));
  }
  // A key file written directly, with nothing mirrored.
  void put_key_file(const std::string& key) {
    ASSERT_TRUE(crypto::ensure_private_dir(key_file().parent_path()));
    ASSERT_TRUE(crypto::write_private_file(key_file(), key));
  }

  // A real SQLCipher file. Its key derivation is cut to a few iterations: these tests only need a
  // file that cannot be read without a key, and the full derivation is slow under the sanitizers.
  fs::path encrypted_db() {
    const fs::path p = dir_ / "enc.db";
    if (!fs::exists(p)) {
      auto c = db::Connection::open(p.string(), db::OpenMode::ReadWriteCreate);
      EXPECT_TRUE(c);
      EXPECT_EQ(sqlite3_key(c->raw(), "db passphrase", 13), SQLITE_OK);
      EXPECT_TRUE(c->execute_batch("PRAGMA kdf_iter = 1000; CREATE TABLE t (x);"));
    }
    EXPECT_TRUE(crypto::looks_encrypted(p));
    return p;
  }
  fs::path plain_db() {
    const fs::path p = dir_ / "plain.db";
    if (!fs::exists(p)) {
      auto c = crypto::open_plain(p);
      EXPECT_TRUE(c);
      EXPECT_TRUE(c->execute_batch("CREATE TABLE t (x);"));
    }
    return p;
  }

  // Waits until every job queued so far has run.
  static void drain_worker() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    crypto::os::queue_job([done] { done->set_value(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  std::vector<std::string> log_lines() const {
    auto lines = sink_->last_formatted();
    for (auto& l : lines)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return lines;
  }
  // Forgets the lines logged so far.
  void clear_log() {
    auto& sinks = logging::logger("velbrin_lib::crypto")->sinks();
    std::erase(sinks, sink_);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink_->set_pattern("%l %v");
    sinks.push_back(sink_);
  }

  fs::path dir_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  // Off where a job is left waiting on a credential store that never answers: it ends when the
  // test's session bus goes.
  bool drain_on_teardown_ = true;
};

// Names of this process's threads.
inline std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string n;
    std::getline(in, n);
    names.insert(n);
  }
  return names;
}

// Runs a command, answering its exit status and standard output.
inline std::pair<int, std::string> run(const std::string& cmd, const std::string& input = "") {
  const std::string full = input.empty() ? cmd : "printf '%s' '" + input + "' | " + cmd;
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = p ? pclose(p) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace velbrin::testing
