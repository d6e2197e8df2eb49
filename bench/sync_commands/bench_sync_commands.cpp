// sync_list_devices for 10 devices over a log of 200,000 received rows, beside the bare
// list_devices request to the same loopback relay, in the same run; then the same command once
// more without the last-seen index, to show what the index saves. Target: ratio at most 1.5.
//   bench_sync_commands [--rows N] [--rounds N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/handle.h"
#include "db/open.h"
#include "sync/commands/devices.h"
#include "sync/config/sync_config.h"
#include "sync/keys.h"
#include "sync/primitives/bip39.h"
#include "sync/wire/devices.h"
#include "sync/wire/enroll.h"
#include "relay/tests/relay_process.h"

using namespace velbrin;
using Clock = std::chrono::steady_clock;
using relay::testing::RelayProcess;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_sync_commands: %s\n", why.c_str());
  std::exit(1);
}

// Runs f the given number of times and returns the middle of the sorted times in milliseconds. For
// an even count this is the upper of the two middle values: 30 rounds give index 15, the 16th
// smallest. At least one round is needed, since an empty vector has no element to return.
template <typename F>
double median_ms(int rounds, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto s = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 200000, rounds = 30;
  // The bound i + 1 < argc guarantees that a flag has a value after it, and the inner ++i consumes
  // that value. A flag in last place and unknown arguments are passed over.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rows") rows = std::stoi(argv[++i]);
    else if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[++i]);
  }
  auto dir = std::filesystem::temp_directory_path() / ("velbrin-sync-commands-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Zero lifts the relay's rate limits, so the rapid repeated requests below are not throttled;
  // the timed calls end the run on any error.
  RelayProcess relay({"--rate-signed", "0", "--rate-unsigned", "0"});
  if (relay.url().empty()) die("relay did not start");
  const std::string url = relay.url();

  // Fixed entropy, with the remaining bytes zero, gives the same mnemonic on each run; the device
  // identities below are generated anew.
  std::uint8_t e[32] = {9, 8, 7};
  auto user = sync::keys::derive_user_keys(*sync::primitives::Mnemonic::from_entropy(e));
  std::vector<sync::keys::DeviceKeys> devices;
  std::vector<std::string> ids;
  std::string uid;
  for (int i = 0; i < 10; ++i) {
    devices.push_back(sync::keys::generate_device_identity());
    // The first device creates the account, so it must come first; the other nine join it with the
    // same user keys.
    auto r = i == 0 ? sync::wire::enroll::init_account(url, user, devices.back(), "bench " + std::to_string(i))
                    : sync::wire::enroll::recover(url, user, devices.back(), "bench " + std::to_string(i));
    if (!r) die(sync::wire::enroll::display_enroll_error(r.error()));
    uid = r->user_id;
    ids.push_back(r->device_id);
  }

  auto conn = db::Connection::open((dir / "bench.db").string(), db::OpenMode::ReadWriteCreate);
  if (!conn) die(conn.error().message);
  if (auto r = conn->execute_batch("PRAGMA journal_mode=WAL;"); !r) die(r.error().message);
  if (auto m = db::run_migrations(*conn); !m) die(m.error().message);
  // The database takes the part of device 0. The command is handed only the database handle, so
  // keys, relay address and enrollment are stored in it beforehand.
  if (auto r = sync::keys::store_device_keys(*conn, devices[0]); !r) die(r.error().message);
  if (auto r = sync::config::set_relay_url(*conn, url); !r) die(r.error().message);
  if (auto r = sync::config::set_enrollment(*conn, uid, ids[0], 1); !r) die(r.error().message);
  {
    // One transaction around the whole fill avoids a commit for each row.
    if (auto r = conn->execute_batch("BEGIN"); !r) die(r.error().message);
    auto st = conn->prepare(
        "INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, device_id, state, user_seq, "
        "applied_at, created_at) VALUES (?, 'page_blob', ?, 1, x'7b7d', ?, ?, 'received', ?, ?, ?)");
    if (!st) die(st.error().message);
    for (int i = 0; i < rows; ++i) {
      const std::int64_t n = i;
      // Senders rotate over ids 1 to 9, leaving out device 0, whose database this is. Row 10
      // becomes op10 on doc10 from ids[2], with user_seq 11.
      if (auto b = st->bind_all({"op" + std::to_string(i), "doc" + std::to_string(i % 5000), n,
                                 ids[static_cast<std::size_t>(1 + i % 9)], n + 1, n, 1'700'000'000'000 + n});
          !b)
        die(b.error().message);
      if (auto s = st->step(); !s) die(s.error().message);
      if (auto r = st->reset(); !r) die(r.error().message);
    }
    // ANALYZE runs after the fill so that the query planner's statistics describe the full log.
    if (auto r = conn->execute_batch("COMMIT; ANALYZE;"); !r) die(r.error().message);
  }
  db::DbHandle handle(std::move(*conn));

  auto bare = [&] {
    auto r = sync::wire::devices::list_devices(url, devices[0], uid);
    if (!r || r->size() != 10) die("list_devices failed");
  };
  // Also demands a last-seen time on the second entry, so a lookup that finds nothing is not timed
  // as a success.
  auto command = [&] {
    auto r = sync::commands::sync_list_devices(handle);
    if (!r || r->size() != 10 || !(*r)[1].last_seen_ms) die("sync_list_devices failed");
  };
  // One untimed call of each keeps first-call costs out of the medians.
  bare();
  command();
  const double base = median_ms(rounds, bare);
  const double cmd = median_ms(rounds, command);
  {
    // The index is dropped only after both main medians are taken. The guard's scope ends before
    // the command uses the handle again.
    auto g = handle.lock();
    if (auto r = g->conn().execute_batch("DROP INDEX idx_op_log_received_device;"); !r) die(r.error().message);
  }
  // A tenth of the rounds, but at least 3: 30 gives 3, 100 gives 10.
  const double unindexed = median_ms(std::max(3, rounds / 10), command);

  std::printf("sync_list_devices, 10 devices, %d received rows (median of %d)\n", rows, rounds);
  std::printf("  bare list_devices request   %8.2f ms\n", base);
  std::printf("  sync_list_devices           %8.2f ms   ratio %.2f (target <= 1.5)\n", cmd, cmd / base);
  std::printf("  without the last-seen index %8.2f ms   ratio %.2f\n", unindexed, unindexed / base);
  // The verdict uses the unrounded ratio, so 1.504 prints as 1.5 and still counts as missed.
  std::printf("figure: sync_list_devices over %d received rows, ratio to the bare request = %.3g (target <= 1.5) %s\n",
              rows, cmd / base, cmd / base <= 1.5 ? "met" : "missed");

  relay.stop();
  // With an error code, a failed removal does not throw and the run still returns 0.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
