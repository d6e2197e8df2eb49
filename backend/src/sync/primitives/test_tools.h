// Test helpers for driving outside programs (b3sum, age, openssl, python3) from the crypto tests.
// Header-only; test programs include it directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "encoding/hex.h"

namespace velbrin::testing_tools {

struct CommandResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
};

// Runs a shell command, capturing its standard output (standard error goes to /dev/null).
inline CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs a command with standard error captured as well (for checking refusal messages).
inline CommandResult run_with_stderr(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A private temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velbrin-crypto-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d) path_ = d;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const void* data, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
inline void write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  write_file(path, data.data(), data.size());
}
inline void write_file(const std::string& path, const std::string& data) { write_file(path, data.data(), data.size()); }

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> unhex(std::string_view h) {
  auto v = encoding::hex_decode(h);
  return v ? *v : std::vector<std::uint8_t>{};
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// True when a program is on PATH (the crypto interop tests need age, b3sum, openssl, python3).
inline bool have(const std::string& program) { return run("command -v " + program).status == 0; }

}  // namespace velbrin::testing_tools
