// search_pages as the search box runs it (one window of 50 results with snippets) for a table of
// queries, against the bare FTS5 MATCH with the same ordering and limit (the ordered id list of
// the first 50 matches), in the same run on the same file, alternately. Figures: the ratio of the
// medians per query and their geometric mean (target: at most 1.5), on the lived-in database
// (10,000 pages) and on 100,000 pages, where three-letter prefix queries stand for the first
// letters typed into the box; and the full re-index of the 100,000 pages in bounded chunks against
// the same statements in one bare transaction (target: at most 1.5, no hold of the lock longer
// than 100 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench/fixture/figure.h"
#include "bench/fixture/lived_in.h"
#include "commands/page_search.h"
#include "crypto/launch_open.h"
#include "logging/log.h"
#include "models/answers.h"
#include "search/fts_query.h"
#include "search/index.h"

using namespace velbrin;

namespace {

constexpr std::string_view kBare =
    "SELECT id FROM pages WHERE id IN (SELECT page_id FROM pages_fts WHERE pages_fts MATCH ?1) "
    "ORDER BY date DESC, page_number DESC LIMIT ?2";

void searches(const char* label, db::DbHandle& db, int pages) {
  const auto vocab = bench::vocabulary(5000);
  // Rare, middling and frequent words, two-word queries, prefixes (three letters: a search as it
  // is typed) and a miss.
  const std::vector<std::string> queries = {vocab[4000],
                                            vocab[900],
                                            vocab[300] + " " + vocab[2000],
                                            vocab[1500].substr(0, 3),
                                            vocab[20].substr(0, 3),
                                            vocab[2500] + " " + vocab[3500],
                                            vocab[50] + " " + vocab[4500],
                                            vocab[7],
                                            "nothingmatches"};
  constexpr int kRounds = 21;
  std::printf("  %s (%d pages), %d rounds per query, medians:\n", label, pages, kRounds);
  std::vector<double> ratios;
  for (const auto& q : queries) {
    const std::string expr = *search::build_fts_query(q);
    std::vector<double> ours, bare, json_part;
    std::size_t shown = 0, bytes = 0;
    std::int64_t matches = 0;
    {
      auto g = db.lock();
      matches = *g->conn().query_row("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH ?", {expr},
                                     [](const db::Row& r) { return r.integer(0); });
    }
    for (int i = 0; i < kRounds; ++i) {
      auto ours_turn = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = commands::search_pages_window(db, q, 0, commands::kSearchPageSize);
        if (!r) bench::die(r.error().message);
        const auto t1 = std::chrono::steady_clock::now();
        const std::string answer = models::answer_text(*r);  // what crosses to the page
        ours.push_back(bench::micros_since(t0));
        json_part.push_back(bench::micros_since(t1));
        shown = r->size();
        bytes = answer.size();
      };
      auto bare_turn = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        {
          auto g = db.lock();
          auto ids = g->conn().query_map(kBare, {expr, commands::kSearchPageSize},
                                         [](const db::Row& row) { return row.text(0); });
          if (!ids) bench::die(ids.error().message);
        }
        bare.push_back(bench::micros_since(t0));
      };
      if (i % 2) {
        ours_turn();
        bare_turn();
      } else {
        bare_turn();
        ours_turn();
      }
    }
    const double o = bench::percentiles(ours).p50, b = bench::percentiles(bare).p50;
    ratios.push_back(o / b);
    std::printf("    %-26s matches %6lld  shown %2zu (%6zu bytes)   search_pages %8.0f us (answer text %5.0f us)   "
                "bare MATCH %8.0f us   ratio %5.2f\n",
                ("\"" + q + "\"").c_str(), static_cast<long long>(matches), shown, bytes, o,
                bench::percentiles(json_part).p50, b, o / b);
  }
  bench::figure(fmt::format("search_pages geometric mean ratio, {} pages", pages), bench::geometric_mean(ratios),
                bench::Want::at_most, 1.5);
}

void reindex(db::DbHandle& db, int pages) {
  // The bare side: the rebuild's own statements in one transaction, one hold of the lock.
  double bare_s = 0, ours_s = 0, longest_ms = 0;
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto g = db.lock();
    const auto& c = g->conn();
    if (!c.execute_batch("BEGIN IMMEDIATE")) bench::die("begin");
    auto n = search::rebuild(c);
    if (!n) bench::die(n.error().message);
    if (!c.execute_batch("COMMIT")) bench::die("commit");
    bare_s = bench::micros_since(t0) / 1e6;
  }
  {
    // The time between two progress reports is one chunk's hold of the lock (and the taking of it).
    auto last = std::chrono::steady_clock::now();
    const auto t0 = last;
    std::int64_t reports = 0;
    std::vector<double> holds;
    auto n = search::rebuild_in_chunks(db, {}, [&](std::int64_t, std::int64_t) {
      const auto now = std::chrono::steady_clock::now();
      if (reports++) {
        holds.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        longest_ms = std::max(longest_ms, holds.back());
      }
      last = now;
    });
    if (!n) bench::die(n.error().message);
    ours_s = bench::micros_since(t0) / 1e6;
    std::printf("  full re-index of %d pages: in chunks %.2f s (%lld chunks, longest %.0f ms)   one bare transaction "
                "%.2f s   ratio %.2f\n",
                pages, ours_s, static_cast<long long>(reports - 1), longest_ms, bare_s, ours_s / bare_s);
    const auto p = bench::percentiles(holds);
    const auto over = std::count_if(holds.begin(), holds.end(), [](double ms) { return ms > 100; });
    std::printf("    holds of the lock: median %.0f ms, p95 %.0f ms, longest %.0f ms; %lld of %zu over 100 ms\n", p.p50,
                p.p95, p.max, static_cast<long long>(over), holds.size());
  }
  bench::figure(fmt::format("full re-index ratio, {} pages", pages), ours_s / bare_s, bench::Want::at_most, 1.5);
  bench::figure("full re-index longest hold of the lock, ms", longest_ms, bench::Want::at_most, 100);
}

}  // namespace

int main(int argc, char** argv) {
  // --lived-in: the lived-in folder's searches only.
  const bool lived_in_only = argc > 1 && std::string_view(argv[1]) == "--lived-in";
  logging::set_stdout_enabled(false);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("search: search_pages (first window of %lld, snippets) vs bare MATCH with the same order and limit\n",
              static_cast<long long>(commands::kSearchPageSize));
  {
    const auto dir = bench::private_copy(bench::lived_in_folder());
    {
      auto db = crypto::open_database(dir, std::nullopt);
      if (!db) bench::die(db.error().message);
      searches("lived-in database", **db, bench::kLivedInPages + 1);
    }
    std::filesystem::remove_all(dir);
  }
  if (!lived_in_only) {
    constexpr int kLarge = 100000;
    const auto dir = bench::private_copy(bench::search_folder(kLarge));
    {
      auto db = crypto::open_database(dir, std::nullopt);
      if (!db) bench::die(db.error().message);
      searches("large database", **db, kLarge);
      reindex(**db, kLarge);
    }
    std::filesystem::remove_all(dir);
  }
  return 0;
}
