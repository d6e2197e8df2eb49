// Test support for the export checks: a real database file holding a few pages, the output of
// outside programs, and whole-file reads.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "db/handle.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::export_::testing {

struct Ran {
  int status = -1;  // exit code
  std::string out;  // standard output and standard error
};

inline Ran run(const std::string& cmd) {
  Ran r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string shell_quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::filesystem::path testdata(const std::string& name) {
  return std::filesystem::path(VELBRIN_SOURCE_DIR) / "backend/src/export/testdata" / name;
}

// Pages of 2024-05-01 (numbers 1 and 2) and 2024-05-03; page p2 holds open, struck and other lines.
inline void seed_pages(const db::Connection& c) {
  auto exec = [&](const char* sql, const db::Params& p) {
    auto r = c.execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  };
  const char* page = "INSERT INTO pages (id, date, page_number, what_matters_now, what_shifted, created_at, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)";
  exec(page, {"p2", "2024-05-01", 2, "ship the *draft*", "less # noise", "2024-05-01T08:00:00+00:00", "x"});
  exec(page, {"p1", "2024-05-01", 1, "", nullptr, "2024-05-01T07:00:00+00:00", "x"});
  exec(page, {"p3", "2024-05-03", 1, nullptr, "", "2024-05-03T07:00:00+00:00", "x"});
  const char* line = "INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES (?, ?, ?, ?, ?, 'x')";
  // Inserted out of order: the export orders by position.
  exec(line, {"l3", "p2", 3, "Open is not open", "Open"});
  exec(line, {"l0", "p2", 0, "plan the week", "settled"});
  exec(line, {"l2", "p2", 2, "old ~~idea~~", "struck"});
  exec(line, {"l1", "p2", 1, "call \xc3\x85sa", "open"});
  exec(line, {"l9", "p3", 0, "later", "settled"});
}

// The document of page p2: a heading and a paragraph with a bold word, written as the editor
// writes it.
inline constexpr const char* kPageDocument =
    R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2,"blockId":"h2"},"content":[{"type":"text","text":"Plan"}]},)"
    R"({"type":"paragraph","attrs":{"blockId":"b2"},"content":[{"type":"text","text":"the "},{"type":"text","marks":[{"type":"bold"}],)"
    R"("text":"river"},{"type":"text","text":" ran * high"}]}]})";

// The pages' documents: p2 its writing, p1 the one empty paragraph of a blank page, p3 none.
inline void seed_documents(const db::Connection& c) {
  for (const auto& [id, doc] : {std::pair<const char*, const char*>{"p2", kPageDocument},
                                {"p1", R"({"type":"doc","content":[{"type":"paragraph"}]})"}}) {
    auto r = c.execute("UPDATE pages SET content_json = ? WHERE id = ?", {doc, id});
    ASSERT_TRUE(r) << r.error().message;
  }
}

}  // namespace velbrin::export_::testing
