// Catch-up pull from a loopback velbrin_relay: 10,000 operations read the way the pull pass
// reads them (pages of 100, blobs on six threads, each blob checked against its entry), against
// plain curl fetching the same blobs over one kept-alive connection in the same run.
//
// The relay runs with the limits a user's relay has by default (signed and unsigned alike), and a
// second device of the account (with its own budget, as on a newly added machine) makes the pull:
// a throttled answer is waited out as the sync worker would, and counted. --unlimited turns the
// per-device limit off for comparison.
//
//   bench_relay [--ops N] [--unlimited]        (needs velbrin_relay and curl)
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

namespace {

using namespace velbrin;
namespace wire = sync::wire;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::fopen(log.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::atomic<int> throttled_answers{0};

// Runs a call until it is not throttled, waiting the relay's Retry-After (1 s when absent).
template <typename Call>
auto waiting_out_throttles(Call call) {
  for (;;) {
    auto r = call();
    if (r) return r;
    auto* t = std::get_if<wire::wire_error::Throttled>(&r.error());
    if (!t) return r;
    ++throttled_answers;
    std::this_thread::sleep_for(std::chrono::seconds(t->retry_after.value_or(1)));
  }
}

[[noreturn]] void die(const std::string& why) {
  std::cerr << "bench_relay: " << why << "\n";
  std::exit(1);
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
  std::string log = (dir / "relay.log").string();
  std::vector<std::string> args = {VELBRIN_RELAY_BIN, "--data", (dir / "data").string(), "--listen", "127.0.0.1:0"};
  if (unlimited) args.insert(args.end(), {"--rate-signed", "0"});
  pid_t relay = spawn(args, log);
  std::string url;
  for (int i = 0; i < 1000 && url.empty(); ++i) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
      if (auto at = line.find("listening on "); at != std::string::npos) url = line.substr(at + 13);
    if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (url.empty()) die("relay did not start");

  std::uint8_t e[32] = {1, 2, 3};
  auto user = sync::keys::derive_user_keys(*sync::primitives::Mnemonic::from_entropy(e));
  auto device = sync::keys::generate_device_identity();
  auto enrolled = wire::enroll::init_account(url, user, device, "bench");
  if (!enrolled) die(wire::enroll::display_enroll_error(enrolled.error()));
  std::string uid = enrolled->user_id;
  // The reader pulls; the baseline's requests are signed by a device of their own, so neither
  // spends the other's budget.
  auto reader = sync::keys::generate_device_identity();
  auto baseline = sync::keys::generate_device_identity();
  for (auto* d : {&reader, &baseline})
    if (auto r = wire::enroll::recover(url, user, *d, "bench"); !r) die(wire::enroll::display_enroll_error(r.error()));

  // Fill the log: sealed operations are a few hundred bytes.
  std::vector<std::string> hashes;
  for (int base = 0; base < n_ops; base += 500) {
    std::vector<wire::UploadOp> batch;
    std::vector<std::vector<std::uint8_t>> blobs;
    for (int i = base; i < std::min(n_ops, base + 500); ++i) {
      std::vector<std::uint8_t> b(300);
      sync::primitives::random_bytes(b);
      batch.push_back({sync::primitives::blake3_hex(b), b.size(), encoding::base64_encode(std::string(32, 'd')),
                       "page_set", 0, 0});
      blobs.push_back(std::move(b));
    }
    auto offer = waiting_out_throttles([&] { return wire::post_ops(url, device, uid, batch); });
    if (!offer) die(wire::display_wire_error(offer.error()));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto put = waiting_out_throttles([&] { return wire::put_blob(url, device, uid, batch[i].blob_hash, blobs[i]); });
      if (!put) die(wire::display_wire_error(put.error()));
      hashes.push_back(batch[i].blob_hash);
    }
  }

  int fill_throttled = throttled_answers.exchange(0);

  // The catch-up pull, by the second device.
  auto start = Clock::now();
  std::int64_t since = 0;
  std::size_t pulled = 0;
  for (;;) {
    auto page = waiting_out_throttles([&] { return wire::get_ops(url, reader, uid, since, 100, std::nullopt); });
    if (!page) die(wire::display_wire_error(page.error()));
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
          }
        }
      });
    }
    workers.clear();
    if (failed) die("blob fetch failed");
    pulled += page->ops.size();
    if (!page->ops.empty()) since = page->ops.back().user_seq;
    if (!page->has_more) break;
  }
  double pull_s = seconds_since(start);
  int pull_throttled = throttled_answers.load();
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
  // The transfer alone: opening and merging what was pulled is not timed here.
  std::printf("figure: relay catch-up transfer, operations per second = %.4g (target >= 2000) %s\n", ours,
              ours >= 2000 ? "met" : "missed");
  std::printf("figure: relay catch-up transfer ratio to curl = %.3g (target >= 0.5) %s\n", ours / base,
              ours / base >= 0.5 ? "met" : "missed");

  kill(relay, SIGTERM);
  int status = 0;
  waitpid(relay, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
