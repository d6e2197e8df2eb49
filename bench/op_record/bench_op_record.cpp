// Operations recorded per second through OpLogEngine::apply (clock tick and upsert, payload
// stamping and sorted compact writing, epoch read, insert, row stamps) on a real WAL file, against
// bare INSERTs of the same op_log rows through one prepared statement on a twin file, in the same
// run. The ratio apply/bare is the figure; each side runs as the commands do, one autocommit
// statement at a time, with the file's default (full) synchronisation.
//
// Then what the log costs in file bytes as a person writes, each beside the log as it was when
// every save was kept (the same saves, each one a full row with its sealed copy), in the same run:
//  - a lived-in file with realistic documents (about 3 KB, saved in bursts as typing makes them,
//    sync on: a save is sent when the 2 s debounce passes before the next one, and the worker's
//    compaction follows each upload): operation-log bytes (table and indexes, from dbstat) / all
//    other bytes;
//  - an hour of typing on a 5,000-word page, a save every 4 s (900 saves, each one sent before the
//    next): growth of the file.
//
// Then the two reads of the log every launch makes (the clock's load, with the largest stamp the
// log holds, and the log's statistics) on a copy of the shared lived-in file (200,000 recorded
// saves) and on the empty folder's, beside the plain whole-log statements they replace, so that a
// cost that grows with the log shows as the lived-in/empty gap.
//
//   bench_op_record            everything
//   bench_op_record --bytes    the file bytes of the log only
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/fixture/figure.h"
#include "bench/fixture/lived_in.h"
#include "commands/page_content.h"
#include "db/handle.h"
#include "op_log/compaction.h"
#include "sync/config/worker_slot.h"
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

// ---- the file bytes of the log ----

// The bytes of each table with its indexes, from Debian's sqlite3 (dbstat), after a checkpoint.
struct Bytes {
  double op_log = 0, other = 0, free = 0;
};
Bytes file_bytes(const std::filesystem::path& file) {
  const std::string cmd = fmt::format(
      "sqlite3 '{}' \"SELECT CASE WHEN IFNULL(m.tbl_name, d.name) IN ('op_log', 'op_log_counts') THEN 'log' ELSE 'other' END, "
      "SUM(d.pgsize) FROM dbstat d LEFT JOIN sqlite_schema m ON m.name = d.name GROUP BY 1; "
      "SELECT 'free', (SELECT freelist_count FROM pragma_freelist_count) * (SELECT page_size FROM pragma_page_size);\"",
      file.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) bench::die("popen sqlite3 failed");
  Bytes b;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    const auto bar = l.find('|');
    if (bar == std::string::npos) continue;
    const double v = std::stod(l.substr(bar + 1));
    const std::string what = l.substr(0, bar);
    if (what == "log") b.op_log = v;
    else if (what == "other") b.other = v;
    else if (what == "free") b.free = v;
  }
  if (::pclose(p) != 0) bench::die("sqlite3 dbstat failed: " + cmd);
  return b;
}

std::uintmax_t checkpointed_size(const db::Connection& c, const std::filesystem::path& file) {
  (void)c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
  return std::filesystem::file_size(file);
}

db::Connection open_growth_file(const std::filesystem::path& file) {
  auto c = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
  if (!c) bench::die(c.error().message);
  // Sizes do not depend on the synchronisation; the fixture is built without waiting on the disk.
  (void)c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
  if (auto m = db::run_migrations(*c); !m) bench::die(m.error().message);
  return std::move(*c);
}

// A document of about `bytes` whose paragraph `edit % paragraphs` carries the edit number, as a
// person's typing changes one place at a time.
struct TypedPage {
  std::vector<std::string> paragraphs;
  std::string at(int edit) const {
    nlohmann::json doc = {{"type", "doc"}, {"content", nlohmann::json::array()}};
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      std::string text = paragraphs[i];
      if (i == static_cast<std::size_t>(edit) % paragraphs.size()) text += fmt::format(" and then {}", edit);
      doc["content"].push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}});
    }
    return doc.dump();
  }
};
TypedPage typed_page(std::mt19937& rng, const std::vector<std::string>& vocab, std::size_t bytes) {
  TypedPage t;
  std::size_t size = 40;
  while (size < bytes) {
    std::string text;
    for (int w = 0; w < 30; ++w) {
      if (w) text.push_back(' ');
      text += vocab[std::uniform_int_distribution<std::size_t>(0, vocab.size() - 1)(rng)];
    }
    size += text.size() + 60;
    t.paragraphs.push_back(std::move(text));
  }
  return t;
}

// One device writing through the program's own save and its log, with the upload pass's effect
// (the row sealed: a copy of the payload's size and the envelope's bytes; acknowledged with the
// relay's next number) and the worker's compaction after each upload. `kept_all` writes the same
// saves as the log was before: every save one full row, kept with its sealed copy for ever.
class Writer {
 public:
  Writer(const std::filesystem::path& file, bool kept_all) : file_(file), kept_all_(kept_all) {
    auto c = open_growth_file(file);
    engine_ = *hlc::load(c);
    handle_ = std::make_unique<db::DbHandle>(std::move(c));
  }
  void page(const std::string& id, int n) {
    auto g = handle_->lock();
    bench::exec(g->conn(), "INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES (?, ?, ?, 'c', 'u')",
                {id, bench::days_ago(1 + n / 3), 1 + n % 3});
  }
  void save(const std::string& id, const std::string& doc) {
    if (!kept_all_) {
      if (auto r = commands::save_page_content(*handle_, *engine_, slot_, id, doc, std::nullopt); !r)
        bench::die(r.error().message);
      return;
    }
    if (auto r = commands::write_page_content(*handle_, id, doc, std::nullopt); !r) bench::die(r.error().message);
    auto g = handle_->lock();
    const std::int64_t stamp = hlc::pack(time::now_ms(), ++logical_);
    const std::string payload = json::dump_compact_sorted(
        {{"fields", {{"content_json", doc}}}, {"hlc_ts", stamp}, {"op", "save_page_content"}, {"page_id", id}});
    bench::exec(g->conn(),
                "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, applied_at, created_at) "
                "VALUES (?, 'page_blob', ?, 1, CAST(? AS BLOB), ?, 'local_only', 0, 0)",
                {ids::new_uuid_v4(), id, payload, stamp});
  }
  void upload() {
    {
      auto g = handle_->lock();
      bench::exec(g->conn(),
                  "UPDATE op_log SET ciphertext = zeroblob(length(payload_blob) + 88), state = 'committed', "
                  "user_seq = ?1 + rowid WHERE state = 'local_only'",
                  {seq_});
      seq_ += 1000000;
    }
    if (kept_all_) return;
    if (auto r = op_log::compaction::run(*handle_); !r) bench::die(r.error().message);
  }
  std::uintmax_t size() {
    auto g = handle_->lock();
    return checkpointed_size(g->conn(), file_);
  }
  Bytes bytes() {
    (void)size();
    return file_bytes(file_);
  }
  // The compaction after the upgrade, chunk by chunk as the launch runs it (each chunk one hold of
  // the lock, commit included): answers the longest hold in ms, the chunks and the rows compacted.
  struct Sweep {
    double longest_ms = 0;
    int chunks = 0;
    std::int64_t compacted = 0;
  };
  Sweep sweep() {
    Sweep out;
    for (;;) {
      auto g = handle_->lock();
      const auto t0 = std::chrono::steady_clock::now();
      auto c = op_log::compaction::run_chunk(g->conn(), {}, op_log::compaction::Scope::with_sweep);
      const double ms = seconds_since(t0) * 1000.0;
      if (!c) bench::die(c.error().message);
      out.longest_ms = std::max(out.longest_ms, ms);
      ++out.chunks;
      out.compacted += c->compacted;
      if (!c->more) return out;
    }
  }

 private:
  std::filesystem::path file_;
  bool kept_all_;
  op_log::SharedEngine engine_;
  std::unique_ptr<db::DbHandle> handle_;
  sync::config::WorkerSlot slot_;
  std::int64_t seq_ = 0;
  std::uint32_t logical_ = 0;
};

// The lived-in file with realistic documents, both ways; answers the log/other ratio of each.
std::pair<double, double> lived_in_log_share(const std::filesystem::path& dir) {
  constexpr int kPages = 300;
  constexpr int kBurstsPerPage = 4;
  const auto vocab = bench::vocabulary(5000);
  double ratio[2] = {0, 0};
  for (int side = 0; side < 2; ++side) {
    const bool kept_all = side == 0;
    std::mt19937 rng(17);
    Writer w(dir / (kept_all ? "lived_kept.db" : "lived_now.db"), kept_all);
    int saves = 0;
    std::size_t doc_bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < kPages; ++p) {
      const std::string id = bench::page_id(p);
      w.page(id, p);
      // 1 to 6 KB, about 3 KB on average.
      const auto page = typed_page(rng, vocab, std::uniform_int_distribution<std::size_t>(1000, 5200)(rng));
      int edit = 0;
      for (int b = 0; b < kBurstsPerPage; ++b) {
        // A burst of 2 to 14 saves; between two saves the debounce passes (and the save is sent)
        // about half the time, and always at the end of the burst.
        const int n = std::uniform_int_distribution<int>(2, 14)(rng);
        for (int i = 0; i < n; ++i) {
          const std::string doc = page.at(edit++);
          doc_bytes += doc.size();
          w.save(id, doc);
          ++saves;
          if (i + 1 == n || std::uniform_int_distribution<int>(0, 1)(rng) == 1) w.upload();
        }
      }
    }
    auto b = w.bytes();
    ratio[side] = b.op_log / b.other;
    if (kept_all) {
      // The same file upgraded: the compaction's walk over a log that kept every save.
      const auto s = w.sweep();
      const auto after = w.bytes();
      std::printf("  %-22s %d chunks, %lld saves compacted, longest hold %.1f ms; op_log then %.1f MB\n",
                  "upgrade, compacted:", s.chunks, static_cast<long long>(s.compacted), s.longest_ms, after.op_log / 1e6);
      bench::figure("op-log compaction after the upgrade, longest hold of the lock (ms)", s.longest_ms,
                    bench::Want::at_most, 100);
    }
    if (!kept_all) {
      // Where the log's bytes are: the table and each of its indexes.
      const std::string cmd = fmt::format(
          "sqlite3 '{}' \"SELECT d.name, SUM(d.pgsize) FROM dbstat d JOIN sqlite_schema m ON m.name = d.name "
          "WHERE m.tbl_name = 'op_log' GROUP BY 1 ORDER BY 2 DESC; SELECT 'rows', COUNT(*), SUM(compacted) FROM op_log;\"",
          (dir / "lived_now.db").string());
      if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char line[256];
        std::string parts;
        while (std::fgets(line, sizeof line, p)) {
          std::string l(line);
          if (!l.empty() && l.back() == '\n') l.pop_back();
          parts += (parts.empty() ? "" : ", ") + l;
        }
        (void)::pclose(p);
        std::printf("    op_log by part (name|bytes): %s\n", parts.c_str());
      }
    }
    std::printf("  %-22s %d pages, %d saves (documents %.1f KB on average), %.1f s: op_log %.1f MB, other %.1f MB, "
                "free %.1f MB, ratio %.2f\n",
                kept_all ? "every save kept:" : "superseded, compacted:", kPages, saves,
                static_cast<double>(doc_bytes) / saves / 1024.0, seconds_since(t0), b.op_log / 1e6, b.other / 1e6,
                b.free / 1e6, ratio[side]);
  }
  return {ratio[0], ratio[1]};
}

// An hour of typing on a 5,000-word page, both ways and with sync off; answers the growth in bytes.
void typing_hour(const std::filesystem::path& dir) {
  constexpr int kSaves = 900;
  const auto vocab = bench::vocabulary(5000);
  double growth_now = 0;
  for (int side = 0; side < 3; ++side) {
    const bool kept_all = side == 0;
    const bool sync_on = side != 2;
    std::mt19937 rng(23);
    Writer w(dir / fmt::format("typing_{}.db", side), kept_all);
    const auto page = typed_page(rng, vocab, 5000 * 6);  // 5,000 words of about five letters and a space
    const std::string id = bench::page_id(1);
    w.page(id, 1);
    w.save(id, page.at(0));
    w.upload();
    const auto start = w.size();
    for (int i = 1; i <= kSaves; ++i) {
      w.save(id, page.at(i));
      if (sync_on) w.upload();
    }
    const double growth = static_cast<double>(w.size()) - static_cast<double>(start);
    if (side == 1) growth_now = growth;
    std::printf("  %-30s %d saves of %.1f KB: the file grew %.2f MB\n",
                kept_all ? "every save kept, sync on:" : sync_on ? "superseded, compacted, sync on:" : "superseded, sync off:",
                kSaves, page.at(1).size() / 1024.0, growth / 1e6);
  }
  bench::figure("one hour of typing on a 5,000-word page, file growth (MB)", growth_now / 1e6, bench::Want::at_most, 2);
}

void log_bytes() {
  const auto dir = bench::scratch_folder("op_record_bytes");
  std::printf("op_record: file bytes of the operation log (sqlite3 dbstat after a checkpoint)\n");
  const auto [before, after] = lived_in_log_share(dir);
  std::printf("  lived-in, realistic documents: log/other %.2f with every save kept, %.2f now\n", before, after);
  bench::figure("lived-in realistic documents, operation-log bytes / other bytes", after, bench::Want::at_most, 1);
  typing_hour(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  logging::set_stdout_enabled(false);
  // --bytes: the file bytes of the log only.
  if (argc > 1 && std::string(argv[1]) == "--bytes") {
    log_bytes();
    return 0;
  }
  std::printf("op_record: OpLogEngine::apply vs bare prepared INSERT of the same rows (WAL file, autocommit)\n");
  for (const char* sync : {"FULL", "NORMAL"}) {
    const int n = std::string(sync) == "FULL" ? 1500 : 6000;
    const auto f = run(sync, n);
    std::printf("  synchronous=%-6s apply %10.0f ops/s   bare insert %10.0f ops/s   ratio %.2f  (%d ops)\n", sync,
                f.apply_ops, f.bare_ops, f.apply_ops / f.bare_ops, n);
  }
  log_bytes();
  launch_reads();
  return 0;
}
