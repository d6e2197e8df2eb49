// Operations merged per second through sync::merge::apply_remote_op for a realistic mix (content
// saves, focus lines, trail moves, pin edits and creations, page creations, trail renames,
// settings, pin tombstones), against the bare SQL statements each operation reduces to (its gated
// UPDATE, INSERT or DELETE, prepared once, autocommit; for a content save also the full-text row
// rewrite a content merge cannot skip: the indexed DELETE and the INSERT of the text, extracted
// ahead of the timing), on twin copies of one database file: 10,000 pages with documents and
// full-text rows, 200 trails, 2,000 pins and 200,000 operations in op_log (tombstones among them,
// which the creation gates look up), and the same on 100,000 pages with 2,000,000 operations, to
// show whether the cost of one merge grows with the size of the database. Both sizes merge the
// same number of operations; the four sides (bare and merge, small and large) take turns a slice
// at a time, and the run is repeated (the figures are the medians, each run printed with the
// machine's load average). The files are built once and kept under the bench cache.
//
//   bench_merge                # both sizes, 5 runs
//   bench_merge --small        # 10,000 pages only
//   bench_merge --runs 5
//   bench_merge --statements   # time and query plan of every statement a merge runs, per size
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <functional>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/fixture/figure.h"
#include "bench/fixture/lived_in.h"
#include "db/migrations.h"
#include "db/open.h"
#include "json/write.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "search/plain_text.h"
#include "time/time.h"
#if VELBRIN_HAVE_MERGE
#include "sync/merge/merge.h"
#endif

using namespace velbrin;
using bench::die;

namespace {

constexpr int kTrails = 200;
constexpr int kPins = 2000;

std::string page_id(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }
std::string pin_id(int i) { return fmt::format("00000000-0000-4000-9000-{:012}", i); }
std::string trail_id(int i) { return fmt::format("00000000-0000-4000-a000-{:012}", i); }

void exec(const db::Connection& c, const std::string& sql, const db::Params& p = {}) {
  if (auto r = c.execute(sql, p); !r) die(sql + ": " + r.error().message);
}

// The rows every operation of the mix can find, written into c (schema in place, inside one
// transaction).
void fill_database(const db::Connection& c, int pages, int ops) {
  std::mt19937 rng(11);
  const auto vocab = bench::vocabulary(5000);
  for (int i = 0; i < kTrails; ++i)
    exec(c, "INSERT INTO lineages (id, name, created_at, applied_hlc_ts) VALUES (?, ?, '2024-01-01T00:00:00+00:00', 1)",
         {trail_id(i), fmt::format("trail {}", i)});
  // Documents are drawn from a pool: generating 100,000 distinct ones would dominate the set-up.
  std::vector<std::string> docs;
  for (int i = 0; i < 64; ++i) docs.push_back(bench::document(rng, vocab, 600));
  for (int i = 0; i < pages; ++i) {
    const std::string date = fmt::format("{:04}-{:02}-{:02}", 1990 + i / 336, 1 + (i / 28) % 12, 1 + i % 28);
    const std::string& doc = docs[static_cast<std::size_t>(i) % docs.size()];
    exec(c,
         "INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, lineage_id, applied_hlc_ts, "
         "hlc_content, hlc_lineage) VALUES (?, ?, 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', ?, ?, 1, 1, 1)",
         {page_id(i), date, doc, i % 3 == 0 ? db::Param(trail_id(i % kTrails)) : db::Param(nullptr)});
    exec(c, "INSERT INTO pages_fts (page_id, content) VALUES (?, ?)", {page_id(i), search::page_text(doc)});
  }
  // The index as a file that has lived with it would hold it: settled. Written in one transaction
  // it is left as the writer's flushes, a level of large segments one short of a merge, and the
  // first timed commit would pay for merging the bulk load (once, and more on the larger file).
  exec(c, "INSERT INTO pages_fts (pages_fts) VALUES ('optimize')");
  for (int i = 0; i < kPins; ++i)
    exec(c,
         "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, content, position, created_at, "
         "updated_at, applied_hlc_ts) VALUES (?, ?, ?, 'note', ?, ?, '2024-01-01T00:00:00+00:00', "
         "'2024-01-01T00:00:00+00:00', 1)",
         {pin_id(i), trail_id(i % kTrails), page_id(i * 5 % pages), fmt::format("pin text {}", i), i});
  for (int i = 0; i < 20; ++i)
    exec(c, "INSERT INTO settings (key, value, applied_hlc_ts) VALUES (?, 'x', 1)", {fmt::format("setting_{}", i)});
  // The operation history: mostly saves, some pin and setting changes, 3 % tombstones.
  for (int i = 0; i < ops; ++i) {
    nlohmann::json p;
    std::string kind;
    const int r = i % 100;
    if (r < 70) {
      kind = "page_blob";
      p = {{"op", "save_page_content"}, {"page_id", page_id(i % pages)}, {"fields", {{"content_json", "{}"}}}};
    } else if (r < 85) {
      kind = "pin_op";
      p = {{"op", "update_pin_content"}, {"pin_id", pin_id(i % kPins)}, {"fields", {{"content", "c"}}}};
    } else if (r < 95) {
      kind = "setting_op";
      p = {{"op", "set"}, {"key", "setting_1"}, {"value", "x"}};
    } else if (r < 97) {
      kind = "lineage_op";
      p = {{"op", "rename_lineage"}, {"lineage_id", trail_id(i % kTrails)}, {"fields", {{"name", "t"}}}};
    } else {
      kind = "tombstone";
      p = r == 97 ? nlohmann::json{{"op", "delete_pin"}, {"pin_id", fmt::format("gone-pin-{}", i)}}
                  : nlohmann::json{{"op", "delete_page"}, {"page_id", fmt::format("gone-page-{}", i)}};
    }
    p["hlc_ts"] = i + 1;
    const std::string text = json::dump_compact_sorted(p);
    exec(c,
         "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, applied_at, created_at) "
         "VALUES (?, ?, NULL, 1, CAST(? AS BLOB), ?, 'received', 0, 0)",
         {fmt::format("op-{}", i), kind, text, i + 1});
  }
}

// The database of one size, built once and kept under the bench cache (the 100,000-page file
// takes minutes to write); a change of the schema's migrations or of the rows above (kFixture)
// builds it again.
constexpr const char* kFixture = "v3";
std::filesystem::path base_database(int pages, int ops) {
  std::string scripts;
  for (const auto& m : db::migration_scripts()) scripts += m.sql;
  const auto folder = bench::cached(fmt::format("merge-{}", pages),
                                    fmt::format("{}-m{}-{:016x}", kFixture, db::kMigrationCount, std::hash<std::string>{}(scripts)),
                                    [&](const db::Connection& c) { fill_database(c, pages, ops); });
  return folder / "lodrane.db";
}

db::Connection open_copy(const std::filesystem::path& base, const std::filesystem::path& file) {
  std::filesystem::copy_file(base, file, std::filesystem::copy_options::overwrite_existing);
  // The copy is written out before anything is timed: a fresh copy's pages wait in the system's
  // cache to be written, and the first checkpoint's flush of the file would then write the whole
  // copy (hundreds of MB on the large file) inside the timing, on either side, by chance.
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync " + file.string());
  ::close(fd);
  auto c = db::Connection::open(file.string(), db::OpenMode::ReadWrite);
  if (!c) die(c.error().message);
  (void)c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  return std::move(*c);
}

// One operation of the mix: its payload for the merge and the bare statement with its values.
struct MixOp {
  std::string kind;
  std::string payload;
  std::string sql;
  db::Params params;
  // Further bare statements of the same operation (a content save's full-text rewrite).
  std::vector<std::pair<std::string, db::Params>> also;
};

constexpr const char* kFtsDelete = "DELETE FROM pages_fts WHERE rowid IN (SELECT id FROM pages_fts_content WHERE c0 = ?)";
constexpr const char* kFtsInsert =
    "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
    "VALUES (?, ?, NULL, NULL, NULL)";

std::vector<MixOp> mix(int n, int pages, std::int64_t first_stamp, std::mt19937& rng, const std::vector<std::string>& vocab) {
  std::vector<std::string> docs;
  std::vector<std::string> texts;
  for (int i = 0; i < 32; ++i) {
    docs.push_back(bench::document(rng, vocab, 600));
    texts.push_back(search::page_text(docs.back()));
  }
  std::uniform_int_distribution<int> any_page(0, pages - 1), any_pin(0, kPins - 1), any_trail(0, kTrails - 1);
  const std::string now = "2026-01-01T00:00:00+00:00";
  std::vector<MixOp> out;
  int created_pins = 0, created_pages = 0;
  for (int i = 0; i < n; ++i) {
    const std::int64_t s = first_stamp + i;
    const int r = i % 20;
    nlohmann::json p;
    MixOp op;
    if (r < 8) {  // 40 % content saves
      const std::string id = page_id(any_page(rng));
      const std::string& doc = docs[static_cast<std::size_t>(i) % docs.size()];
      op.kind = "page_blob";
      p = {{"op", "save_page_content"}, {"page_id", id}, {"fields", {{"content_json", doc}}}};
      op.sql = "UPDATE pages SET content_json = ?, updated_at = ?, hlc_content = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) "
               "WHERE id = ? AND hlc_content < ?";
      op.params = {doc, now, s, s, id, s};
      op.also = {{kFtsDelete, {id}}, {kFtsInsert, {id, texts[static_cast<std::size_t>(i) % docs.size()]}}};
    } else if (r < 10) {  // 10 % focus lines
      const std::string id = page_id(any_page(rng));
      const std::string text = fmt::format("focus {}", i);
      op.kind = "page_blob";
      p = {{"op", "update_what_matters_now"}, {"page_id", id}, {"fields", {{"text", text}}}};
      op.sql = "UPDATE pages SET what_matters_now = ?, updated_at = ?, hlc_focus = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) "
               "WHERE id = ? AND hlc_focus <= ?";
      op.params = {text, now, s, s, id, s};
    } else if (r < 11) {  // 5 % trail moves
      const std::string id = page_id(any_page(rng));
      const std::string trail = trail_id(any_trail(rng));
      op.kind = "page_blob";
      p = {{"op", "set_focus_lineage"}, {"page_id", id}, {"fields", {{"lineage_id", trail}}}};
      op.sql = "UPDATE pages SET lineage_id = ?, updated_at = ?, hlc_lineage = ?, applied_hlc_ts = MAX(applied_hlc_ts, ?) "
               "WHERE id = ? AND hlc_lineage <= ?";
      op.params = {trail, now, s, s, id, s};
    } else if (r < 14) {  // 15 % pin edits
      const std::string id = pin_id(any_pin(rng));
      const std::string content = fmt::format("pin content {}", i);
      op.kind = "pin_op";
      p = {{"op", "update_pin_content"}, {"pin_id", id}, {"fields", {{"content", content}, {"title", nullptr}}}};
      op.sql = "UPDATE shared_objects SET content = COALESCE(?, content), title = COALESCE(?, title), updated_at = ?, "
               "applied_hlc_ts = ? WHERE id = ? AND applied_hlc_ts < ?";
      op.params = {content, nullptr, now, s, id, s};
    } else if (r < 15) {  // 5 % pin creations
      const std::string id = fmt::format("00000000-0000-4000-b000-{:012}", created_pins++);
      const std::string source = page_id(any_page(rng));
      op.kind = "pin_op";
      p = {{"op", "create_pin"},
           {"pin_id", id},
           {"fields", {{"object_type", "note"}, {"content", "new pin"}, {"source_page_id", source}, {"lineage_id", nullptr}}}};
      op.sql = "INSERT OR IGNORE INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, status, "
               "auto_insert, position, created_at, updated_at, applied_hlc_ts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
      op.params = {id, nullptr, source, "note", nullptr, "new pin", "open", 0, 0, now, now, s};
    } else if (r < 16) {  // 5 % page creations
      const std::string id = fmt::format("00000000-0000-4000-c000-{:012}", created_pages);
      const std::string date = fmt::format("2999-{:02}-{:02}", 1 + created_pages / 28 % 12, 1 + created_pages % 28);
      const int number = 1 + created_pages / 336;
      ++created_pages;
      op.kind = "page_blob";
      p = {{"op", "create_new_page"}, {"page_id", id}, {"fields", {{"date", date}, {"page_number", number}}}};
      op.sql = "INSERT INTO pages (id, date, page_number, lineage_id, content_json, what_matters_now, what_shifted, "
               "created_at, updated_at, applied_hlc_ts, hlc_content, hlc_focus, hlc_shifted, hlc_lineage) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
      op.params = {id, date, number, nullptr, nullptr, nullptr, nullptr, now, now, s, 0, 0, 0, 0};
    } else if (r < 17) {  // 5 % trail renames
      const std::string id = trail_id(any_trail(rng));
      const std::string name = fmt::format("trail renamed {}", i);
      op.kind = "lineage_op";
      p = {{"op", "rename_lineage"}, {"lineage_id", id}, {"fields", {{"name", name}}}};
      op.sql = "UPDATE lineages SET name = ?, applied_hlc_ts = ? WHERE id = ? AND applied_hlc_ts < ?";
      op.params = {name, s, id, s};
    } else if (r < 19) {  // 10 % settings
      const std::string key = fmt::format("setting_{}", i % 20);
      const std::string value = fmt::format("v{}", i);
      op.kind = "setting_op";
      p = {{"op", "set"}, {"key", key}, {"value", value}};
      op.sql = "INSERT INTO settings (key, value, applied_hlc_ts) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
               "value = excluded.value, applied_hlc_ts = excluded.applied_hlc_ts WHERE excluded.applied_hlc_ts > "
               "settings.applied_hlc_ts";
      op.params = {key, value, s};
    } else {  // 5 % pin tombstones
      const std::string id = pin_id(any_pin(rng));
      op.kind = "tombstone";
      p = {{"op", "delete_pin"}, {"pin_id", id}};
      op.sql = "DELETE FROM shared_objects WHERE id = ? AND applied_hlc_ts < ?";
      op.params = {id, s};
    }
    p["hlc_ts"] = s;
    op.payload = json::dump_compact_sorted(p);
    out.push_back(std::move(op));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The bare side: each operation's statements through statements prepared once per text.
class Bare {
 public:
  Bare(db::Connection& c, const std::vector<MixOp>& ops) : c_(c) {
    for (const auto& op : ops) {  // prepared ahead, outside the timing
      (void)statement(op.sql);
      for (const auto& [sql, params] : op.also) (void)statement(sql);
    }
  }
  // Runs ops [from, to) and answers the seconds they took.
  double run(const std::vector<MixOp>& ops, std::size_t from, std::size_t to) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = from; i < to; ++i) {
      step(ops[i].sql, ops[i].params);
      for (const auto& [sql, params] : ops[i].also) step(sql, params);
    }
    return seconds_since(t0);
  }

 private:
  db::Statement& statement(const std::string& sql) {
    for (auto& [text, st] : prepared_)
      if (text == sql) return st;
    auto st = c_.prepare(sql);
    if (!st) die(sql + ": " + st.error().message);
    prepared_.emplace_back(sql, std::move(*st));
    return prepared_.back().second;
  }
  void step(const std::string& sql, const db::Params& params) {
    auto& st = statement(sql);
    if (!st.bind_all(params)) die("bind");
    for (;;) {
      auto more = st.step();
      if (!more) die(sql + ": " + more.error().message);
      if (!*more) break;
    }
    if (!st.reset()) die("reset");
  }
  db::Connection& c_;
  std::vector<std::pair<std::string, db::Statement>> prepared_;
};

#if VELBRIN_HAVE_MERGE
// Time of one (kind, sub-operation) of the mix: all its merges, the slowest one and their count.
struct OpTimes {
  double total = 0, max = 0;
  int n = 0;
};
using ByOp = std::map<std::string, OpTimes>;

// Merges ops [from, to) and answers the seconds they took; adds the time of each (kind,
// sub-operation), to show where the time goes.
double run_merge(db::Connection& c, const std::vector<MixOp>& ops, std::size_t from, std::size_t to, int* outcomes,
                 ByOp& by_op) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = from; i < to; ++i) {
    const auto& op = ops[i];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(op.payload.data());
    const auto t = std::chrono::steady_clock::now();
    auto r = sync::merge::apply_remote_op(c, op.kind, std::span<const std::uint8_t>(bytes, op.payload.size()));
    auto& slot = by_op[op.kind + " " + nlohmann::json::parse(op.payload).value("op", "")];
    const double took = seconds_since(t);
    slot.total += took;
    slot.max = std::max(slot.max, took);
    ++slot.n;
    if (!r) die(op.kind + " merge failed: " + r.error().display());
    ++outcomes[static_cast<int>(*r)];
  }
  return seconds_since(t0);
}
#endif

// One database size within a run: twin copies of its file, the operations of the mix for it, and
// what each side took.
struct Size {
  int pages = 0;
  std::filesystem::path dir;
  std::vector<MixOp> ops;
  db::Connection bare;
  std::unique_ptr<Bare> bare_side;
  double bare_s = 0;
#if VELBRIN_HAVE_MERGE
  db::Connection merged;
  double merge_s = 0;
  int outcomes[5] = {};
  ByOp by_op;
#endif
};

struct Figures {
  double merge_us = 0, bare_us = 0;  // mean per operation
};

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char text[64] = {};
  if (f) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string s(text);
  // The 1-, 5- and 15-minute figures only.
  for (int fields = 0, i = 0; i < static_cast<int>(s.size()); ++i)
    if (s[static_cast<std::size_t>(i)] == ' ' && ++fields == 3) return s.substr(0, static_cast<std::size_t>(i));
  return s;
}

// One run: every size with the same number of operations, its sides (bare and merge of each size)
// taking turns a slice at a time in an order that turns with every slice, so that drift of a
// shared machine falls on both sides and both sizes alike.
std::vector<Figures> run_once(const std::vector<int>& sizes, int n, int run, bool detail) {
  std::vector<std::unique_ptr<Size>> all;
  for (int pages : sizes) {
    auto z = std::make_unique<Size>();
    z->pages = pages;
    const auto base = base_database(pages, pages * 20);
    z->dir = bench::scratch_folder("merge");
    std::mt19937 rng(static_cast<std::mt19937::result_type>(12 + run));
    const auto vocab = bench::vocabulary(5000);
    z->ops = mix(n, pages, hlc::pack(time::now_ms(), 0), rng, vocab);
    z->bare = open_copy(base, z->dir / "bare.db");
    z->bare_side = std::make_unique<Bare>(z->bare, z->ops);
#if VELBRIN_HAVE_MERGE
    z->merged = open_copy(base, z->dir / "merge.db");
#endif
    all.push_back(std::move(z));
  }
  std::vector<std::function<void(std::size_t, std::size_t)>> turns;
  for (auto& z : all) {
    Size* p = z.get();
    turns.emplace_back([p](std::size_t from, std::size_t to) { p->bare_s += p->bare_side->run(p->ops, from, to); });
#if VELBRIN_HAVE_MERGE
    turns.emplace_back([p](std::size_t from, std::size_t to) {
      p->merge_s += run_merge(p->merged, p->ops, from, to, p->outcomes, p->by_op);
    });
#endif
  }
  constexpr std::size_t kSlices = 8;
  for (std::size_t k = 0; k < kSlices; ++k) {
    const std::size_t from = static_cast<std::size_t>(n) * k / kSlices, to = static_cast<std::size_t>(n) * (k + 1) / kSlices;
    for (std::size_t t = 0; t < turns.size(); ++t) turns[(t + k) % turns.size()](from, to);
  }
  std::vector<Figures> out;
  for (auto& z : all) {
    Figures f;
    f.bare_us = 1e6 * z->bare_s / n;
#if VELBRIN_HAVE_MERGE
    f.merge_us = 1e6 * z->merge_s / n;
    if (detail) {
      std::printf("  %d pages, outcomes: applied %d, unknown kind %d, unknown sub-op %d, malformed %d, skipped %d\n",
                  z->pages, z->outcomes[0], z->outcomes[1], z->outcomes[2], z->outcomes[3], z->outcomes[4]);
      for (const auto& [name, t] : z->by_op)
        std::printf("    %-34s %5d ops %9.1f us/op (slowest %7.1f ms)\n", name.c_str(), t.n, 1e6 * t.total / t.n,
                    1e3 * t.max);
    }
#endif
    if (detail) {
      // The full-text rewrite every content merge makes, alone (the indexed delete and the insert).
      std::mt19937 rng(7);
      std::uniform_int_distribution<int> any_page(0, z->pages - 1);
      const auto t1 = std::chrono::steady_clock::now();
      constexpr int kRewrites = 100;
      for (int i = 0; i < kRewrites; ++i) {
        const std::string id = page_id(any_page(rng));
        exec(z->bare, kFtsDelete, {id});
        exec(z->bare, kFtsInsert, {id, "lorem ipsum"});
      }
      std::printf("    full-text row rewrite by page id alone: %9.1f us\n", 1e6 * seconds_since(t1) / kRewrites);
    }
    out.push_back(f);
    std::error_code ec;
    const auto dir = z->dir;
    z.reset();
    std::filesystem::remove_all(dir, ec);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

#if VELBRIN_HAVE_MERGE
// Where the time of a merge goes, statement by statement: every statement the merge runs on the
// connection (the full-text engine's own statements on its tables among them, and the RELEASE
// that commits each operation) with its calls and time, from the engine's profile callback.
struct StatementTimes {
  std::map<std::string, std::pair<std::int64_t, int>> by_sql;  // nanoseconds, calls
  std::vector<std::pair<std::int64_t, std::string>> slow;      // single runs of 20 ms or more
  int ops = 0;
};

int on_profile(unsigned type, void* ctx, void* p, void* x) {
  if (type == SQLITE_TRACE_PROFILE) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    auto& slot = static_cast<StatementTimes*>(ctx)->by_sql[sql ? sql : "?"];
    const std::int64_t ns = *static_cast<const sqlite3_int64*>(x);
    slot.first += ns;
    ++slot.second;
    if (ns >= 20'000'000) static_cast<StatementTimes*>(ctx)->slow.emplace_back(ns, sql ? sql : "?");
  }
  return 0;
}

StatementTimes profile_statements(int pages, int history, int n) {
  const auto base = base_database(pages, history);
  const std::filesystem::path dir = bench::scratch_folder("merge");
  std::mt19937 rng(12);
  const auto vocab = bench::vocabulary(5000);
  const auto ops = mix(n, pages, hlc::pack(time::now_ms(), 0), rng, vocab);
  auto c = open_copy(base, dir / "merge.db");
  StatementTimes times;
  sqlite3_trace_v2(c.raw(), SQLITE_TRACE_PROFILE, on_profile, &times);
  int outcomes[5] = {};
  ByOp by_op;
  (void)run_merge(c, ops, 0, ops.size(), outcomes, by_op);
  // Then the operations the mix leaves out, so that their statements are seen too: changes for
  // pages and trails this device does not have, every tombstone, the rarer pin, trail, note and
  // attachment changes. Errors are expected among them (a trail that never arrived) and ignored.
  std::int64_t stamp = hlc::pack(time::now_ms() + 1000, 0);
  for (int i = 0; i < 20; ++i) {
    const std::string page = page_id(i * 37 % pages), trail = trail_id(i * 7 % kTrails), pin = pin_id(i * 11 % kPins);
    const std::string gone_page = fmt::format("gone-page-{}", 98 + 100 * i), never_page = fmt::format("never-page-{}", i);
    const std::vector<std::pair<std::string, nlohmann::json>> rare = {
        {"page_blob", {{"op", "save_page_content"}, {"page_id", gone_page}, {"fields", {{"content_json", "{\"type\":\"doc\"}"}}}}},
        {"page_blob", {{"op", "update_what_matters_now"}, {"page_id", never_page}, {"fields", {{"text", "focus"}}}}},
        {"page_blob", {{"op", "update_what_shifted"}, {"page_id", page}, {"fields", {{"text", "shifted"}}}}},
        {"page_blob", {{"op", "set_focus_lineage"}, {"page_id", page}, {"fields", {{"lineage_id", "never-trail"}}}}},
        {"page_blob",
         {{"op", "backfill_page_initial_state"},
          {"page_id", fmt::format("backfill-page-{}", i)},
          {"fields", {{"date", "2998-01-01"}, {"page_number", 1}, {"content_json", "{\"type\":\"doc\"}"}}}}},
        {"tombstone", {{"op", "cleanup_orphan_page"}, {"page_id", page}}},
        {"tombstone", {{"op", "delete_page"}, {"page_id", page_id((i * 37 + 1) % pages)}}},
        {"pin_op", {{"op", "reorder_pins"}, {"ids", {pin_id(i), pin_id(i + 1), pin_id(i + 2)}}}},
        {"pin_op", {{"op", "update_pin_status"}, {"pin_id", pin}, {"fields", {{"status", "closed"}}}}},
        {"pin_op", {{"op", "update_pin_scope"}, {"pin_id", pin}, {"fields", {{"lineage_id", trail}}}}},
        {"pin_op", {{"op", "update_pin_auto_insert"}, {"pin_id", pin}, {"fields", {{"auto_insert", true}}}}},
        {"pin_op", {{"op", "update_pin_content"}, {"pin_id", fmt::format("never-pin-{}", i)}, {"fields", {{"content", "c"}}}}},
        {"lineage_op", {{"op", "create_lineage"}, {"lineage_id", fmt::format("new-trail-{}", i)}, {"fields", {{"name", fmt::format("new {}", i)}}}}},
        {"lineage_op", {{"op", "set_lineage_parent"}, {"lineage_id", trail}, {"fields", {{"parent_id", trail_id((i * 7 + 1) % kTrails)}}}}},
        {"tombstone", {{"op", "fold_lineage"}, {"source_id", trail_id(i * 7 + 3)}, {"target_id", trail_id(i * 7 + 4)}}},
        {"tombstone", {{"op", "delete_lineage"}, {"lineage_id", trail_id(i * 7 + 5)}}},
        {"setting_op", {{"op", "set"}, {"key", fmt::format("setting_{}", i)}, {"value", nullptr}}},
        {"attachment_blob",
         {{"op", "attachment_blob"}, {"blob_hash", fmt::format("{:064x}", i + 1)}, {"mime_type", "image/png"},
          {"size_bytes", 1000}, {"chunks_b64", nlohmann::json::array()}, {"object_key", fmt::format("key-{}", i)},
          {"object_epoch", 1}}},
    };
    for (auto [kind, p] : rare) {
      p["hlc_ts"] = stamp++;
      const std::string text = json::dump_compact_sorted(p);
      (void)sync::merge::apply_remote_op(
          c, kind, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
  }
  sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
  times.ops = static_cast<int>(ops.size());
  std::printf("  %d pages: %zu single statements of 20 ms or more, in order:\n", pages, times.slow.size());
  for (const auto& [ns, sql] : times.slow) std::printf("    %8.1f ms  %s\n", 1e-6 * static_cast<double>(ns), sql.substr(0, 100).c_str());
  // The plan of every statement seen, on the full database: a SCAN of a table, a temporary
  // B-tree or an automatic index is what makes a statement's cost follow the table's size.
  std::printf("  query plans on %d pages (marked *: the plan scans a table or sorts; a sort after an index search "
              "orders only the rows it found):\n", pages);
  for (const auto& [sql, t] : times.by_sql) {
    auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!st) continue;  // SAVEPOINT and RELEASE have no plan
    std::string plan;
    bool grows = false;
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      auto detail = st->row().text(3);
      if (!detail) break;
      if (detail->starts_with("SCAN") || detail->find("TEMP B-TREE") != std::string::npos ||
          detail->find("AUTOMATIC") != std::string::npos) {
        // A scan of a virtual table is the full-text engine's own lookup, by row id or MATCH; a
        // constant row is no table.
        grows = grows || (detail->find("VIRTUAL TABLE") == std::string::npos && detail->find("CONSTANT ROW") == std::string::npos);
      }
      plan += (plan.empty() ? "" : "; ") + *detail;
    }
    std::printf("  %s %s\n      %s\n", grows ? "*" : " ", sql.substr(0, 150).c_str(), plan.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return times;
}

// The statements of the two sizes side by side, by time per merged operation, the largest first.
void print_statement_growth(const StatementTimes& small, const StatementTimes& large) {
  struct Line {
    std::string sql;
    double small_us, large_us;
    int small_calls, large_calls;
  };
  std::vector<Line> lines;
  for (const auto& [sql, t] : large.by_sql) {
    auto it = small.by_sql.find(sql);
    const double s_us = it == small.by_sql.end() ? 0 : 1e-3 * static_cast<double>(it->second.first) / small.ops;
    lines.push_back({sql, s_us, 1e-3 * static_cast<double>(t.first) / large.ops,
                     it == small.by_sql.end() ? 0 : it->second.second, t.second});
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.large_us > b.large_us; });
  std::printf("  time per merged operation by statement (us; calls per 1,000 operations), small -> large file:\n");
  for (const auto& l : lines) {
    if (l.large_us < 1.0 && l.small_us < 1.0) continue;
    std::printf("  %8.1f (%5d) -> %8.1f (%5d)  x%5.2f  %s\n", l.small_us, l.small_calls * 1000 / small.ops, l.large_us,
                l.large_calls * 1000 / large.ops, l.small_us > 0 ? l.large_us / l.small_us : 0.0,
                l.sql.substr(0, 140).c_str());
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  logging::set_stdout_enabled(false);
  bool small_only = false, statements = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    small_only = small_only || std::strcmp(argv[i], "--small") == 0;
    statements = statements || std::strcmp(argv[i], "--statements") == 0;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
#if VELBRIN_HAVE_MERGE
  if (statements) {
    const auto small = profile_statements(10000, 200000, 4000);
    if (small_only) {
      print_statement_growth(small, small);
      return 0;
    }
    const auto large = profile_statements(100000, 2000000, 4000);
    print_statement_growth(small, large);
    return 0;
  }
#endif
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the large file is built
  std::printf("merge: apply_remote_op vs the bare statements of the same operations (WAL file, autocommit, "
              "synchronous=NORMAL; sides and sizes take turns by slices; the bare side includes the full-text row "
              "rewrite of each content save)\n");
  std::vector<int> sizes{10000};
  if (!small_only) sizes.push_back(100000);
  for (int pages : sizes) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)base_database(pages, pages * 20);
    std::printf("  %d pages, %d operations in op_log: ready in %.1f s\n", pages, pages * 20, seconds_since(t0));
  }
  constexpr int kOps = 4000;  // the same on every size: the figure compares means per operation
  std::vector<std::vector<double>> ratios(sizes.size());
  std::vector<double> growth;
  for (int run = 0; run < runs; ++run) {
    const std::string load_before = load_average();
    const auto figs = run_once(sizes, kOps, run, run == runs - 1);
    std::printf("  run %d of %d (load average %s -> %s):\n", run + 1, runs, load_before.c_str(), load_average().c_str());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
#if VELBRIN_HAVE_MERGE
      std::printf("    %6d pages: merge %7.1f us/op   bare %7.1f us/op   ratio %.2f\n", sizes[i], figs[i].merge_us,
                  figs[i].bare_us, figs[i].bare_us / figs[i].merge_us);
      ratios[i].push_back(figs[i].bare_us / figs[i].merge_us);
#else
      std::printf("    %6d pages: merge not built   bare %7.1f us/op\n", sizes[i], figs[i].bare_us);
#endif
    }
#if VELBRIN_HAVE_MERGE
    if (sizes.size() == 2) {
      growth.push_back(figs[1].merge_us / figs[0].merge_us);
      std::printf("    growth of the cost per operation, 10k -> 100k pages: merge x%.2f, bare x%.2f (flat is ~1)\n",
                  growth.back(), figs[1].bare_us / figs[0].bare_us);
    }
#endif
  }
#if VELBRIN_HAVE_MERGE
  // The figures are the medians over the runs.
  for (std::size_t i = 0; i < sizes.size(); ++i)
    bench::figure(fmt::format("merge ratio, {} pages", sizes[i]), median(ratios[i]), bench::Want::at_least, 0.3);
  if (!growth.empty())
    bench::figure("merge cost per operation, 100k / 10k pages", median(growth), bench::Want::at_most, 1.3);
#endif
  return 0;
}
