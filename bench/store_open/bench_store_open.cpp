// What the launch open costs beyond keying the file. Both sides pay the same key derivation
// (256000 PBKDF2-HMAC-SHA512 iterations), which dominates; the launch open adds write-ahead-log
// mode and the 29 migration scripts, each of which stops at its first statement on a current file.
// The two are run alternately and their medians compared; the target is a ratio of at most 1.10.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crypto/keyed_open.h"
#include "crypto/launch_open.h"
#include "db/open.h"
#include "logging/log.h"
#include "bench/fixture/keyed_pages.h"

namespace fs = std::filesystem;
using namespace velbrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "correct horse battery staple";
constexpr std::int64_t kTargetBytes = 50ll * 1024 * 1024;
constexpr int kRounds = 9;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_store_open: %s\n", what.c_str());
  std::exit(1);
}

// An encrypted lodrane.db of about 50 MB: the full schema and pages with documents.
void make_database(const fs::path& data) {
  fs::create_directories(data);
  if (auto e = bench::fill_keyed_pages(data / db::kDatabaseFileName, kKey, kTargetBytes); !e.empty()) die(e);
}

double launch_open(const fs::path& data) {
  const auto t0 = Clock::now();
  auto h = crypto::open_database(data, std::string(kKey));
  const auto t1 = Clock::now();
  if (!h) die(h.error().message);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double bare_open(const fs::path& file) {
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    die("bare open failed");
  sqlite3_key(db, kKey, static_cast<int>(std::char_traits<char>::length(kKey)));
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  const auto t1 = Clock::now();
  sqlite3_close_v2(db);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  logging::set_stdout_enabled(false);
  const fs::path dir = fs::temp_directory_path() / ("velbrin-bench-store-" + std::to_string(getpid()));
  setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);  // a stale-key fallback must not touch the user's key
  setenv("FLATPAK_ID", "bench", 1);
  const fs::path data = dir / "data";
  make_database(data);
  const fs::path file = data / db::kDatabaseFileName;
  std::printf("store_open: encrypted file of %.1f MB\n", static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0));

  launch_open(data);  // warm the page cache and bring the file to its steady state
  bare_open(file);
  std::vector<double> launch, bare;
  for (int i = 0; i < kRounds; ++i) {
    launch.push_back(launch_open(data));
    bare.push_back(bare_open(file));
  }
  const double l = median(launch), b = median(bare);
  std::printf("store_open: crypto::open_database %.1f ms, baseline open+key+probe %.1f ms, ratio %.3f (target <= 1.10)\n",
              l, b, l / b);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
