// Operations recorded per second through OpLogEngine::apply (clock tick and upsert, payload
// stamping and sorted compact writing, epoch read, insert, row stamps) on a real WAL file, against
// bare INSERTs of the same op_log rows through one prepared statement on a twin file, in the same
// run. The ratio apply/bare is the figure; each side runs as the commands do, one autocommit
// statement at a time, with the file's default (full) synchronisation.
//
// Then the two reads of the log every launch makes (the clock's load, with the largest stamp the
// log holds, and the log's statistics) on a copy of the shared lived-in file (200,000 recorded
// saves) and on the empty folder's, beside the plain whole-log statements they replace, so that a
// cost that grows with the log shows as the lived-in/empty gap.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/fixture/lived_in.h"
#include "db/open.h"
#include "ids/uuid.h"
#include "logging/log.h"
#include "json/write.h"
#include "op_log/hlc.h"
#include "op_log/stats.h"
#include "time/time.h"

using namespace velbrin;

namespace {

db::Connection open_file(const std::filesystem::path& p, const char* synchronous) {
  auto c = db::Connection::open(p.string(), db::OpenMode::ReadWriteCreate);
  if (!c) { std::fprintf(stderr, "open: %s\n", c.error().message.c_str()); std::exit(1); }
  (void)c->execute_batch(fmt::format("PRAGMA journal_mode=WAL; PRAGMA synchronous={};", synchronous));
  if (auto m = db::run_migrations(*c); !m) { std::fprintf(stderr, "migrate: %s\n", m.error().message.c_str()); std::exit(1); }
  // The rows the operations touch exist, as they do when a command records.
  (void)c->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p1', '2024-05-01', 1, 'c', 'u')");
  (void)c->execute("INSERT INTO shared_objects (id, object_type, content, created_at, updated_at) VALUES ('s1', 'q', 'c', 'c', 'u')");
  (void)c->execute("INSERT INTO settings (key, value) VALUES ('theme', 'dark')");
  return std::move(*c);
}

std::vector<op_log::NewOp> workload(int n) {
  const std::string doc(600, 'x');  // a modest page document
  std::vector<op_log::NewOp> ops;
  for (int i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0:
        ops.push_back({"page_blob", "p1", {{"op", "save_page_content"}, {"page_id", "p1"}, {"fields", {{"content_json", doc}}}}, 1});
        break;
      case 1:
        ops.push_back({"pin_op", "s1", {{"op", "update_pin_content"}, {"pin_id", "s1"}, {"fields", {{"content", "c"}, {"title", nullptr}}}}, 0});
        break;
      default:
        ops.push_back({"setting_op", std::nullopt, {{"op", "set"}, {"key", "theme"}, {"value", "dark"}}, 0});
    }
  }
  return ops;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures {
  double apply_ops, bare_ops;
};

Figures run(const char* synchronous, int n) {
  char tmpl[] = "/tmp/velbrin_bench_oplog_XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  auto a = open_file(dir / "apply.db", synchronous);
  auto b = open_file(dir / "bare.db", synchronous);
  const auto ops = workload(n);

  // Rows as apply writes them, prepared ahead so the baseline measures the INSERT alone.
  struct Row { std::string id, kind; std::optional<std::string> doc; std::int64_t stream; db::Blob payload; std::int64_t hlc; };
  std::vector<Row> rows;
  rows.reserve(ops.size());
  std::int64_t stamp = hlc::pack(time::now_ms(), 0);
  for (const auto& op : ops) {
    nlohmann::json p = op.payload;
    p["hlc_ts"] = ++stamp;
    const std::string text = json::dump_compact_sorted(p);
    rows.push_back({ids::new_uuid_v4(), op.kind, op.doc_id, op.stream_id, db::Blob(text.begin(), text.end()), stamp});
  }

  auto engine = *hlc::load(a);
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& op : ops) {
    if (!engine->apply(a, op)) { std::fprintf(stderr, "apply failed\n"); std::exit(1); }
  }
  const double apply_s = seconds_since(t0);

  auto st = b.prepare("INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, applied_at, "
                      "created_at, epoch) VALUES (?, ?, ?, ?, ?, ?, 'local_only', ?, ?, ?)");
  t0 = std::chrono::steady_clock::now();
  for (const auto& r : rows) {
    const std::int64_t now = time::now_ms();
    if (!st->bind_all({r.id, r.kind, r.doc, r.stream, r.payload, r.hlc, now, now, 0}) || !st->step() || !st->reset()) {
      std::fprintf(stderr, "insert failed\n");
      std::exit(1);
    }
  }
  const double bare_s = seconds_since(t0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return {n / apply_s, n / bare_s};
}

std::int64_t count_rows(const db::Connection& c, const char* sql) {
  auto v = c.query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
  if (!v) bench::die(std::string(sql) + ": " + v.error().message);
  return *v;
}

// Median milliseconds of `n` runs of `fn` (after one untimed run that warms the page cache).
template <typename Fn>
double median_ms(int n, Fn&& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    t.push_back(seconds_since(t0) * 1000.0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void launch_reads() {
  struct Side {
    const char* name;
    std::filesystem::path folder;
  } sides[] = {{"empty", bench::empty_folder()}, {"lived-in", bench::lived_in_folder()}};
  std::printf("op_record: the launch reads of the log, median of 9 (ms)\n");
  for (const auto& side : sides) {
    const auto dir = bench::private_copy(side.folder);
    {
      auto c = db::Connection::open((dir / "lodrane.db").string(), db::OpenMode::ReadWriteCreate);
      if (!c) bench::die(c.error().message);
      if (auto m = db::run_migrations(*c); !m) bench::die(m.error().message);
      const auto ops = count_rows(*c, "SELECT COUNT(*) FROM op_log");
      const double load = median_ms(9, [&] {
        if (!hlc::load(*c)) bench::die("hlc::load failed");
      });
      const double stats = median_ms(9, [&] {
        if (!op_log::stats::collect(*c)) bench::die("stats::collect failed");
      });
      const double plain_max = median_ms(9, [&] {
        (void)count_rows(*c, "SELECT IFNULL(MAX(hlc_ts), 0) FROM op_log WHERE hlc_ts <= 9223372036854775807");
      });
      const double plain_counts = median_ms(9, [&] {
        for (const char* q : {"SELECT COUNT(*) FROM op_log", "SELECT COUNT(*) FROM op_log WHERE state = 'local_only'",
                              "SELECT COUNT(*) FROM op_log WHERE state = 'pending_upload'",
                              "SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL",
                              "SELECT COUNT(*) FROM (SELECT op_kind, COUNT(*) FROM op_log GROUP BY op_kind)"})
          (void)count_rows(*c, q);
      });
      std::printf("  %-8s (%7lld operations)  hlc::load %7.3f  (a plain MAX over the log %7.3f)   stats::collect %7.3f  "
                  "(plain COUNTs over the log %7.3f)\n",
                  side.name, static_cast<long long>(ops), load, plain_max, stats, plain_counts);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace

int main() {
  logging::set_stdout_enabled(false);
  std::printf("op_record: OpLogEngine::apply vs bare prepared INSERT of the same rows (WAL file, autocommit)\n");
  for (const char* sync : {"FULL", "NORMAL"}) {
    const int n = std::string(sync) == "FULL" ? 1500 : 6000;
    const auto f = run(sync, n);
    std::printf("  synchronous=%-6s apply %10.0f ops/s   bare insert %10.0f ops/s   ratio %.2f  (%d ops)\n", sync,
                f.apply_ops, f.bare_ops, f.apply_ops / f.bare_ops, n);
  }
  launch_reads();
  return 0;
}
