// search_pages for a table of queries on the bench database (10,000 pages, 200,000 operations),
// against the bare FTS5 MATCH of the same expression (SELECT page_id ... MATCH ?), in the same
// run. Each query runs alternately on both sides; figures are the median per query and the ratio
// of the summed medians (target: at most 1.5). The id list in display order alone (the ordered
// MATCH statement search_pages builds on) is shown beside them, to tell the engine's share of a
// search from the reading of the summaries.
#include <chrono>
#include <cstdio>

#include "bench/page_save/bench_fixture.h"
#include "commands/page_search.h"
#include "logging/log.h"
#include "search/fts_query.h"

using namespace velbrin;

int main() {
  logging::set_stdout_enabled(false);
  bench::Fixture fx(10000, 200000);
  // Rare, middling and frequent words, two-word queries and prefixes.
  const std::vector<std::string> queries = {fx.vocab[4000], fx.vocab[900], fx.vocab[300] + " " + fx.vocab[2000],
                                            fx.vocab[1500].substr(0, 3), fx.vocab[2500] + " " + fx.vocab[3500],
                                            fx.vocab[50] + " " + fx.vocab[4500], "nothingmatches"};
  constexpr int kRounds = 30;
  double ours_total = 0, bare_total = 0, ids_total = 0;
  std::printf("search: search_pages vs bare FTS5 MATCH, 10,000 pages (%d rounds per query, medians)\n", kRounds);
  for (const auto& q : queries) {
    const std::string expr = *search::build_fts_query(q);
    std::vector<double> ours, bare, ordered;
    std::size_t hits = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = commands::search_pages(*fx.db, q);
      if (!r) bench::die(r.error().message);
      ours.push_back(bench::micros_since(t0));
      hits = r->size();
      t0 = std::chrono::steady_clock::now();
      {
        auto g = fx.db->lock();
        auto ids = g->conn().query_map("SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?", {expr},
                                       [](const db::Row& row) { return row.text(0); });
        if (!ids) bench::die(ids.error().message);
      }
      bare.push_back(bench::micros_since(t0));
      t0 = std::chrono::steady_clock::now();
      {
        auto g = fx.db->lock();
        if (auto ids = search::query_matching_page_ids(g->conn(), expr); !ids) bench::die(ids.error().message);
      }
      ordered.push_back(bench::micros_since(t0));
    }
    const double o = bench::percentiles(ours).p50, b = bench::percentiles(bare).p50;
    const double ids = bench::percentiles(ordered).p50;
    ours_total += o;
    bare_total += b;
    ids_total += ids;
    std::printf("  %-28s hits %5zu   search_pages %9.0f us   bare MATCH %9.0f us   ratio %6.2f   ordered ids %9.0f us\n",
                q.c_str(), hits, o, b, o / b, ids);
  }
  std::printf("  all queries: search_pages %9.0f us   bare MATCH %9.0f us   ratio %.2f  (target <= 1.5)   ordered ids "
              "%9.0f us (ratio %.2f)\n",
              ours_total, bare_total, ours_total / bare_total, ids_total, ids_total / bare_total);
  return 0;
}
