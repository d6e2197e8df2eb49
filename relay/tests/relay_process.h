// A real velbrin_relay process for tests: started on 127.0.0.1 with an ephemeral port and a fresh
// data folder (or on the database that `--database URL` in its arguments names), stopped (SIGTERM,
// then SIGKILL after a bounded wait) when the object goes away.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velbrin::relay::testing {

class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> extra = {}) : RelayProcess(std::move(extra), {}) {}

  // On a data folder the caller keeps (a restart serves what the last run stored there), and on
  // `listen` (a restart on the last run's address keeps the clients' relay URL).
  RelayProcess(std::vector<std::string> extra, std::filesystem::path data, std::string listen = "127.0.0.1:0")
      : data_(std::move(data)) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("velbrin-relay-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    if (data_.empty()) data_ = dir_ / "data";
    log_ = dir_ / "relay.log";
    // A relay on a database (its URL in `extra`) has no data folder.
    auto db = std::find(extra.begin(), extra.end(), "--database");
    if (db != extra.end() && db + 1 != extra.end()) database_ = *(db + 1);
    std::vector<std::string> args = {VELBRIN_RELAY_BIN, "--listen", listen};
    if (database_.empty()) args.insert(args.end(), {"--data", data_.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawn(args, log_);
    // A sanitizer build on a busy machine can take several seconds to start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log_);
      std::string line;
      while (std::getline(in, line)) {
        auto at = line.find("listening on ");
        if (at != std::string::npos) {
          url_ = line.substr(at + 13);
          return;
        }
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "velbrin_relay did not start; log:\n" << log_text();
  }

  ~RelayProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  // SIGKILL: the process ends at once, wherever it was.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // SIGTERM, then up to `bound` for the process to end: its exit status, or none when it did not
  // end in time (it is killed then).
  std::optional<int> terminate(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    std::optional<int> code;
    for (;;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return code;
  }

  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }
  std::filesystem::path data_dir() const { return data_; }
  std::string log_text() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The database this relay serves, or "" for one on a data folder.
  const std::string& database() const { return database_; }

  // Runs `velbrin_relay admin mint-token` against this relay's store; the token it prints.
  std::string mint_token(const std::string& user_id) const {
    auto out = dir_ / ("mint-" + std::to_string(std::rand()) + ".txt");
    pid_t p = database_.empty()
                  ? spawn({VELBRIN_RELAY_BIN, "admin", "mint-token", "--data", data_dir().string(), "--user", user_id}, out)
                  : spawn({VELBRIN_RELAY_BIN, "admin", "mint-token", "--database", database_, "--user", user_id}, out);
    int status = 0;
    waitpid(p, &status, 0);
    std::ifstream in(out);
    std::string token;
    std::getline(in, token);
    return token;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log) {
    pid_t pid = fork();
    if (pid == 0) {
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  std::filesystem::path dir_;
  std::filesystem::path data_;
  std::filesystem::path log_;
  std::string database_;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace velbrin::relay::testing
