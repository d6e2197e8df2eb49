// The benchmark database shared by bench_page_save and bench_search: a WAL file with the full
// schema, 10,000 pages of generated prose (document, full-text row) and 200,000 operations.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "db/open.h"
#include "json/write.h"
#include "search/plain_text.h"

namespace velbrin::bench {

// Builds a throwaway SQLite database filled with repeatable prose and supplies the timing
// arithmetic for measurements on it. The Fixture constructor makes the vocabulary first, draws
// each page's document from it, writes the page and its full-text row under one id, then logs
// operations against those ids. After the commit the connection moves into the handle that callers
// use. The fixture owns both handle and directory, and its destructor removes them. Setup failures
// that are checked end the process through die.
inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A deterministic vocabulary: syllable words, the first ones frequent, the tail rare (Zipf-like).
inline std::vector<std::string> vocabulary(std::size_t n) {
  // The number i is spelled in base 16, lowest digit first, one syllable per digit: 0 gives "ka"
  // and 16 gives "kalo". The loop tests at its end so that 0 still yields a word.
  static const char* syl[] = {"ka", "lo", "mi", "ren", "sa", "tu", "vel", "bri", "no", "dar", "el", "qui", "ost", "pa", "zen", "ur"};
  std::vector<std::string> words;
  for (std::size_t i = 0; words.size() < n; ++i) {
    std::string w;
    std::size_t k = i;
    do {
      w += syl[k % 16];
      k /= 16;
    } while (k);
    words.push_back(w);
  }
  return words;
}

// A document of paragraphs of `words_per_para` words each, until it reaches `bytes` of JSON.
inline std::string document(std::mt19937& rng, const std::vector<std::string>& vocab, std::size_t bytes) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto pick = [&] {
    // Rank ~ vocab.size()^u gives a long tail of rare words.
    const double r = std::pow(static_cast<double>(vocab.size()), u(rng));
    return vocab[std::min(vocab.size() - 1, static_cast<std::size_t>(r) - 1)];
  };
  nlohmann::json doc = {{"type", "doc"}, {"content", nlohmann::json::array()}};
  std::size_t size = 0;
  while (size < bytes) {
    std::string text;
    for (int w = 0; w < 40; ++w) {
      if (w) text.push_back(' ');
      text += pick();
    }
    // The 60 approximates the JSON wrapped around each paragraph's text. Paragraphs are added
    // whole, so the result can overshoot the requested size.
    size += text.size() + 60;
    doc["content"].push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}});
  }
  return doc.dump();
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<db::DbHandle> db;
  std::vector<std::string> page_ids;
  std::vector<std::string> vocab = vocabulary(5000);

  Fixture(int pages, int ops) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/velbrin_bench_pages_XXXXXX";
    dir = mkdtemp(tmpl);
    auto c = db::Connection::open((dir / "lodrane.db").string(), db::OpenMode::ReadWriteCreate);
    if (!c) die(c.error().message);
    (void)c->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    if (auto m = db::run_migrations(*c); !m) die(m.error().message);
    // The fixed seed gives the same documents on each run with the same standard library.
    std::mt19937 rng(42);
    (void)c->execute_batch("BEGIN");
    for (int i = 0; i < pages; ++i) {
      const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", i);
      // Twelve months of 28 days give 336 valid dates a year: page 335 gets 2010-12-28 and page
      // 336 gets 2011-01-01.
      const std::string date = fmt::format("20{:02}-{:02}-{:02}", 10 + i / 336, 1 + (i / 28) % 12, 1 + i % 28);
      const std::string doc = document(rng, vocab, 600);
      if (!c->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json) VALUES (?, ?, 1, "
                      "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', ?)",
                      {id, date, doc}))
        die("insert page");
      if (!c->execute("INSERT INTO pages_fts (page_id, content) VALUES (?, ?)", {id, search::page_text(doc)}))
        die("insert fts");
      page_ids.push_back(id);
    }
    for (int i = 0; i < ops; ++i) {
      // Operations go round the pages in turn, so there must be at least one page if ops is above
      // zero.
      const std::string& pid = page_ids[static_cast<std::size_t>(i) % page_ids.size()];
      const std::string payload = json::dump_compact_sorted(
          {{"fields", {{"content_json", "{}"}}}, {"hlc_ts", i + 1}, {"op", "save_page_content"}, {"page_id", pid}});
      if (!c->execute("INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, state, applied_at, "
                      "created_at) VALUES (?, 'page_blob', ?, 1, CAST(? AS BLOB), ?, 'committed', 0, 0)",
                      {fmt::format("op-{}", i), pid, payload, i + 1}))
        die("insert op");
    }
    (void)c->execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
    db = std::make_unique<db::DbHandle>(std::move(*c));
  }
  ~Fixture() {
    // The handle is released before its files are deleted.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct Percentiles {
  double p50, p95;
};
inline Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For 200 samples, p95 reads index 190 of the sorted copy. The list must not be empty.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.50), at(0.95)};
}

inline double micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace velbrin::bench
