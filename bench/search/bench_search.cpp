// search_pages as the search box runs it (one window of 50 results with snippets) for a table of
// queries, against the bare FTS5 MATCH with the same ordering and limit (the ordered id list of
// the first 50 matches), in the same run on the same file, alternately. Figures: the ratio of the
// medians per query and their geometric mean (target: at most 1.5), on the lived-in database
// (10,000 pages) and on 100,000 pages, where three-letter prefix queries stand for the first
// letters typed into the box; and the full re-index of the 100,000 pages in bounded chunks against
// the same statements in one bare transaction (target: at most 1.5, no hold of the lock longer
// than 100 ms), with the distribution of the holds, of each step inside them (rewrite, the write
// of the gathered terms, merge steps, commit, checkpoint) and the longest holds step by step.
//
//   bench_search              everything
//   bench_search --lived-in   the lived-in database's searches only
//   bench_search --reindex    the re-index of the 100,000 pages only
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

// Each side runs on its own copy of the folder, so each starts from the same index.
void reindex(const std::filesystem::path& folder, int pages) {
  auto with_copy = [&](auto&& run) {
    const auto dir = bench::private_copy(folder);
    {
      auto opened = crypto::open_database(dir, std::nullopt);
      if (!opened) bench::die(opened.error().message);
      run(**opened);
    }
    std::filesystem::remove_all(dir);
  };
  // The bare sides, each in one transaction, one hold of the lock: the rebuild's statements
  // (every page's row rewritten in place in row id order, then rows for pages that have none),
  // which is the figure's baseline; and for reference the plain form that deletes each page's
  // row and inserts a new one.
  double bare_s = 0, plain_s = 0, ours_s = 0, longest_ms = 0;
  with_copy([&](db::DbHandle& db) {
    const auto t0 = std::chrono::steady_clock::now();
    auto g = db.lock();
    const auto& c = g->conn();
    if (!c.execute_batch("BEGIN IMMEDIATE")) bench::die("begin");
    auto n = search::rebuild(c);
    if (!n) bench::die(n.error().message);
    if (!c.execute_batch("COMMIT")) bench::die("commit");
    plain_s = bench::micros_since(t0) / 1e6;
  });
  with_copy([&](db::DbHandle& db) {
    const auto t0 = std::chrono::steady_clock::now();
    auto g = db.lock();
    const auto& c = g->conn();
    if (!c.execute_batch("BEGIN IMMEDIATE")) bench::die("begin");
    struct Row {
      std::int64_t rowid;
      bool first;
      std::optional<std::string> id, doc, wmn, ws, vmt;
    };
    auto rows = c.query_map(
        "SELECT f.id, f.id = (SELECT MIN(g.id) FROM pages_fts_content g WHERE g.c0 = f.c0), p.id, p.content_json, "
        "p.what_matters_now, p.what_shifted, p.voice_memo_transcript FROM pages_fts_content f LEFT JOIN pages p ON "
        "p.id = f.c0 ORDER BY f.id",
        {}, [](const db::Row& r) -> Result<Row> {
          return Row{*r.integer(0), r.storage_class(1) == db::StorageClass::Integer && *r.integer(1) != 0,
                     *r.opt_text(2), *r.opt_text(3), *r.opt_text(4), *r.opt_text(5), *r.opt_text(6)};
        });
    if (!rows) bench::die(rows.error().message);
    for (const auto& r : *rows) {
      if (!r.id) continue;
      auto w = r.first ? c.execute("INSERT OR REPLACE INTO pages_fts (rowid, page_id, content, what_matters_now, "
                                   "what_shifted, voice_memo_transcript) VALUES (?, ?, ?, ?, ?, ?)",
                                   {r.rowid, *r.id, search::page_text(r.doc), r.wmn, r.ws, r.vmt})
                       : c.execute("DELETE FROM pages_fts WHERE rowid = ?", {r.rowid});
      if (!w) bench::die(w.error().message);
    }
    auto missing = c.query_map(
        "SELECT id FROM pages WHERE NOT EXISTS (SELECT 1 FROM pages_fts_content f WHERE f.c0 = pages.id) ORDER BY id",
        {}, [](const db::Row& r) { return r.text(0); });
    if (!missing) bench::die(missing.error().message);
    for (const auto& id : *missing) search::reindex_page(c, id);
    if (!c.execute_batch("COMMIT")) bench::die("commit");
    bare_s = bench::micros_since(t0) / 1e6;
  });
  with_copy([&](db::DbHandle& db) {
    // Each hold of the lock is timed inside the rebuild, from the lock taken to the lock let go.
    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t reports = 0;
    struct Chunk {
      std::int64_t pages;
      search::ChunkSteps steps;
    };
    std::vector<Chunk> chunks;
    auto n = search::rebuild_in_chunks(
        db, {}, [&](std::int64_t, std::int64_t) { ++reports; },
        [&](std::int64_t pages, const search::ChunkSteps& steps) { chunks.push_back({pages, steps}); });
    if (!n) bench::die(n.error().message);
    ours_s = bench::micros_since(t0) / 1e6;
    std::vector<double> holds;
    for (const auto& c : chunks) {
      holds.push_back(static_cast<double>(c.steps.held.count()) / 1000.0);
      longest_ms = std::max(longest_ms, holds.back());
    }
    std::printf("  full re-index of %d pages: in chunks %.2f s (%zu holds of the lock, %lld progress reports)   one bare "
                "transaction of the same statements %.2f s   ratio %.2f   (delete and insert per page, one "
                "transaction: %.2f s)\n",
                pages, ours_s, holds.size(), static_cast<long long>(reports), bare_s, ours_s / bare_s, plain_s);
    const auto p = bench::percentiles(holds);
    const auto over = std::count_if(holds.begin(), holds.end(), [](double ms) { return ms > 100; });
    std::printf("    holds of the lock: median %.1f ms, p95 %.1f ms, longest %.1f ms; %lld of %zu over 100 ms\n", p.p50,
                p.p95, p.max, static_cast<long long>(over), holds.size());
    // What the holds are made of: each step's distribution over the chunks, then the longest holds
    // step by step.
    auto ms = [](std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1000.0; };
    using Step = std::chrono::microseconds search::ChunkSteps::*;
    const std::pair<const char*, Step> steps[] = {{"rewrite", &search::ChunkSteps::rewrite},
                                                  {"flush", &search::ChunkSteps::flush},
                                                  {"merge", &search::ChunkSteps::merge},
                                                  {"commit", &search::ChunkSteps::commit},
                                                  {"checkpoint", &search::ChunkSteps::checkpoint}};
    for (const auto& [name, field] : steps) {
      std::vector<double> v;
      double sum = 0;
      for (const auto& c : chunks) {
        v.push_back(ms(c.steps.*field));
        sum += v.back();
      }
      const auto q = bench::percentiles(v);
      std::printf("    step %-10s median %6.1f ms  p95 %6.1f ms  longest %7.1f ms  total %6.2f s\n", name, q.p50, q.p95,
                  q.max, sum / 1000.0);
    }
    std::vector<Chunk> worst = chunks;
    std::sort(worst.begin(), worst.end(), [](const Chunk& a, const Chunk& b) { return a.steps.held > b.steps.held; });
    worst.resize(std::min<std::size_t>(worst.size(), 5));
    for (const auto& c : worst)
      std::printf("    long hold %7.1f ms (%4lld pages): rewrite %.1f  flush %.1f  merge %.1f  commit %.1f  checkpoint %.1f\n",
                  ms(c.steps.held), static_cast<long long>(c.pages), ms(c.steps.rewrite), ms(c.steps.flush),
                  ms(c.steps.merge), ms(c.steps.commit), ms(c.steps.checkpoint));
  });
  bench::figure(fmt::format("full re-index ratio, {} pages", pages), ours_s / bare_s, bench::Want::at_most, 1.5);
  bench::figure("full re-index longest hold of the lock, ms", longest_ms, bench::Want::at_most, 100);
}

}  // namespace

int main(int argc, char** argv) {
  // --lived-in: the lived-in folder's searches only; --reindex: the re-index of the large one only.
  const std::string_view only = argc > 1 ? std::string_view(argv[1]) : "";
  const bool lived_in_only = only == "--lived-in";
  const bool reindex_only = only == "--reindex";
  logging::set_stdout_enabled(false);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("search: search_pages (first window of %lld, snippets) vs bare MATCH with the same order and limit\n",
              static_cast<long long>(commands::kSearchPageSize));
  if (!reindex_only) {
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
    const auto folder = bench::search_folder(kLarge);
    if (!reindex_only) {
      const auto dir = bench::private_copy(folder);
      {
        auto db = crypto::open_database(dir, std::nullopt);
        if (!db) bench::die(db.error().message);
        searches("large database", **db, kLarge);
      }
      std::filesystem::remove_all(dir);
    }
    reindex(folder, kLarge);
  }
  return 0;
}
