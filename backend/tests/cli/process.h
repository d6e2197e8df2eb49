// Running the real velbrin_cli (and Debian's sqlite3, python3 and the GLib probe beside it) as
// child processes for the console tool's checks: arguments, standard input, environment and
// working folder in; exit code and both output streams out.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace velbrin::cli_test {

namespace fs = std::filesystem;

inline const std::string kCli = VELBRIN_CLI_PROGRAM;

struct Outcome {
  int code = -1;         // exit code, -1 when the program did not exit
  int signal = 0;        // the signal that ended it, if one did
  std::string out;
  std::string err;
};

struct Invocation {
  std::vector<std::string> args;
  std::string input;                                      // standard input
  std::optional<std::map<std::string, std::string>> env;  // exactly this environment when given
  fs::path cwd = fs::temp_directory_path();
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline Outcome run_program(const std::string& program, const Invocation& inv) {
  char tmpl[] = "/tmp/velbrin_cli_run_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  const fs::path dir = tmpl;
  spit(dir / "in", inv.input);
  std::vector<std::string> env_text;
  if (inv.env)
    for (const auto& [k, v] : *inv.env) env_text.push_back(k + "=" + v);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(120);  // a hung child ends its case instead of the suite
    if (chdir(inv.cwd.c_str()) != 0) _exit(127);
    const int i = open((dir / "in").c_str(), O_RDONLY);
    const int o = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : inv.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), inv.env ? envp.data() : environ);
    _exit(127);
  }
  Outcome r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

inline Outcome cli(std::vector<std::string> args, std::string input = "") {
  Invocation inv;
  inv.args = std::move(args);
  inv.input = std::move(input);
  return run_program(kCli, inv);
}

// Debian's sqlite3 on the file: fields separated by U+001F, rows ended by U+001E.
inline Outcome sqlite3(const fs::path& db, const std::string& sql) {
  Invocation inv;
  inv.args = {"-batch", "-noheader", "-separator", "\x1f", "-newline", "\x1e", db.string()};
  inv.input = sql;
  return run_program("/usr/bin/sqlite3", inv);
}

inline std::vector<std::vector<std::string>> rows_of(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\x1e', start);
    if (end == std::string::npos) end = out.size();
    std::vector<std::string> row;
    const std::string line = out.substr(start, end - start);
    std::size_t f = 0;
    for (;;) {
      const std::size_t g = line.find('\x1f', f);
      row.push_back(line.substr(f, g == std::string::npos ? std::string::npos : g - f));
      if (g == std::string::npos) break;
      f = g + 1;
    }
    rows.push_back(std::move(row));
    start = end + 1;
  }
  return rows;
}

inline Outcome python3(const std::string& script, std::vector<std::string> args = {}) {
  Invocation inv;
  inv.args = {"-c", script};
  for (auto& a : args) inv.args.push_back(std::move(a));
  return run_program("/usr/bin/env", [&] {
    Invocation w = inv;
    w.args.insert(w.args.begin(), "python3");
    return w;
  }());
}

// An SQL string literal for a test's own fixed texts.
inline std::string sql_literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace velbrin::cli_test
