// The relay killed with SIGKILL at random moments while clients upload entries and attachment
// objects, then restarted on the same store, round after round. What a client was told is stored
// must be there after every restart, whole; nothing staged may outlive a restart (no temporary
// upload file; on PostgreSQL no staging row, once the restarted relay swept, and no chunk that
// nothing names); and SQLite's own integrity check (Debian's sqlite3) must pass on the killed
// store. The moments and sizes come from one seed, printed, and taken from VELBRIN_CRASH_SEED when
// it is set.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/tests/fixtures.h"
#include "relay/tests/relay_process.h"
#include "relay/tests/stores.h"
#include "sync/primitives/hash.h"
#include "sync/wire/attachment_object.h"

namespace velbrin::relay::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_sqlite3(const fs::path& db, const char* sql) {
  std::string cmd = "sqlite3 '" + db.string() + "' '" + sql + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<fs::path> partial_files(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".part") out.push_back(it->path());
  return out;
}

// What the clients were told is stored.
struct Acknowledged {
  std::mutex mu;
  std::map<std::string, std::int64_t> entries;  // blob hash -> user_seq
  std::vector<std::string> objects;              // object keys (BLAKE3 of the bytes)
};

// Every entry listed, in full: the acknowledged ones with their user_seq, and each listed entry's
// blob fetched whole (the client checks its hash); every acknowledged object read back whole.
void expect_everything_served(const std::string& url, const Account& a, Acknowledged& acked, int round) {
  std::map<std::string, std::int64_t> listed;
  std::int64_t since = 0;
  for (;;) {
    auto page = wire::get_ops(url, a.device, a.uid, since, 1000, std::nullopt);
    ASSERT_TRUE(page) << "round " << round << ": " << text(page);
    for (const auto& op : page->ops) {
      listed[op.blob_hash] = op.user_seq;
      since = op.user_seq;
      auto blob = wire::fetch_entry_blob(url, a.device, a.uid, op);
      EXPECT_TRUE(blob) << "round " << round << ": blob of entry " << op.user_seq << ": " << text(blob);
    }
    if (!page->has_more) break;
  }
  std::lock_guard lock(acked.mu);
  for (const auto& [hash, seq] : acked.entries) {
    auto it = listed.find(hash);
    ASSERT_NE(it, listed.end()) << "round " << round << ": acknowledged entry " << seq << " lost";
    EXPECT_EQ(it->second, seq) << "round " << round;
  }
  for (const auto& key : acked.objects) {
    auto bytes = wire::attachment_object::get_object(url, a.device, a.uid, key);
    ASSERT_TRUE(bytes) << "round " << round << ": acknowledged object " << key << ": " << text(bytes);
    EXPECT_EQ(sync::primitives::blake3_hex(*bytes), key) << "round " << round << ": object torn";
  }
}

// Chunk rows that neither an entry, an object nor a staged upload names.
constexpr const char* kStrayChunks =
    "SELECT count(*) FROM chunks c WHERE NOT EXISTS (SELECT 1 FROM entries e WHERE e.content_id = c.content_id) "
    "AND NOT EXISTS (SELECT 1 FROM objects o WHERE o.content_id = c.content_id) "
    "AND NOT EXISTS (SELECT 1 FROM staging s WHERE s.content_id = c.content_id)";

class RelayCrash : public RelayStores {
 protected:
  // What a killed relay left staged is gone once the next one swept (at its start, and again
  // every 10 s for a process whose session the server had not ended yet).
  void expect_nothing_staged(const std::filesystem::path& data, int round) {
    if (!on_postgres()) {
      EXPECT_TRUE(partial_files(data).empty()) << "round " << round << ": " << partial_files(data).front();
      return;
    }
    std::int64_t staged = -1;
    for (int i = 0; i < 300 && staged != 0; ++i) {
      staged = db().count("SELECT count(*) FROM staging");
      if (staged != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(staged, 0) << "round " << round;
    EXPECT_EQ(db().count(kStrayChunks), 0) << "round " << round;
  }
};

TEST_P(RelayCrash, KilledMidUploadRoundAfterRoundLosesNothingAcknowledged) {
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("VELBRIN_CRASH_SEED")) seed = static_cast<unsigned>(std::stoul(s));
  std::cout << "crash test seed: " << seed << " (VELBRIN_CRASH_SEED=" << seed << " repeats this run)" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);

  fs::path data = fs::temp_directory_path() / ("velbrin-relay-crash-" + std::to_string(seed) + "-" +
                                               std::to_string(std::random_device{}()));
  std::optional<Account> account;
  Acknowledged acked;
  constexpr int kRounds = 5;
  for (int round = 0; round <= kRounds; ++round) {
    RelayProcess relay(with_store({"--rate-unsigned", "0"}), data);
    ASSERT_FALSE(relay.url().empty()) << relay.log_text();
    if (round > 0) {
      // What the last round's kill left: nothing half-written, nothing acknowledged missing.
      expect_nothing_staged(data, round);
      expect_everything_served(relay.url(), *account, acked, round);
    } else {
      account = new_account(relay.url(), 90);
      ASSERT_FALSE(account->uid.empty());
    }
    if (round == kRounds) break;

    // Four clients upload until the relay dies under them: entries of up to 256 KiB, objects of
    // up to 1 MiB, so that kills land inside bodies.
    std::vector<unsigned> client_seeds;
    for (int i = 0; i < 4; ++i) client_seeds.push_back(static_cast<unsigned>(rng()));
    std::atomic<bool> dead{false};
    std::vector<std::jthread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&, i] {
        std::mt19937 r(client_seeds[static_cast<std::size_t>(i)]);
        const Account& a = *account;
        while (!dead) {
          if (r() % 3 == 0) {
            auto bytes = random_blob(16 * 1024 + r() % (1024 * 1024));
            std::string key = sync::primitives::blake3_hex(bytes);
            if (wire::attachment_object::put_object(relay.url(), a.device, a.uid, key, std::move(bytes))) {
              std::lock_guard lock(acked.mu);
              acked.objects.push_back(key);
            }
            continue;
          }
          auto blob = random_blob(1 + r() % (256 * 1024));
          auto up = upload_for(blob);
          if (!wire::post_ops(relay.url(), a.device, a.uid, {up})) continue;
          auto put = wire::put_blob(relay.url(), a.device, a.uid, up.blob_hash, std::move(blob));
          if (put) {
            std::lock_guard lock(acked.mu);
            acked.entries[up.blob_hash] = put->user_seq;
          }
        }
      });
    std::size_t entries_before = 0;
    {
      std::lock_guard lock(acked.mu);
      entries_before = acked.entries.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1500));
    // On a slow machine the clients may not have been answered yet: each round kills after an
    // entry of its own is acknowledged, and once an object has been.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::lock_guard lock(acked.mu);
      if (acked.entries.size() > entries_before && !acked.objects.empty()) break;
    }
    relay.kill_now();
    dead = true;
    clients.clear();

    if (!on_postgres()) {
      std::string check = run_sqlite3(data / "relay.sqlite3", "PRAGMA integrity_check;");
      EXPECT_EQ(check, "ok") << "round " << round;
    }
  }
  {
    std::lock_guard lock(acked.mu);
    EXPECT_GT(acked.entries.size(), 0u);
    EXPECT_GT(acked.objects.size(), 0u);
    std::cout << "acknowledged " << acked.entries.size() << " entries and " << acked.objects.size()
              << " objects over " << kRounds << " kills" << std::endl;
  }
  std::error_code ec;
  fs::remove_all(data, ec);
}

INSTANTIATE_RELAY_STORES(RelayCrash);

}  // namespace
}  // namespace velbrin::relay::testing
