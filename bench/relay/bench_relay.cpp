// Catch-up pull from a loopback velbrin_relay: 10,000 real sealed operations (page creates,
// content saves, pins and trails written through the command bodies on a device of the account
// and sent by its upload pass) read the way the pull pass reads them (pages of 100, blobs on six
// threads, each blob checked against its entry), against plain curl fetching the same blobs over
// one kept-alive connection in the same run. Then what was pulled is opened, author-checked,
// recorded and merged on a fresh device's file by the pull pass's own steps (open_authored,
// check_author, insert_and_merge, one transaction per page), timed apart from the transfer.
//
// The relay runs with the limits a user's relay has by default (signed and unsigned alike), and a
// second device of the account (with its own budget, as on a newly added machine) makes the pull:
// a throttled answer is waited out as the sync worker would, and counted. --unlimited turns the
// per-device limit off for comparison.
//
// Then the relay's folder is moved into a PostgreSQL cluster of the bench's own (velbrin_relay
// migrate), a relay is started on that database, and the same device makes the same pull from it:
// the PostgreSQL store's rate beside the SQLite store's, in the same run.
//
//   bench_relay [--ops N] [--unlimited]        (needs velbrin_relay, curl and PostgreSQL)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoding/base64.h"
#include "sync/keys.h"
#include "sync/primitives/bip39.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/random.h"
#include "sync/signing.h"
#include "sync/wire/enroll.h"
#include "sync/wire/ops.h"
#include "bench/fixture/sync_writer.h"
#include "logging/log.h"
#include "sync/epoch_keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/uuid.h"
#include "sync/pull/pull.h"
#include "time/time.h"
#include "relay/tests/pg_cluster.h"
#include "relay/tests/relay_process.h"

namespace {

using namespace velbrin;
namespace wire = sync::wire;
using Clock = std::chrono::steady_clock;
using relay::testing::RelayProcess;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using bench::waiting_out_throttles;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "bench_relay: " << why << "\n";
  std::exit(1);
}

struct Pulled {
  std::vector<std::vector<wire::RemoteOp>> pages;
  std::vector<std::vector<std::vector<std::uint8_t>>> bodies;
  std::size_t ops = 0;
};

// The catch-up pull as the pull pass makes it: pages of 100, each page's blobs on six threads.
Pulled pull_all(const std::string& url, const sync::keys::DeviceKeys& reader, const std::string& uid) {
  Pulled out;
  std::int64_t since = 0;
  for (;;) {
    auto page = waiting_out_throttles([&] { return wire::get_ops(url, reader, uid, since, 100, std::nullopt); });
    if (!page) die(wire::display_wire_error(page.error()));
    std::vector<std::vector<std::uint8_t>> got(page->ops.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::jthread> workers;
    for (int t = 0; t < 6; ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < page->ops.size(); i = next++) {
          auto blob = waiting_out_throttles([&] { return wire::fetch_entry_blob(url, reader, uid, page->ops[i]); });
          if (!blob) {
            std::cerr << wire::display_wire_error(blob.error()) << "\n";
            failed = true;
          } else {
            got[i] = std::move(*blob);
          }
        }
      });
    }
    workers.clear();
    if (failed) die("blob fetch failed");
    out.ops += page->ops.size();
    if (!page->ops.empty()) since = page->ops.back().user_seq;
    const bool more = page->has_more;
    out.pages.push_back(std::move(page->ops));
    out.bodies.push_back(std::move(got));
    if (!more) break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int n_ops = 10000;
  bool unlimited = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--ops" && i + 1 < argc) n_ops = std::stoi(argv[++i]);
    else if (std::string(argv[i]) == "--unlimited") unlimited = true;
  }

  auto dir = std::filesystem::temp_directory_path() / ("velbrin-relay-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::string> extra;
  if (unlimited) extra = {"--rate-signed", "0"};
  RelayProcess relay(extra);
  if (relay.url().empty()) die("relay did not start");
  const std::string url = relay.url();

  logging::set_stdout_enabled(false);
  logging::set_log_file(dir, "bench.log");
  // The writer opens the account and writes through the commands; its upload pass seals and
  // sends every row under the relay's limits.
  auto writer = bench::open_sync_device(dir / "writer", url, 41, true);
  bench::write_mixed(*writer, n_ops);
  n_ops = static_cast<int>(bench::count(*writer, "SELECT COUNT(*) FROM op_log"));
  bench::upload_all(*writer);
  const auto& user = writer->e.user;
  std::string uid = writer->e.user_id;
  // The reader pulls; the baseline's requests are signed by a device of their own, so neither
  // spends the other's budget.
  auto reader = sync::keys::generate_device_identity();
  auto baseline = sync::keys::generate_device_identity();
  for (auto* d : {&reader, &baseline})
    if (auto r = wire::enroll::recover(url, user, *d, "bench"); !r) die(wire::enroll::display_enroll_error(r.error()));
  std::vector<std::string> hashes;

  int fill_throttled = bench::g_throttled.exchange(0);

  // The catch-up pull, by the second device.
  auto start = Clock::now();
  Pulled pulled_all = pull_all(url, reader, uid);
  double pull_s = seconds_since(start);
  const std::size_t pulled = pulled_all.ops;
  const auto& pages = pulled_all.pages;
  const auto& bodies = pulled_all.bodies;
  int pull_throttled = bench::g_throttled.load();
  for (const auto& p : pages)
    for (const auto& op : p) hashes.push_back(op.blob_hash);
  std::printf("relay catch-up pull: %d ops in %.2fs = %.0f ops/s (target >= 200)\n", n_ops, pull_s, n_ops / pull_s);
  std::printf("throttled answers (%s per-device limit): %d while filling, %d during the pull (target 0)\n",
              unlimited ? "no" : "default", fill_throttled, pull_throttled);
  std::fflush(stdout);
  if (pulled != static_cast<std::size_t>(n_ops)) die("pulled " + std::to_string(pulled) + " entries");

  // Baseline: plain curl, one process, one connection, the same blobs with their signed headers.
  std::string cfg = (dir / "curl.cfg").string();
  {
    std::ofstream out(cfg);
    for (const auto& h : hashes) {
      if (&h != &hashes.front()) out << "next\n";
      std::string path = "/v1/users/" + uid + "/blobs/" + h;
      auto s = sync::signing::sign_request(baseline, "GET", path, {});
      out << "url = \"" << url << path << "\"\noutput = \"/dev/null\"\n"
          << "header = \"X-Device-Id: " << s.device_id << "\"\nheader = \"X-Timestamp: " << s.timestamp
          << "\"\nheader = \"X-Nonce: " << s.nonce << "\"\nheader = \"X-Sig: " << s.signature << "\"\n"
          << "fail\n";
    }
  }
  start = Clock::now();
  int rc = std::system(("curl -sS -K " + cfg).c_str());
  double curl_s = seconds_since(start);
  if (rc != 0) die("curl baseline failed");

  double ours = n_ops / pull_s;
  double base = n_ops / curl_s;
  std::printf("baseline curl, one connection: %d blobs in %.2fs = %.0f blobs/s\n", n_ops, curl_s, base);
  std::printf("ratio: %.2f (target >= 0.5)\n", ours / base);
  // The transfer alone; the open and merge are timed below.
  std::printf("figure: relay catch-up transfer, operations per second = %.4g (target >= 2000) %s\n", ours,
              ours >= 2000 ? "met" : "missed");
  std::printf("figure: relay catch-up transfer ratio to curl = %.3g (target >= 0.5) %s\n", ours / base,
              ours / base >= 0.5 ? "met" : "missed");

  // Open and merge what was pulled, on a fresh device's file, by the pull pass's own steps.
  {
    auto merger = bench::open_sync_device(dir / "merger", url, 41, false);
    auto t = Clock::now();
    std::size_t merged = 0, failures = 0;
    auto g = merger->e.db->lock();
    if (!g) die(g.error().message);
    auto& conn = g->conn();
    auto key = bench::must(sync::epoch::content_master_key_for_epoch(conn, user, 0), "content key");
    auto sk = bench::must(sync::epoch::user_signing_key_for_epoch(conn, user, 0), "signing key");
    if (!key || !sk) die("no epoch 0 keys");
    const auto signer = sk->public_key();
    for (std::size_t p = 0; p < pages.size(); ++p) {
      bench::must(conn.execute_batch("BEGIN IMMEDIATE"), "begin");
      for (std::size_t i = 0; i < pages[p].size(); ++i) {
        auto opened = sync::op_auth::open_authored(key->span(), bodies[p][i]);
        if (!opened || sync::op_auth::check_author(*opened, signer) != sync::op_auth::AuthorCheck::Verified)
          die("a pulled body did not open or verify");
        const auto op_id = sync::primitives::Uuid::from_bytes(opened->op_id).to_string();
        auto rec = bench::must(sync::pull::insert_and_merge(conn, pages[p][i], op_id, opened->author->author_device_id,
                                                            bodies[p][i], opened->payload, time::now_ms()),
                               "insert_and_merge");
        ++merged;
        failures += rec.merged ? 0 : 1;
      }
      bench::must(conn.execute_batch("COMMIT"), "commit");
    }
    const double merge_s = seconds_since(t);
    if (failures) die(std::to_string(failures) + " merges failed");
    std::printf("open, check, record and merge of what was pulled: %zu ops in %.2fs = %.0f ops/s\n", merged, merge_s,
                merged / merge_s);
    std::printf("catch-up with open and merge (transfer, then merge): %.0f ops/s\n", n_ops / (pull_s + merge_s));
  }

  // The same pull from a relay on PostgreSQL holding the same account, moved there from the
  // folder just read.
  relay.stop();
  std::string why;
  auto cluster = relay::testing::PgCluster::start(&why, true);
  if (!cluster) die("PostgreSQL: " + why);
  cluster->export_password();
  relay::testing::PgDatabase db(*cluster);
  const std::string move = std::string(VELBRIN_RELAY_BIN) + " migrate --from '" + relay.data_dir().string() +
                           "' --to '" + db.url() + "' > '" + (dir / "migrate.log").string() + "' 2>&1";
  if (std::system(move.c_str()) != 0) die("migrate failed; see " + (dir / "migrate.log").string());
  RelayProcess on_pg({"--database", db.url()});
  if (on_pg.url().empty()) die("relay on PostgreSQL did not start");
  bench::g_throttled = 0;
  start = Clock::now();
  Pulled again = pull_all(on_pg.url(), reader, uid);
  const double pg_s = seconds_since(start);
  if (again.ops != pulled) die("pulled " + std::to_string(again.ops) + " entries from PostgreSQL");
  for (std::size_t p = 0; p < pages.size(); ++p)
    for (std::size_t i = 0; i < pages[p].size(); ++i)
      if (again.bodies[p][i] != bodies[p][i] || again.pages[p][i].user_seq != pages[p][i].user_seq)
        die("PostgreSQL served a different entry at " + std::to_string(pages[p][i].user_seq));
  const double pg_rate = n_ops / pg_s;
  std::printf("relay catch-up pull on PostgreSQL: %d ops in %.2fs = %.0f ops/s (%d throttled answers)\n", n_ops, pg_s,
              pg_rate, bench::g_throttled.load());
  std::printf("figure: relay catch-up, PostgreSQL store / SQLite store = %.3g (target >= 0.5) %s\n", pg_rate / ours,
              pg_rate / ours >= 0.5 ? "met" : "missed");
  on_pg.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
