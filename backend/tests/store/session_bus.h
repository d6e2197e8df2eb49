// A private D-Bus session bus for one test process, started by the test itself and stopped with
// it: dbus-run-session runs a helper that brings up the wanted Secret Service, prints the bus
// address on its first line and lives until its standard input closes.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace velbrin::testing {

class SessionBus {
 public:
  // argv: the program that dbus-run-session runs inside the new session.
  explicit SessionBus(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> full = {"dbus-run-session", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "dbus-run-session", &fa, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("could not start dbus-run-session");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[1024] = {};
    if (!f || !fgets(line, sizeof line, f)) throw std::runtime_error("the session bus did not come up");
    fclose(f);
    address_ = line;
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    if (address_.empty()) throw std::runtime_error("the session bus gave no address");
  }
  ~SessionBus() {
    if (to_child_ >= 0) close(to_child_);  // the helper ends, and with it the session
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::string address_;
};

}  // namespace velbrin::testing
