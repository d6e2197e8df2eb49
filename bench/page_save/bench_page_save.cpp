// save_page_content of a 100 KB document on the lived-in database (10,000 pages, 200,000 recorded
// saves), against the bare statements the save cannot do without: one UPDATE of the page row and
// the full-text row rewritten the way the product rewrites it (the DELETE through the index on the
// stored page ids, then the INSERT, with the text extracted ahead of the timing). Both sides run on
// the same file, opened by the program's own launch open (so at its own synchronous setting),
// alternately so drift of the machine hits both alike; once on the plaintext file and once on the
// same file encrypted. Figures: p50 and p95 of each side and the p95 ratio (target: at most 2).
#include <chrono>
#include <cstdio>

#include "bench/fixture/figure.h"
#include "bench/fixture/lived_in.h"
#include "commands/page_content.h"
#include "crypto/launch_open.h"
#include "crypto/rekey.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "search/index.h"
#include "search/plain_text.h"
#include "sync/config/worker_slot.h"
#include "time/time.h"

using namespace velbrin;

namespace {

bool run(const char* label, const std::filesystem::path& dir, const std::optional<std::string>& key) {
  auto handle = crypto::open_database(dir, key);
  if (!handle) bench::die(handle.error().message);
  db::DbHandle& db = **handle;
  op_log::SharedEngine engine;
  std::int64_t sync_level = -1;
  {
    auto g = db.lock();
    auto e = hlc::load(g->conn());
    if (!e) bench::die(e.error().message);
    engine = *e;
    sync_level = *g->conn().query_row("PRAGMA synchronous", {}, [](const db::Row& r) { return r.integer(0); });
  }
  sync::config::WorkerSlot slot;
  std::mt19937 rng(7);
  const auto vocab = bench::vocabulary(5000);
  const nlohmann::json base_doc = nlohmann::json::parse(bench::document(rng, vocab, 100 * 1024));
  const std::string ours_page = bench::page_id(100);
  const std::string bare_page = bench::page_id(200);
  const std::string fts_delete = "DELETE FROM pages_fts WHERE " + std::string(search::kRowsOfPage);
  constexpr int kRounds = 200, kWarm = 10;
  std::vector<double> ours, bare;
  for (int i = 0; i < kRounds + kWarm; ++i) {
    // Each save changes the document a little, as typing does: one more paragraph at its end.
    nlohmann::json edited = base_doc;
    edited["content"].push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", fmt::format("line {}", i)}}}}});
    const std::string doc = edited.dump();
    const std::string text = search::page_text(doc);  // extraction is not part of the baseline
    if (text.size() < 50 * 1024) bench::die("the edited document lost its text");
    auto ours_turn = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      if (auto r = commands::save_page_content(db, *engine, slot, ours_page, doc, std::nullopt); !r)
        bench::die(r.error().message);
      return bench::micros_since(t0);
    };
    auto bare_turn = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      {
        auto g = db.lock();
        const auto& c = g->conn();
        if (!c.execute("UPDATE pages SET content_json = ?, updated_at = ? WHERE id = ?", {doc, time::now_rfc3339(), bare_page}) ||
            !c.execute(fts_delete, {bare_page}) ||
            !c.execute("INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
                       "VALUES (?, ?, NULL, NULL, NULL)",
                       {bare_page, text}))
          bench::die("bare statements failed");
      }
      return bench::micros_since(t0);
    };
    double a, b;
    if (i % 2) {
      a = ours_turn();
      b = bare_turn();
    } else {
      b = bare_turn();
      a = ours_turn();
    }
    if (i >= kWarm) {  // the first rounds warm the page cache
      ours.push_back(a);
      bare.push_back(b);
    }
  }
  const auto o = bench::percentiles(ours);
  const auto b = bench::percentiles(bare);
  std::printf("  %s file (synchronous=%lld), %d rounds:\n", label, static_cast<long long>(sync_level), kRounds);
  std::printf("    save_page_content  p50 %9.0f us   p95 %9.0f us\n", o.p50, o.p95);
  std::printf("    bare statements    p50 %9.0f us   p95 %9.0f us\n", b.p50, b.p95);
  std::printf("    ratio              p50 %9.2f      p95 %9.2f\n", o.p50 / b.p50, o.p95 / b.p95);
  return bench::figure(fmt::format("save_page_content p95 ratio, {} file", label), o.p95 / b.p95, bench::Want::at_most, 2);
}

}  // namespace

int main() {
  logging::set_stdout_enabled(false);
  const auto folder = bench::lived_in_folder();
  std::printf("page_save: save_page_content of a 100 KB document vs UPDATE + indexed full-text DELETE/INSERT, "
              "lived-in database (10,000 pages, 200,000 recorded saves)\n");
  const auto plain = bench::private_copy(folder);
  run("plaintext", plain, std::nullopt);
  std::filesystem::remove_all(plain);
  const auto sealed = bench::private_copy(folder);
  const std::string key = "bench passphrase, not a secret";
  if (auto e = crypto::encrypt_plaintext_database(sealed / "lodrane.db", key); !e) bench::die(e.error().message);
  run("encrypted", sealed, key);
  std::filesystem::remove_all(sealed);
  return 0;
}
