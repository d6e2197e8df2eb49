// Operations merged per second through sync::merge::apply_remote_op for a realistic mix (content
// saves, focus lines, trail moves, pin edits and creations, page creations, trail renames,
// settings, pin tombstones), against the bare SQL statements each operation reduces to (its gated
// UPDATE, INSERT or DELETE, prepared once, autocommit; for a content save also the full-text row
// rewrite a content merge cannot skip: the indexed DELETE and the INSERT of the text, extracted
// ahead of the timing), in the same run on twin copies of one database file. The two sides run
// alternately, a slice of the operations at a time, so drift of the machine hits both alike: 10,000 pages with documents and full-text rows, 200 trails, 2,000 pins and
// 200,000 operations in op_log (tombstones among them, which the creation gates look up). The
// same run is repeated on 100,000 pages (and ten times the operations) to show whether the cost
// of one merge grows with the size of the database.
//
//   bench_merge            # both sizes
//   bench_merge --small    # 10,000 pages only
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/fixture/figure.h"
#include "bench/fixture/lived_in.h"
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

// One file with the schema and the rows every operation of the mix can find.
std::filesystem::path build_database(const std::filesystem::path& dir, int pages, int ops, std::mt19937& rng,
                                     const std::vector<std::string>& vocab) {
  const auto file = dir / "base.db";
  auto c = db::Connection::open(file.string(), db::OpenMode::ReadWriteCreate);
  if (!c) die(c.error().message);
  (void)c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  if (auto m = db::run_migrations(*c); !m) die(m.error().message);
  exec(*c, "BEGIN");
  for (int i = 0; i < kTrails; ++i)
    exec(*c, "INSERT INTO lineages (id, name, created_at, applied_hlc_ts) VALUES (?, ?, '2024-01-01T00:00:00+00:00', 1)",
         {trail_id(i), fmt::format("trail {}", i)});
  // Documents are drawn from a pool: generating 100,000 distinct ones would dominate the set-up.
  std::vector<std::string> docs;
  for (int i = 0; i < 64; ++i) docs.push_back(bench::document(rng, vocab, 600));
  for (int i = 0; i < pages; ++i) {
    const std::string date = fmt::format("{:04}-{:02}-{:02}", 1990 + i / 336, 1 + (i / 28) % 12, 1 + i % 28);
    const std::string& doc = docs[static_cast<std::size_t>(i) % docs.size()];
    exec(*c,
         "INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, lineage_id, applied_hlc_ts, "
         "hlc_content, hlc_lineage) VALUES (?, ?, 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', ?, ?, 1, 1, 1)",
         {page_id(i), date, doc, i % 3 == 0 ? db::Param(trail_id(i % kTrails)) : db::Param(nullptr)});
    exec(*c, "INSERT INTO pages_fts (page_id, content) VALUES (?, ?)", {page_id(i), search::page_text(doc)});
  }
  for (int i = 0; i < kPins; ++i)
    exec(*c,
         "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, content, position, created_at, "
         "updated_at, applied_hlc_ts) VALUES (?, ?, ?, 'note', ?, ?, '2024-01-01T00:00:00+00:00', "
         "'2024-01-01T00:00:00+00:00', 1)",
         {pin_id(i), trail_id(i % kTrails), page_id(i * 5 % pages), fmt::format("pin text {}", i), i});
  for (int i = 0; i < 20; ++i)
    exec(*c, "INSERT INTO settings (key, value, applied_hlc_ts) VALUES (?, 'x', 1)", {fmt::format("setting_{}", i)});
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
    exec(*c,
         "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, applied_at, created_at) "
         "VALUES (?, ?, NULL, 1, CAST(? AS BLOB), ?, 'received', 0, 0)",
         {fmt::format("op-{}", i), kind, text, i + 1});
  }
  exec(*c, "COMMIT");
  (void)c->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
  return file;
}

db::Connection open_copy(const std::filesystem::path& base, const std::filesystem::path& file) {
  std::filesystem::copy_file(base, file, std::filesystem::copy_options::overwrite_existing);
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
// Merges ops [from, to) and answers the seconds they took; adds the time of each (kind,
// sub-operation), to show where the time goes.
double run_merge(db::Connection& c, const std::vector<MixOp>& ops, std::size_t from, std::size_t to, int* outcomes,
                 std::map<std::string, std::pair<double, int>>& by_op) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = from; i < to; ++i) {
    const auto& op = ops[i];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(op.payload.data());
    const auto t = std::chrono::steady_clock::now();
    auto r = sync::merge::apply_remote_op(c, op.kind, std::span<const std::uint8_t>(bytes, op.payload.size()));
    auto& slot = by_op[op.kind + " " + nlohmann::json::parse(op.payload).value("op", "")];
    slot.first += seconds_since(t);
    ++slot.second;
    if (!r) die(op.kind + " merge failed: " + r.error().display());
    ++outcomes[static_cast<int>(*r)];
  }
  return seconds_since(t0);
}
#endif

struct Figures {
  double merge_ops = 0, bare_ops = 0, relaxed_ops = 0, cached_ops = 0;
};

// A second candidate: a larger page cache on the merging connection (the default is 2 MB, which a
// 100,000-page file's index and table interiors outgrow, so each merge reads them back).
constexpr int kCandidateCacheKib = 65536;

// A candidate for a migration, measured here before anyone writes it. Every merged content or
// note change rewrites its page's full-text row, and the commit then writes a small new index
// segment, which the index merges with others a little on every such commit. The schema merges 16
// segments of a level at a time (the engine's default is 4); a larger value still lets segments
// pile up longer (queries read more of them) and merges them in fewer, larger steps.
constexpr int kCandidateAutomerge = 32;
void relax_fts_merge_policy(const db::Connection& c) {
  exec(c, fmt::format("INSERT INTO pages_fts (pages_fts, rank) VALUES ('automerge', {})", kCandidateAutomerge));
}

Figures measure(int pages, int history, int n) {
  char tmpl[] = "/tmp/velbrin_bench_merge_XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  std::mt19937 rng(11);
  const auto vocab = bench::vocabulary(5000);
  const auto t0 = std::chrono::steady_clock::now();
  const auto base = build_database(dir, pages, history, rng, vocab);
  std::printf("  %d pages, %d operations in op_log: set up in %.1f s\n", pages, history, seconds_since(t0));
  const auto ops = mix(n, pages, hlc::pack(time::now_ms(), 0), rng, vocab);
  Figures f;
  auto bare = open_copy(base, dir / "bare.db");
  Bare bare_side(bare, ops);
  constexpr std::size_t kSlices = 8;
  double bare_s = 0;
#if VELBRIN_HAVE_MERGE
  auto merged = open_copy(base, dir / "merge.db");
  auto relaxed = open_copy(base, dir / "relaxed.db");
  relax_fts_merge_policy(relaxed);
  auto cached = open_copy(base, dir / "cached.db");
  exec(cached, fmt::format("PRAGMA cache_size=-{}", kCandidateCacheKib));
  int outcomes[5] = {}, relaxed_outcomes[5] = {}, cached_outcomes[5] = {};
  std::map<std::string, std::pair<double, int>> by_op, relaxed_by_op, cached_by_op;
  double merge_s = 0, relaxed_s = 0, cached_s = 0;
#endif
  for (std::size_t k = 0; k < kSlices; ++k) {
    const std::size_t from = ops.size() * k / kSlices, to = ops.size() * (k + 1) / kSlices;
    // The order of the sides turns with every slice.
    auto bare_turn = [&] { bare_s += bare_side.run(ops, from, to); };
#if VELBRIN_HAVE_MERGE
    auto merge_turn = [&] {
      merge_s += run_merge(merged, ops, from, to, outcomes, by_op);
      relaxed_s += run_merge(relaxed, ops, from, to, relaxed_outcomes, relaxed_by_op);
      cached_s += run_merge(cached, ops, from, to, cached_outcomes, cached_by_op);
    };
    if (k % 2) {
      merge_turn();
      bare_turn();
    } else {
      bare_turn();
      merge_turn();
    }
#else
    bare_turn();
#endif
  }
  f.bare_ops = static_cast<double>(ops.size()) / bare_s;
  {
    // The full-text rewrite every content merge makes, alone (the indexed delete and the insert).
    std::uniform_int_distribution<int> any_page(0, pages - 1);
    const auto t1 = std::chrono::steady_clock::now();
    constexpr int kRewrites = 100;
    for (int i = 0; i < kRewrites; ++i) {
      const std::string id = page_id(any_page(rng));
      exec(bare, kFtsDelete, {id});
      exec(bare, kFtsInsert, {id, "lorem ipsum"});
    }
    std::printf("    full-text row rewrite by page id alone: %9.1f us\n", 1e6 * seconds_since(t1) / kRewrites);
  }
#if VELBRIN_HAVE_MERGE
  f.merge_ops = static_cast<double>(ops.size()) / merge_s;
  f.relaxed_ops = static_cast<double>(ops.size()) / relaxed_s;
  f.cached_ops = static_cast<double>(ops.size()) / cached_s;
  std::printf("  outcomes: applied %d, unknown kind %d, unknown sub-op %d, malformed %d, skipped %d\n", outcomes[0],
              outcomes[1], outcomes[2], outcomes[3], outcomes[4]);
  for (const auto& [name, t] : by_op)
    std::printf("    %-34s %5d ops %9.1f us/op\n", name.c_str(), t.second, 1e6 * t.first / t.second);
  std::printf("    with the full-text index's automerge at %d (candidate migration):\n", kCandidateAutomerge);
  for (const auto& [name, t] : relaxed_by_op)
    std::printf("    %-34s %5d ops %9.1f us/op\n", name.c_str(), t.second, 1e6 * t.first / t.second);
  std::printf("    with a %d KiB page cache (candidate):\n", kCandidateCacheKib);
  for (const auto& [name, t] : cached_by_op)
    std::printf("    %-34s %5d ops %9.1f us/op\n", name.c_str(), t.second, 1e6 * t.first / t.second);
#endif
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  logging::set_stdout_enabled(false);
  const bool small_only = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the large file is built
  std::printf("merge: apply_remote_op vs the bare statements of the same operations (WAL file, autocommit, "
              "synchronous=NORMAL; sides alternate by slices; the bare side includes the full-text row rewrite of "
              "each content save)\n");
  std::vector<std::pair<int, Figures>> rows;
  // Fewer operations on the large file: the figure is a mean per operation either way.
  for (auto [pages, n] : {std::pair{10000, 4000}, std::pair{100000, 1000}}) {
    if (pages > 10000 && small_only) break;
    std::printf("  %d operations of the mix:\n", n);
    rows.emplace_back(pages, measure(pages, pages * 20, n));
  }
  for (const auto& [pages, f] : rows) {
#if VELBRIN_HAVE_MERGE
    std::printf("  %6d pages: merge %8.0f ops/s (%6.1f us/op)   bare %8.0f ops/s (%6.1f us/op)   ratio %.2f (target >= 0.3)\n",
                pages, f.merge_ops, 1e6 / f.merge_ops, f.bare_ops, 1e6 / f.bare_ops, f.merge_ops / f.bare_ops);
    std::printf("  %6d pages: merge with full-text automerge %d %8.0f ops/s (%6.1f us/op)   ratio %.2f\n", pages,
                kCandidateAutomerge, f.relaxed_ops, 1e6 / f.relaxed_ops, f.relaxed_ops / f.bare_ops);
    std::printf("  %6d pages: merge with a %d KiB page cache %8.0f ops/s (%6.1f us/op)   ratio %.2f\n", pages,
                kCandidateCacheKib, f.cached_ops, 1e6 / f.cached_ops, f.cached_ops / f.bare_ops);
    bench::figure(fmt::format("merge ratio, {} pages", pages), f.merge_ops / f.bare_ops, bench::Want::at_least, 0.3);
#else
    std::printf("  %6d pages: merge not built   bare %8.0f ops/s (%6.1f us/op)\n", pages, f.bare_ops, 1e6 / f.bare_ops);
#endif
  }
#if VELBRIN_HAVE_MERGE
  if (rows.size() == 2)
    std::printf("  growth of the merge's cost per operation, 10k -> 100k pages: x%.2f (bare: x%.2f; flat is ~1)\n",
                rows[0].second.merge_ops / rows[1].second.merge_ops, rows[0].second.bare_ops / rows[1].second.bare_ops);
  if (rows.size() == 2)
    std::printf("  growth with automerge %d: x%.2f; with a %d KiB page cache: x%.2f\n", kCandidateAutomerge,
                rows[0].second.relaxed_ops / rows[1].second.relaxed_ops, kCandidateCacheKib,
                rows[0].second.cached_ops / rows[1].second.cached_ops);
  if (rows.size() == 2)
    bench::figure("merge cost per operation, 100k / 10k pages", rows[0].second.merge_ops / rows[1].second.merge_ops,
                  bench::Want::at_most, 1.3);
#endif
  return 0;
}
