// Two figures, each beside its baseline measured in the same run on a real WAL file:
//  - save: save_trail_content of a 1 MB document holding 200 pinned blocks (one pin's text changes
//    per save, so one cache changes and one pin_op is recorded), against the bare statements a
//    save cannot do without (the page UPDATE and the full-text DELETE + INSERT of the same text);
//  - mention search: search_pins_for_mention over 10,000 pins in a trail chain of three, against
//    the same LIKE query over all pins without the chain.
// Beside the save, the same page saved as a page with the editor's whole Yjs state (made by the
// yjs library under node; left out when node cannot make it): its time and the bytes of the row
// each save records, beside the same saves recorded as they were before (the whole state as the
// update), in the same run.
// Targets on this machine: save p95 under 30 ms, mention search p95 under 20 ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/fixture/figure.h"
#include "db/open.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "search/plain_text.h"
#include "sync/config/worker_slot.h"
#include "commands/page_content.h"
#include "encoding/base64.h"
#include "op_log/emit.h"
#include "commands/pin_refs.h"
#include "commands/shared.h"
#include "trails/continuous_trail.h"
#include "trails/pin_commands.h"

using namespace velbrin;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_pins: %s\n", what.c_str());
  std::exit(1);
}

db::Connection open_file(const std::filesystem::path& p) {
  auto c = db::Connection::open(p.string(), db::OpenMode::ReadWriteCreate);
  if (!c) die(c.error().message);
  if (auto r = c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r) die(r.error().message);
  if (auto m = db::run_migrations(*c); !m) die(m.error().message);
  return std::move(*c);
}

void exec(const db::Connection& c, const std::string& sql, const db::Params& p = {}) {
  if (auto r = c.execute(sql, p); !r) die(sql + ": " + r.error().message);
}

std::string pin_id(int i) { return fmt::format("pin-{}", i); }

// n whole states of a living document of about `bytes`, one small edit apart, from the yjs
// library; none when node or the library is missing.
std::vector<std::vector<std::uint8_t>> editor_states(int n, int bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::string cmd = fmt::format("node '{}/backend/src/sync/yjs/node/editor_states.mjs' make 11 {} {} 2>/dev/null",
                                      VELBRIN_SOURCE_DIR, n, bytes);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string line;
  char buf[1 << 16];
  while (std::fgets(buf, sizeof buf, p)) {
    line += buf;
    if (line.back() != '\n') continue;
    line.pop_back();
    if (auto b = encoding::base64_decode_strict(line)) out.push_back(std::move(*b));
    line.clear();
  }
  (void)::pclose(p);
  if (static_cast<int>(out.size()) != n) out.clear();
  return out;
}

// 200 pinned paragraphs of about 5 KB each; `round` changes the text of one of them.
std::string document(int round) {
  nlohmann::json doc{{"type", "doc"}, {"content", nlohmann::json::array()}};
  const std::string filler(5200, 'w');
  for (int i = 0; i < 200; ++i) {
    std::string text = fmt::format("block {} {}", i, filler);
    if (i == round % 200) text += fmt::format(" changed {}", round);
    doc["content"].push_back({{"type", "paragraph"},
                              {"attrs", {{"pinId", pin_id(i)}}},
                              {"content", {{{"type", "text"}, {"text", text}}}}});
  }
  return doc.dump();
}

struct Stats {
  double p50, p95;
};
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void print(const char* name, Stats fig, Stats base, double target_ms) {
  std::printf("%-16s p50 %8.3f ms  p95 %8.3f ms | bare p50 %8.3f ms  p95 %8.3f ms | ratio p95 %6.2fx | target p95 < %.0f ms: %s\n",
              name, fig.p50, fig.p95, base.p50, base.p95, fig.p95 / base.p95, target_ms,
              fig.p95 < target_ms ? "met" : "MISSED");
}

}  // namespace

int main() {
  logging::set_stdout_enabled(false);
  char tmpl[] = "/tmp/velbrin_bench_pins_XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  auto conn = open_file(dir / "lodrane.db");
  auto bare = open_file(dir / "bare.db");

  exec(conn, "INSERT INTO lineages (id, name, created_at, mode) VALUES ('top', 'top', 'c', 'discrete')");
  exec(conn, "INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES ('mid', 'mid', 'c', 'discrete', 'top')");
  exec(conn, "INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES ('leaf', 'leaf', 'c', 'continuous', 'mid')");
  exec(conn, "INSERT INTO lineages (id, name, created_at, mode) VALUES ('other', 'other', 'c', 'discrete')");
  for (const auto* c : {&conn, &bare})
    exec(*c, "INSERT INTO pages (id, date, page_number, created_at, updated_at, lineage_id) "
             "VALUES ('page', '2024-01-01', 1, 'c', 'u', NULL)");
  exec(conn, "UPDATE pages SET lineage_id = 'leaf' WHERE id = 'page'");
  exec(conn, "BEGIN");
  for (int i = 0; i < 200; ++i)
    exec(conn, "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, content, created_at, updated_at) "
               "VALUES (?, 'leaf', 'page', 'note', 'x', 'c', 'u')",
         {pin_id(i)});
  // 10,000 pins for the search, spread over the chain, a trail outside it and the global scope.
  const char* scopes[] = {"leaf", "mid", "top", "other", nullptr};
  for (int i = 0; i < 10000; ++i) {
    const char* scope = scopes[i % 5];
    const std::string content = fmt::format("{}{}{}", i % 97 == 0 ? "a draft of " : "notes on ", std::string(200, 'n'), i);
    exec(conn, "INSERT INTO shared_objects (id, lineage_id, object_type, content, title, created_at, updated_at) "
               "VALUES (?, ?, 'note', ?, ?, 'c', ?)",
         {fmt::format("s{}", i), scope ? db::Param(scope) : db::Param(nullptr), content, fmt::format("title {}", i),
          fmt::format("2024-01-01T00:00:{}+00:00", 10 + i % 50)});
  }
  exec(conn, "COMMIT");

  auto engine = hlc::load(conn);
  if (!engine) die(engine.error().message);
  db::DbHandle handle(std::move(conn));
  sync::config::WorkerSlot slot;

  const int kSaves = 60;
  std::vector<std::string> docs;
  for (int i = 0; i < kSaves + 1; ++i) docs.push_back(document(i));
  std::printf("document %zu bytes, 200 pins; %d saves; 10,000 pins searched\n", docs[0].size(), kSaves);
  if (auto r = trails::save_trail_content(handle, **engine, slot, "leaf", "page", docs[kSaves]); !r) die(r.error().message);

  // The storage half alone (no operations), to show what recording the 1 MB operation costs.
  std::vector<double> write_ms;
  for (int i = 0; i < kSaves; ++i) {
    auto t0 = Clock::now();
    if (auto r = trails::write_trail_content(handle, "page", docs[(i + 7) % kSaves]); !r) die(r.error().message);
    write_ms.push_back(ms_since(t0));
  }
  // Where the storage half goes: each derived-row refresh alone, and the page re-read.
  {
    auto g = handle.lock();
    if (!g) die(g.error().message);
    const auto& c = g->conn();
    const std::string& d = docs[3];
    auto time_it = [&](const char* what, auto&& fn) {
      std::vector<double> ms;
      for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        fn();
        ms.push_back(ms_since(t0));
      }
      std::printf("  part %-22s p50 %8.3f ms\n", what, stats(ms).p50);
    };
    time_it("re-read SELECT *", [&] { (void)commands::read_page(c, "page"); });
    time_it("plain text", [&] { (void)search::page_text(std::string_view(d)); });
    time_it("refresh_pin_caches", [&] { (void)commands::refresh_pin_caches(c, "page", d); });
    time_it("refresh_page_refs", [&] { (void)commands::refresh_page_refs(c, "page", d); });
    time_it("refresh_pin_refs", [&] { (void)commands::refresh_pin_refs(c, "page", d); });
    // The second hold of the save: recording the 1 MB page_blob operation.
    time_it("record page_blob", [&] { trails::emit_trail_content_op(**engine, c, "leaf", "page", d); });
  }
  std::vector<double> save_ms, bare_ms;
  for (int i = 0; i < kSaves; ++i) {
    auto t0 = Clock::now();
    if (auto r = trails::save_trail_content(handle, **engine, slot, "leaf", "page", docs[i]); !r) die(r.error().message);
    save_ms.push_back(ms_since(t0));

    t0 = Clock::now();
    exec(bare, "UPDATE pages SET content_json = ?, updated_at = ? WHERE id = 'page'", {docs[i], "u"});
    const std::string text = search::page_text(std::string_view(docs[i]));
    exec(bare, "DELETE FROM pages_fts WHERE page_id = 'page'");
    exec(bare, "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
               "VALUES ('page', ?, NULL, NULL, NULL)",
         {text});
    bare_ms.push_back(ms_since(t0));
  }
  print("save 1 MB/200", stats(save_ms), stats(bare_ms), 30);
  bench::figure("save 1 MB/200 p95 vs bare statements", stats(save_ms).p95 / stats(bare_ms).p95, bench::Want::at_most, 1.3);
  print("  storage half", stats(write_ms), stats(bare_ms), 30);

  // The page saved with its Yjs state; each save is sent before the next (marked committed, as
  // the upload leaves it), so each one's row stays as it was recorded.
  if (const auto states = editor_states(kSaves, 1000000); !states.empty()) {
    std::vector<double> yjs_ms, whole_ms;
    std::vector<double> row_kb, update_kb, whole_row_kb;
    auto last_row_kb = [&](const db::Connection& c) {
      auto n = c.query_row("SELECT length(payload_blob) FROM op_log WHERE op_kind = 'page_yjs' ORDER BY rowid DESC LIMIT 1",
                           {}, [](const db::Row& r) { return r.integer(0); });
      if (!n) die(n.error().message);
      return static_cast<double>(*n) / 1024.0;
    };
    // Before: the write and the whole state recorded as the update, under one hold.
    for (int i = 0; i < kSaves; ++i) {
      const auto& state = states[static_cast<std::size_t>(i)];
      auto t0 = Clock::now();
      {
        auto g = handle.lock();
        if (auto r = commands::write_page_content_locked(g->conn(), "page", docs[i], state); !r) die(r.error().message);
        op_log::emit_page_yjs(**engine, g->conn(), "page", state, docs[i]);
      }
      whole_ms.push_back(ms_since(t0));
      auto g = handle.lock();
      whole_row_kb.push_back(last_row_kb(g->conn()));
      exec(g->conn(), "UPDATE op_log SET state = 'committed' WHERE state = 'local_only'");
    }
    for (int i = 0; i < kSaves; ++i) {
      auto t0 = Clock::now();
      if (auto r = commands::save_page_content(handle, **engine, slot, "page", docs[i], states[static_cast<std::size_t>(i)]); !r)
        die(r.error().message);
      yjs_ms.push_back(ms_since(t0));
      auto g = handle.lock();
      const auto& c = g->conn();
      auto sizes = c.query_row(
          "SELECT length(payload_blob), length(json_extract(CAST(payload_blob AS TEXT), '$.fields.update')) FROM op_log "
          "WHERE op_kind = 'page_yjs' ORDER BY rowid DESC LIMIT 1",
          {}, [](const db::Row& r) -> Result<std::pair<std::int64_t, std::int64_t>> {
            return std::pair{*r.integer(0), *r.integer(1)};
          });
      if (!sizes) die(sizes.error().message);
      if (i > 0) {
        row_kb.push_back(static_cast<double>(sizes->first) / 1024.0);
        update_kb.push_back(static_cast<double>(sizes->second) * 3 / 4 / 1024.0);
      }
      exec(c, "UPDATE op_log SET state = 'committed' WHERE state = 'local_only'");
    }
    std::sort(row_kb.begin(), row_kb.end());
    std::sort(update_kb.begin(), update_kb.end());
    std::sort(whole_row_kb.begin(), whole_row_kb.end());
    print("save with Yjs", stats(yjs_ms), stats(bare_ms), 30);
    print("  whole state", stats(whole_ms), stats(bare_ms), 30);
    std::printf("  Yjs state %.1f KB per save; the log's row per save: median %.1f KB, of which the Yjs update %.2f KB "
                "(largest %.2f KB); %.1f KB when the whole state was recorded\n",
                static_cast<double>(states.back().size()) / 1024.0, row_kb[row_kb.size() / 2],
                update_kb[update_kb.size() / 2], update_kb.back(), whole_row_kb[whole_row_kb.size() / 2]);
  } else {
    std::printf("save with Yjs: left out (node with the yjs library is needed to make the states)\n");
  }

  const int kSearches = 200;
  std::vector<double> search_ms, bare_search_ms;
  {
    auto g = handle.lock();
    if (!g) die(g.error().message);
  }
  for (int i = 0; i < kSearches; ++i) {
    auto t0 = Clock::now();
    auto r = trails::search_pins_for_mention(handle, "draft", 10, std::string("leaf"));
    if (!r) die(r.error().message);
    search_ms.push_back(ms_since(t0));

    t0 = Clock::now();
    auto g = handle.lock();
    auto rows = g->conn().query_map(
        "SELECT so.id, so.title, so.content, so.updated_at, so.lineage_id FROM shared_objects so "
        "WHERE so.status != 'orphaned' AND (so.title LIKE ?1 OR so.content LIKE ?1) ORDER BY so.updated_at DESC LIMIT 10",
        {"%draft%"}, [](const db::Row& row) { return row.text(0); });
    if (!rows) die(rows.error().message);
    bare_search_ms.push_back(ms_since(t0));
  }
  print("mention search", stats(search_ms), stats(bare_search_ms), 20);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
