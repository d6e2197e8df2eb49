// save_page_content of a 100 KB document on a database of 10,000 pages and 200,000 operations,
// against the bare statements the save needs (one UPDATE of the page row, one full-text DELETE
// and INSERT with the text already extracted), in the same run and on the same file. Iterations
// alternate between the two sides so drift of the machine hits both alike. Figures: p50 and p95
// latency of each and the p95 ratio (target: at most 3).
#include <chrono>
#include <cstdio>

#include "bench/page_save/bench_fixture.h"
#include "commands/page_content.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "search/plain_text.h"
#include "sync/config/worker_slot.h"
#include "time/time.h"

using namespace velbrin;

int main() {
  logging::set_stdout_enabled(false);
  bench::Fixture fx(10000, 200000);
  op_log::SharedEngine engine;
  {
    auto g = fx.db->lock();
    auto e = hlc::load(g->conn());
    if (!e) bench::die(e.error().message);
    engine = *e;
  }
  sync::config::WorkerSlot slot;
  std::mt19937 rng(7);
  const std::string base = bench::document(rng, fx.vocab, 100 * 1024);
  const std::string& ours_page = fx.page_ids[100];
  const std::string& bare_page = fx.page_ids[200];
  constexpr int kRounds = 200;
  std::vector<double> ours, bare;
  for (int i = 0; i < kRounds + 10; ++i) {
    // Each save changes the document a little, as typing does.
    const std::string doc = base.substr(0, base.size() - 2) + fmt::format(",{{\"type\":\"paragraph\",\"attrs\":{{\"n\":{}}}}}]}}", i);
    auto t0 = std::chrono::steady_clock::now();
    if (auto r = commands::save_page_content(*fx.db, *engine, slot, ours_page, doc, std::nullopt); !r)
      bench::die(r.error().message);
    const double a = bench::micros_since(t0);

    const std::string text = search::page_text(doc);  // extraction is not part of the baseline
    t0 = std::chrono::steady_clock::now();
    {
      auto g = fx.db->lock();
      const auto& c = g->conn();
      if (!c.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?", {doc, time::now_rfc3339(), bare_page}) ||
          !c.execute("DELETE FROM pages_fts WHERE page_id = ?", {bare_page}) ||
          !c.execute("INSERT INTO pages_fts (page_id, content) VALUES (?, ?)", {bare_page, text}))
        bench::die("bare statements failed");
    }
    const double b = bench::micros_since(t0);
    if (i >= 10) {  // the first rounds warm the page cache
      ours.push_back(a);
      bare.push_back(b);
    }
  }
  const auto o = bench::percentiles(ours);
  const auto b = bench::percentiles(bare);
  std::printf("page_save: save_page_content of a %zu-byte document, 10,000 pages, 200,000 operations (%d rounds)\n",
              base.size(), kRounds);
  std::printf("  save_page_content  p50 %9.0f us   p95 %9.0f us\n", o.p50, o.p95);
  std::printf("  bare statements    p50 %9.0f us   p95 %9.0f us\n", b.p50, b.p95);
  std::printf("  ratio              p50 %9.2f      p95 %9.2f   (target p95 <= 3)\n", o.p50 / b.p50, o.p95 / b.p95);
  return 0;
}
