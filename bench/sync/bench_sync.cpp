// The sync engine against a loopback velbrin_relay, in three figures:
//
//  (a) catch-up: a device whose op log already holds a lived-in year (the shared fixture's
//      200,000 recorded saves) pulls 10,000 mixed operations (page creates, content saves, pins,
//      trails) written by another device through the real command bodies, end to end through the
//      product's pull pass; against the bare read loop (pages of 100, bodies on six threads),
//      opening each body and merging it with apply_remote_op in one transaction per page, onto
//      another copy of the same database. Ratio = product ops/s over bare ops/s.
//  (b) joining: a fresh device starting from a published snapshot of 5,000 pages, against a
//      fresh device replaying those pages' operations. Ratio = replay time over join time.
//  (c) A->B latency: two velbrin_sync_device processes (the real worker and command bodies, save
//      debounce 0) on their own files; the median time from A's save until B's file holds it.
//
// The operations are written while the relay runs without a per-device limit (so the fill is not
// the bench), then the relay restarts on the same data folder and address with the limits a
// user's relay has by default, under which every measured figure is taken. A throttled answer is
// waited out as the worker would, and counted.
//
//   bench_sync [--ops N] [--pages N] [--rounds N] [--edits N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend/tests/sync_e2e/device.h"
#include "backend/tests/sync_e2e/device_process.h"
#include "bench/fixture/figure.h"
#include "bench/fixture/lived_in.h"
#include "bench/fixture/sync_writer.h"
#include "commands/days.h"
#include "commands/page_content.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "relay/tests/relay_process.h"
#include "sync/config/worker_slot.h"
#include "sync/epoch_keys.h"
#include "sync/merge/merge.h"
#include "sync/op_auth.h"
#include "sync/pull/pull.h"
#include "sync/snapshot/snapshot.h"
#include "sync/upload/upload.h"
#include "sync/wire/ops.h"
#include "trails/lineage_commands.h"
#include "trails/pin_commands.h"

namespace {

using namespace velbrin;
namespace fs = std::filesystem;
namespace wire = sync::wire;
using Clock = std::chrono::steady_clock;
using bench::die;
using relay::testing::RelayProcess;

// The relays of this run, stopped also when the bench ends early (die() leaves no destructor run).
std::vector<pid_t> g_relays;
void stop_relays() {
  for (pid_t p : g_relays) kill(p, SIGTERM);
}
void track(const RelayProcess& r) {
  if (g_relays.empty()) std::atexit(stop_relays);
  g_relays.push_back(r.pid());
}
void untrack(const RelayProcess& r) { std::erase(g_relays, r.pid()); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string load_text() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) < 1) return "load ?";
  return fmt::format("load {:.1f} {:.1f} {:.1f}", l[0], l[1], l[2]);
}

using Device = bench::SyncDevice;
using bench::config_of;
using bench::count;
using bench::g_throttled;
using bench::waiting_out_throttles;
using bench::must;
using bench::open_sync_device;

// Runs the product's pull pass until a run brings nothing new; a throttled run is waited out.
sync::pull::PullStats pull_all(Device& d) {
  sync::pull::PullStats total;
  for (;;) {
    auto cfg = config_of(d);
    auto r = sync::pull::run_pass(*d.e.db, cfg, d.e.user, d.e.device, *d.engine);
    if (!r) {
      if (auto* w = r.error().wire_error(); w && std::holds_alternative<wire::wire_error::Throttled>(*w)) {
        ++g_throttled;
        std::this_thread::sleep_for(std::chrono::seconds(r.error().retry_after().value_or(1)));
        continue;
      }
      die("pull: " + r.error().text());
    }
    total.batches += r->batches;
    total.received += r->received;
    total.fetched += r->fetched;
    total.dup_skip += r->dup_skip;
    total.decrypt_skip += r->decrypt_skip;
    total.bootstrapped = total.bootstrapped || r->bootstrapped;
    if (r->fetched == 0) return total;
  }
}


// The bare side: the relay read loop, each body opened and merged, one transaction per page. No
// op_log row, no author check, no clock, no cursor: what any catch-up must do at the least.
double g_bare_fetch_s = 0, g_bare_merge_s = 0;
std::size_t g_bare_unopened = 0;

std::size_t bare_catch_up(Device& d, const std::string& url) {
  const std::string uid = d.e.user_id;
  g_bare_fetch_s = g_bare_merge_s = 0;
  g_bare_unopened = 0;
  std::int64_t since = 0;
  std::size_t merged = 0;
  for (;;) {
    const auto t0 = Clock::now();
    auto page = waiting_out_throttles([&] { return wire::get_ops(url, d.e.device, uid, since, 100, std::nullopt); });
    if (!page) die(wire::display_wire_error(page.error()));
    std::vector<std::vector<std::uint8_t>> bodies(page->ops.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < 6; ++t)
        workers.emplace_back([&] {
          for (std::size_t i = next++; i < page->ops.size(); i = next++) {
            auto b = waiting_out_throttles([&] { return wire::fetch_entry_blob(url, d.e.device, uid, page->ops[i]); });
            if (b)
              bodies[i] = std::move(*b);
            else
              failed = true;
          }
        });
    }
    if (failed) die("bare: blob fetch failed");
    const auto t1 = Clock::now();
    g_bare_fetch_s += std::chrono::duration<double>(t1 - t0).count();
    auto g = d.e.db->lock();
    if (!g) die(g.error().message);
    auto& conn = g->conn();
    auto key = must(sync::epoch::content_master_key_for_epoch(conn, d.e.user, 0), "content key");
    if (!key) die("bare: no content key");
    must(conn.execute_batch("BEGIN IMMEDIATE"), "begin");
    for (std::size_t i = 0; i < page->ops.size(); ++i) {
      auto opened = sync::op_auth::open_authored(key->span(), bodies[i]);
      if (!opened) {
        // Given up, as the pass gives it up; named so that a body that does not open is seen.
        std::printf("  bare: open failed for user_seq %lld (%s, epoch %lld, %zu bytes): %s\n",
                    static_cast<long long>(page->ops[i].user_seq), page->ops[i].op_kind.c_str(),
                    static_cast<long long>(page->ops[i].epoch), bodies[i].size(), opened.error().debug().c_str());
        ++g_bare_unopened;
        continue;
      }
      auto r = sync::merge::apply_remote_op(conn, page->ops[i].op_kind, opened->payload);
      if (!r) die("bare: merge: " + r.error().display());
      ++merged;
    }
    must(conn.execute_batch("COMMIT"), "commit");
    g_bare_merge_s += seconds_since(t1);
    if (!page->ops.empty()) since = page->ops.back().user_seq;
    if (!page->has_more) return merged;
  }
}

// (c): the median A->B latency through two device processes and the real workers.
void latency(const fs::path& root, int edits) {
  RelayProcess relay({}, root / "relay-latency");
  if (relay.url().empty()) die("relay did not start");
  track(relay);
  auto start = [&](const std::string& name, bool init) {
    auto p = std::make_unique<sync_e2e::DeviceProcess>(std::vector<std::string>{
        VELBRIN_SYNC_DEVICE_BIN, "--dir", (root / name).string(), "--relay", relay.url(), "--seed", "33",
        init ? "--init" : "--join", "--label", name});
    auto ready = p->read_line(std::chrono::seconds(60));
    if (!ready || !ready->starts_with("ready ")) die(name + ": " + ready.value_or("(no answer)"));
    return p;
  };
  auto a = start("lat-a", true);
  auto b = start("lat-b", false);
  auto page = a->ask("new " + bench::days_ago(0)).value_or("");
  if (!page.starts_with("page ")) die("new page: " + page);
  page = page.substr(5);
  const fs::path bfile = root / "lat-b" / "lodrane.db";
  auto b_has = [&](const std::string& text) {
    auto c = db::Connection::open(bfile.string(), db::OpenMode::ReadOnly);
    if (!c || !c->execute_batch("PRAGMA busy_timeout = 2000;")) return false;
    auto v = c->query_row("SELECT content_json FROM pages WHERE id = ?", {page}, [](const db::Row& r) { return r.opt_text(0); });
    return v && *v && (*v)->find(text) != std::string::npos;
  };
  auto wait_for = [&](const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (b_has(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // The first save also waits for both workers' first ticks.
  if (a->ask("save " + page + " warming up").value_or("") != "saved" || !wait_for("warming up")) die("warm-up save");
  std::vector<double> ms;
  for (int i = 0; i < edits; ++i) {
    const std::string text = fmt::format("edit {} of the latency run", i);
    const auto t0 = Clock::now();
    if (a->ask("save " + page + " " + text).value_or("") != "saved") die("save failed");
    if (!wait_for(text)) die(fmt::format("edit {} never arrived", i));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  for (auto* p : {&a, &b}) {
    (void)(*p)->ask("quit");
    (void)(*p)->wait_exit();
  }
  untrack(relay);
  relay.stop();
  auto pc = bench::percentiles(ms);
  std::printf("A->B latency over %d edits (real relay and workers, debounce 0): median %.0f ms, p95 %.0f ms, max %.0f ms  [%s]\n",
              edits, pc.p50, pc.p95, pc.max, load_text().c_str());
  std::printf("figure: sync A->B latency median ms = %.4g (target <= 2000) %s\n", pc.p50, pc.p50 <= 2000 ? "met" : "missed");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int n_ops = 10000, n_pages = 5000, rounds = 2, edits = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::stoi(argv[i + 1]);
    if (a == "--ops") n_ops = v;
    else if (a == "--pages") n_pages = v;
    else if (a == "--rounds") rounds = std::max(1, v);
    else if (a == "--edits") edits = std::max(1, v);
  }
  logging::set_stdout_enabled(false);
  const fs::path root = bench::scratch_folder("sync");
  logging::set_log_file(root, "bench.log");
  const fs::path lived_in = bench::lived_in_folder();
  const fs::path relay_data = root / "relay-data";

  // Fill, without a per-device limit: account 1 with the mixed operations, account 2 with pages.
  std::string listen;
  {
    RelayProcess fill({"--rate-signed", "0"}, relay_data);
    if (fill.url().empty()) die("relay did not start");
    track(fill);
    listen = fill.url().substr(fill.url().find("//") + 2);
    auto a = open_sync_device(root / "writer", fill.url(), 31, true);
    auto t = Clock::now();
    bench::write_mixed(*a, n_ops);
    n_ops = static_cast<int>(count(*a, "SELECT COUNT(*) FROM op_log"));
    std::printf("wrote %d mixed operations through the commands in %.1fs\n", n_ops, seconds_since(t));
    std::fflush(stdout);
    bench::upload_all(*a);
    auto p = open_sync_device(root / "publisher", fill.url(), 32, true);
    bench::write_pages(*p, n_pages);
    bench::upload_all(*p);
    std::printf("uploaded; %lld page operations for the join\n",
                static_cast<long long>(count(*p, "SELECT COUNT(*) FROM op_log")));
    std::fflush(stdout);
    untrack(fill);
  }
  RelayProcess relay({}, relay_data, listen);  // the default limits from here on
  if (relay.url().empty()) die("relay did not restart");
  track(relay);
  const std::string url = relay.url();
  g_throttled = 0;

  // (a) Catch-up onto the lived-in log, product and bare side alternately on fresh copies.
  double best_ours = 0, best_bare = 0;
  std::int64_t log_rows = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool ours = (side + round) % 2 == 0;
      const fs::path copy = bench::private_copy(lived_in);
      double rate = 0;
      {
        auto d = open_sync_device(copy, url, 31, false);
        log_rows = count(*d, "SELECT COUNT(*) FROM op_log");
        (void)count(*d, "SELECT COUNT(*) FROM pages");  // the file's pages read once, as a running program has
        const auto t = Clock::now();
        if (ours) {
          auto s = pull_all(*d);
          const double sec = seconds_since(t);
          if (s.received + s.decrypt_skip != static_cast<std::uint64_t>(n_ops))
            die(fmt::format("pull received {} of {} ({} given up)", s.received, n_ops, s.decrypt_skip));
          if (s.decrypt_skip)
            std::printf("  product: %llu body(ies) given up as not opening (see bench.log)\n",
                        static_cast<unsigned long long>(s.decrypt_skip));
          if (auto bad = count(*d, "SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL"))
            die(fmt::format("{} rows with a merge error", bad));
          rate = n_ops / sec;
          std::printf("  product pull pass: %d ops in %.2fs = %.0f ops/s (%llu pages)  [%s]\n", n_ops, sec, rate,
                      static_cast<unsigned long long>(s.batches), load_text().c_str());
          best_ours = std::max(best_ours, rate);
        } else {
          const auto merged = bare_catch_up(*d, url);
          const double sec = seconds_since(t);
          if (merged + g_bare_unopened != static_cast<std::size_t>(n_ops))
            die(fmt::format("bare merged {} of {}", merged, n_ops));
          rate = n_ops / sec;
          std::printf("  bare read loop + open + merge: %d ops in %.2fs = %.0f ops/s (%.2fs reading, %.2fs opening and merging)  [%s]\n",
                      n_ops, sec, rate, g_bare_fetch_s, g_bare_merge_s, load_text().c_str());
          best_bare = std::max(best_bare, rate);
        }
        std::fflush(stdout);
      }
      fs::remove_all(copy);
    }
  }
  std::printf("catch-up of %d operations onto a log of %lld rows (best of %d each), throttled answers %d\n", n_ops,
              static_cast<long long>(log_rows), rounds, g_throttled.load());
  bench::figure("sync catch-up, operations per second", best_ours, bench::Want::at_least, 1000);
  bench::figure("sync catch-up ratio to the bare read loop + open + merge", best_ours / best_bare,
                bench::Want::at_least, 0.5);

  // (b) Joining: replay of the pages' operations on a fresh device, then a snapshot and a join.
  double replay_s = 0, join_s = 0;
  {
    auto r = open_sync_device(root / "replayer", url, 32, false);
    const auto t = Clock::now();
    auto s = pull_all(*r);
    replay_s = seconds_since(t);
    if (s.bootstrapped) die("the replay started from a snapshot");
    std::printf("  replay of %llu operations (%lld pages) on a fresh device: %.2fs  [%s]\n",
                static_cast<unsigned long long>(s.received),
                static_cast<long long>(count(*r, "SELECT COUNT(*) FROM pages")), replay_s, load_text().c_str());
  }
  {
    auto p = open_sync_device(root / "publisher", url, 32, true);
    (void)pull_all(*p);  // moves its cursor past its own entries, as its worker's pulls do
    auto cfg = config_of(*p);
    auto published = sync::snapshot::publish(*p->e.db, cfg, p->e.user, p->e.device);
    if (!published || !*published) die("no snapshot published");
  }
  {
    auto j = open_sync_device(root / "joiner", url, 32, false);
    const auto t = Clock::now();
    auto s = pull_all(*j);
    join_s = seconds_since(t);
    if (!s.bootstrapped) die("the joining device did not start from the snapshot");
    const auto pages = count(*j, "SELECT COUNT(*) FROM pages");
    if (pages < n_pages) die(fmt::format("joined with {} pages", pages));
    std::printf("  join from the snapshot (%lld pages): %.2fs  [%s]\n", static_cast<long long>(pages), join_s,
                load_text().c_str());
  }
  bench::figure("sync join by snapshot, replay time over join time", replay_s / join_s, bench::Want::at_least, 5);
  std::fflush(stdout);

  // (c)
  latency(root, edits);

  untrack(relay);
  relay.stop();
  fs::remove_all(root);
  return 0;
}
