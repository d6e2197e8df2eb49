// What the crash-safe re-key costs beyond the export it is built on. Both sides open the file with
// its key and export every page into a new file under another key; the re-key adds the checkpoint
// and journal-mode switch, the flushes of the staged copy and of the folder, the backup link, the
// rename and the verifying open (one more key derivation). The two alternate on the same file and
// their medians are compared; the target is a ratio of at most 1.2.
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
#include "crypto/rekey.h"
#include "db/open.h"
#include "logging/log.h"
#include "bench/fixture/keyed_pages.h"

namespace fs = std::filesystem;
using namespace velbrin;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kTargetBytes = 200ll * 1024 * 1024;
constexpr int kRounds = 3;
const std::string kKeys[2] = {"correct horse battery staple", "staple battery horse correct"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_rekey: %s\n", what.c_str());
  std::exit(1);
}

void make_database(const fs::path& file) {
  if (auto e = bench::fill_keyed_pages(file, kKeys[0], kTargetBytes, "PRAGMA journal_mode=DELETE;"); !e.empty()) die(e);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double rekey(const fs::path& file, const std::string& from, const std::string& to) {
  const auto t0 = Clock::now();
  if (auto r = crypto::rekey_database(file, from, to); !r) die(r.error().message);
  return ms_since(t0);
}

// The engine's own export, bare: open, key, probe, attach under the new key, export, detach.
double bare_export(const fs::path& file, const std::string& key, const std::string& to, const fs::path& out) {
  fs::remove(out);
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) die("bare open failed");
  sqlite3_key(db, key.data(), static_cast<int>(key.size()));
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS staged KEY ?2;", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, out.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "SELECT sqlcipher_export('staged'); DETACH DATABASE staged;", nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    die(sqlite3_errmsg(db));
  sqlite3_close_v2(db);
  return ms_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  logging::set_stdout_enabled(false);
  const fs::path dir = fs::temp_directory_path() / ("velbrin-bench-rekey-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / db::kDatabaseFileName;
  const fs::path out = dir / "export.db";
  make_database(file);
  std::printf("rekey: encrypted file of %.1f MB\n", static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0));

  std::vector<double> ours, bare;
  int k = 0;
  bare_export(file, kKeys[k], kKeys[1 - k], out);  // warm the page cache
  for (int i = 0; i < kRounds; ++i) {
    ours.push_back(rekey(file, kKeys[k], kKeys[1 - k]));
    k = 1 - k;
    bare.push_back(bare_export(file, kKeys[k], kKeys[1 - k], out));
  }
  const double o = median(ours), b = median(bare);
  std::printf("rekey: crypto::rekey_database %.0f ms, baseline bare sqlcipher_export %.0f ms, ratio %.3f (target <= 1.20)\n",
              o, b, o / b);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
