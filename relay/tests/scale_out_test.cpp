// Several relay processes on one PostgreSQL database, as they run behind a load balancer: devices
// of one account on different processes see each other's saves through the live wake; writers on
// both processes leave one gap-free sequence; a single-user sign-up has one winner; a nonce used
// on one process is refused on the other; a process killed mid-upload loses nothing acknowledged;
// and a database restart mid-run gives 503s, then recovery with nothing lost.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "relay/tests/fixtures.h"
#include "relay/tests/pg_cluster.h"
#include "relay/tests/relay_process.h"
#include "sync/primitives/hash.h"
#include "sync/signing.h"
#include "sync/wire/attachment_object.h"
#include "sync/wire/devices.h"
#include "sync/wire/http.h"
#include "sync/wire/live.h"

namespace velbrin::relay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A default Answer, with status 0, is what send() gives when no answer came at all, so a
// comparison with 200, 401 or 503 fails without a case of its own.
struct Answer {
  int status = 0;
  std::string body;
  std::optional<std::string> retry_after;
};

// A request with the given headers, sent as it is.
Answer send(const std::string& relay, const std::string& method, const std::string& path, wire::HeaderList headers) {
  auto client = wire::RelayClient::build({.time_limit_s = 30, .max_redirects = 0, .connect_timeout_s = std::nullopt, .keepalive_idle_s = std::nullopt});
  if (!client) return {};
  std::optional<std::string> body;
  // A GET goes out with no body, any other method with an empty one.
  if (method != "GET") body = "";
  auto res = std::move(*client).send(method, relay + path, headers, body);
  if (!res) return {};
  std::string text;
  std::uint8_t buf[16384];
  // A read error ends the loop just as the end of the body does: the answer keeps its status and
  // the text read so far.
  for (;;) {
    auto n = res->read(buf);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
  return {res->status(), text, res->header("Retry-After")};
}

// Only copies the signature's fields and makes no new nonce, so one signed request can be sent
// twice, as the replay check needs.
wire::HeaderList signed_headers(const sync::signing::SignedHeaders& h) {
  return {{"X-Device-Id", h.device_id}, {"X-Timestamp", h.timestamp}, {"X-Nonce", h.nonce}, {"X-Sig", h.signature}};
}

// A live stream read by a thread of its own, on a raw socket, so that every event (pings too) is
// seen as it comes.
class RawStream {
 public:
  RawStream(const std::string& url, const keys::DeviceKeys& d, const std::string& uid) {
    std::string full = wire::live::stream_url(url, d, uid, sync::signing::timestamp_now(), sync::signing::new_nonce());
    std::string target = full.substr(full.find('/', full.find("://") + 3));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is the number after the last ':', so `url` must be the relay's base address with an
    // explicit port. The host in it is not used; the connection goes to loopback.
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: relay\r\n\r\n";
    // With MSG_NOSIGNAL a connection the relay has already closed fails this check instead of
    // ending the test program with SIGPIPE.
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Started last, once fd_ is connected and the request is sent, because the thread uses fd_
    // without a lock.
    reader_ = std::jthread([this](std::stop_token st) {
      char buf[4096];
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets a silent stream notice a stop request; without it the join in the
        // destructor could wait for the next event.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Taken after recv, so that a test calling text() does not wait on the network.
        std::lock_guard lock(mu_);
        // Zero means the relay closed the stream, a negative value an error. Either ends the
        // thread, and the text gathered so far stays readable.
        if (n <= 0) {
          closed_ = true;
          return;
        }
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // The thread is joined before the descriptor is closed, so it cannot poll a closed number or one
  // reused by another socket.
  ~RawStream() {
    reader_.request_stop();
    reader_.join();
    ::close(fd_);
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Works on a copy of the text, so the reader can go on appending. The search resumes one
  // character after each match, so overlapping matches count too: "aa" is found twice in "aaa".
  std::size_t count(const std::string& what) {
    std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }
  // `times` is a total since the stream opened, not a number of new events. To wait for new ones,
  // take count() first and add to it.
  bool wait_for(const std::string& what, std::size_t times, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (count(what) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for text that came during the final sleep.
    return count(what) >= times;
  }

 private:
  int fd_ = -1;
  // Guards text_ and closed_. fd_ needs no lock: it is set before the reader starts and closed
  // after the reader has been joined.
  std::mutex mu_;
  std::string text_;
  bool closed_ = false;
  std::jthread reader_;
};

// RelayProcess looks for "--database" in these arguments, and when it finds a URL there it passes
// no data folder.
std::vector<std::string> on(const PgDatabase& db, std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), {"--database", db.url()});
  return extra;
}

// Uploads one entry; its user_seq, or none when the relay did not acknowledge it.
std::optional<std::int64_t> upload(const std::string& url, const keys::DeviceKeys& d, const std::string& uid,
                                   const std::vector<std::uint8_t>& blob, std::string* hash = nullptr) {
  auto up = upload_for(blob);
  // Set before anything is sent, so the caller has the hash even when the upload is not
  // acknowledged.
  if (hash) *hash = up.blob_hash;
  auto offer = wire::post_ops(url, d, uid, {up});
  if (!offer) return std::nullopt;
  // An ack in the answer to the offer already carries the number, so the bytes are not sent.
  // Otherwise the number comes from storing the blob.
  if (!offer->ack.empty()) return offer->ack[0].user_seq;
  auto put = wire::put_blob(url, d, uid, up.blob_hash, blob);
  if (!put) return std::nullopt;
  return put->user_seq;
}

// Every entry of the account, by hash, read through one relay, each blob fetched whole.
std::map<std::string, std::int64_t> every_entry(const std::string& url, const keys::DeviceKeys& d,
                                                const std::string& uid) {
  std::map<std::string, std::int64_t> out;
  std::int64_t since = 0;
  for (;;) {
    auto page = wire::get_ops(url, d, uid, since, 1000, std::nullopt);
    // A failed page is reported and ends the walk, so the caller gets a partial map. ASSERT would
    // not compile in a function that returns a value.
    EXPECT_TRUE(page) << text(page);
    if (!page) break;
    for (const auto& op : page->ops) {
      out[op.blob_hash] = op.user_seq;
      // The last number read is where the next page starts.
      since = op.user_seq;
      auto blob = wire::fetch_entry_blob(url, d, uid, op);
      EXPECT_TRUE(blob) << "entry " << op.user_seq << ": " << text(blob);
    }
    if (!page->has_more) break;
  }
  return out;
}

TEST(RelayScaleOut, DevicesOnTwoProcessesSeeEachOthersSavesAndRevocation) {
  PgDatabase db(shared_cluster());
  // Declared after `db`, so both processes are stopped before it goes away.
  RelayProcess one(on(db)), two(on(db));
  Account a = new_account(one.url(), 30);
  auto b = recover_device(two.url(), a);

  RawStream stream(two.url(), b, a.uid);
  // A's own stream on the writer's process, which learns of the save from the save itself.
  RawStream own(one.url(), a.device, a.uid);
  // Both streams must be connected before the save, or its event could pass before anyone was
  // listening.
  ASSERT_TRUE(stream.wait_for(": connected", 1, 30s)) << stream.text();
  ASSERT_TRUE(own.wait_for(": connected", 1, 30s)) << own.text();
  std::string hash;
  auto blob = random_blob(300);
  auto seq = upload(one.url(), a.device, a.uid, blob, &hash);
  ASSERT_TRUE(seq);
  // The closing brace is part of the text looked for, so that number 1 does not match an event for
  // 10.
  const std::string event = "event: op\ndata: {\"user_seq\":" + std::to_string(*seq) + "}";
  EXPECT_TRUE(stream.wait_for(event, 1, 10s)) << stream.text();
  // Its process's announcement to the others does not come back to it as a second wake.
  EXPECT_TRUE(own.wait_for(event, 1, 10s)) << own.text();
  // An absence is being checked, so a second wake must be given time to arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(own.count("event: op"), 1u) << own.text();
  auto page = wire::get_ops(two.url(), b, a.uid, 0, 10, std::nullopt);
  ASSERT_TRUE(page) << text(page);
  ASSERT_EQ(page->ops.size(), 1u);
  EXPECT_EQ(page->ops[0].blob_hash, hash);
  auto bytes = wire::fetch_entry_blob(two.url(), b, a.uid, page->ops[0]);
  ASSERT_TRUE(bytes) << text(bytes);
  EXPECT_EQ(*bytes, blob);

  // An object stored through one process is served whole by the other.
  auto object = random_blob(200'000);
  std::string key = sync::primitives::blake3_hex(object);
  ASSERT_TRUE(wire::attachment_object::put_object(one.url(), a.device, a.uid, key, object));
  auto got = wire::attachment_object::get_object(two.url(), b, a.uid, key);
  ASSERT_TRUE(got) << text(got);
  EXPECT_EQ(*got, object);

  // A nonce spent on one process is spent on every process.
  const std::string path = "/v1/users/" + a.uid + "/ops?since=0";
  auto h = sync::signing::sign_request(a.device, "GET", path, {});
  EXPECT_EQ(send(one.url(), "GET", path, signed_headers(h)).status, 200);
  auto replay = send(two.url(), "GET", path, signed_headers(h));
  EXPECT_EQ(replay.status, 401);
  // A 401 could have other causes; the reason in the body shows that it was the nonce.
  EXPECT_NE(replay.body.find("replayed_nonce"), std::string::npos) << replay.body;

  // Revoking b on the first process ends b's stream held by the second.
  ASSERT_TRUE(wire::devices::revoke_device(one.url(), a.device, a.uid, b.device_id.to_string()));
  // The reason is matched as well, so a stream that merely ended would not pass.
  EXPECT_TRUE(stream.wait_for("event: closed\ndata: device_revoked", 1, 10s)) << stream.text();
}

TEST(RelayScaleOut, EightWritersOnTwoProcessesLeaveAGapFreeSequence) {
  PgDatabase db(shared_cluster());
  RelayProcess one(on(db)), two(on(db));
  Account a = new_account(one.url(), 31);
  std::vector<keys::DeviceKeys> writers;
  // Even writers work through the first process and odd ones through the second, four on each.
  for (int i = 0; i < 8; ++i) writers.push_back(recover_device(i % 2 ? two.url() : one.url(), a));
  constexpr int kEach = 25;
  std::mutex mu;
  std::map<std::string, std::int64_t> acked;
  std::vector<std::jthread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const std::string& url = i % 2 ? two.url() : one.url();
      // Of each writer's 25 entries, k = 0, 5, 10, 15 and 20 have 150,000 bytes and the others 101
      // to 124.
      for (int k = 0; k < kEach; ++k) {
        std::string hash;
        // Some bodies span several pieces, so that staged uploads commit beside small ones.
        auto seq = upload(url, writers[static_cast<std::size_t>(i)], a.uid,
                          random_blob(k % 5 == 0 ? 150'000 : 100 + static_cast<std::size_t>(k)), &hash);
        if (!seq) {
          failed++;
          continue;
        }
        // Locked only after the upload has returned; holding it longer would make the writers take
        // turns.
        std::lock_guard lock(mu);
        acked[hash] = *seq;
      }
    });
  // Destroying the jthreads joins them, so `acked` can be read below without the lock.
  threads.clear();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(acked.size(), 8u * kEach);
  std::set<std::int64_t> seqs;
  for (const auto& [h, s] : acked) seqs.insert(s);
  // These three checks together prove the sequence: 200 different numbers, the lowest 1 and the
  // highest 200, leave no room for a gap.
  EXPECT_EQ(seqs.size(), acked.size()) << "two entries were given one number";
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::int64_t>(acked.size())) << "the sequence has a gap";
  EXPECT_EQ(every_entry(two.url(), a.device, a.uid), acked);
}

TEST(RelayScaleOut, SingleUserSignUpsOnTwoProcessesAtOnceHaveOneWinner) {
  PgDatabase db(shared_cluster());
  RelayProcess one(on(db, {"--mode", "single_user", "--rate-unsigned", "0"})),
      two(on(db, {"--mode", "single_user", "--rate-unsigned", "0"}));
  std::atomic<bool> go{false};
  std::vector<std::future<std::string>> tries;
  for (int i = 0; i < 16; ++i)
    tries.push_back(std::async(std::launch::async, [&, i] {
      // Seeds 50 to 65 give each try a seed of its own. The keys are made before the wait on `go`,
      // to keep that work out of the race.
      auto u = user_keys(static_cast<std::uint8_t>(50 + i));
      auto d = keys::generate_device_identity();
      while (!go) std::this_thread::yield();
      auto r = wire::enroll::self_enroll(i % 2 ? two.url() : one.url(), u, d, "racer");
      return r ? std::string("ok") : wire::enroll::display_enroll_error(r.error());
    }));
  go = true;
  int won = 0;
  for (auto& t : tries) {
    auto r = t.get();
    if (r == "ok") {
      ++won;
    } else {
      // The whole message is compared, so a try that lost through a timeout or another error fails
      // the test.
      EXPECT_EQ(r, "relay returned 409 relay_already_claimed: this relay already has a registered user");
    }
  }
  EXPECT_EQ(won, 1);
  // Checks the stored rows too, not just what the relays answered.
  EXPECT_EQ(db.count("SELECT count(*) FROM users"), 1);
}

TEST(RelayScaleOut, KillingOneProcessMidUploadLosesNothingTheOtherAcknowledgedOrStored) {
  PgDatabase db(shared_cluster());
  // Built in place because a temporary copied into the optional would, on its destruction, stop
  // the process and delete its folder.
  std::optional<RelayProcess> one(std::in_place, on(db, {"--rate-unsigned", "0"}));
  RelayProcess two(on(db, {"--rate-unsigned", "0"}));
  Account a = new_account(two.url(), 32);
  std::mutex mu;
  std::map<std::string, std::int64_t> entries;
  std::vector<std::string> objects;
  std::atomic<bool> dead{false};
  std::vector<std::jthread> clients;
  // A copy, so the client threads do not touch `one` while it is being killed.
  const std::string url = one->url();
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      // A fixed seed for each client (1, 7920, 15839, 23758) repeats its sequence of choices and
      // sizes from run to run.
      std::mt19937 r(static_cast<unsigned>(i) * 7919u + 1u);
      while (!dead) {
        // About one turn in three stores an object of 16 KiB to just under 16 KiB + 1 MiB; the
        // others upload an entry of 1 byte to 256 KiB.
        if (r() % 3 == 0) {
          auto bytes = random_blob(16 * 1024 + r() % (1024 * 1024));
          std::string key = sync::primitives::blake3_hex(bytes);
          if (wire::attachment_object::put_object(url, a.device, a.uid, key, std::move(bytes))) {
            std::lock_guard lock(mu);
            objects.push_back(key);
          }
          continue;
        }
        std::string hash;
        // Only acknowledged uploads are recorded. One cut off by the kill may or may not have been
        // stored, and the test claims nothing about it.
        if (auto seq = upload(url, a.device, a.uid, random_blob(1 + r() % (256 * 1024)), &hash)) {
          std::lock_guard lock(mu);
          entries[hash] = *seq;
        }
      }
    });
  // Killed once a few uploads have been acknowledged, with the clients still sending.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (entries.size() >= 4) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The kill comes before `dead` is set; the other way round, the clients could finish their
  // uploads and leave nothing to interrupt.
  one->kill_now();
  dead = true;
  // Joins the clients, after which `entries` and `objects` are read without the lock.
  clients.clear();
  one.reset();

  // Without this the loop over `entries` would pass on an empty map.
  ASSERT_GT(entries.size(), 0u);
  auto served = every_entry(two.url(), a.device, a.uid);
  // Looks up each recorded entry instead of comparing the maps, since `served` may also hold
  // entries whose acknowledgement was lost in the kill.
  for (const auto& [hash, seq] : entries) {
    auto it = served.find(hash);
    ASSERT_NE(it, served.end()) << "acknowledged entry " << seq << " lost";
    EXPECT_EQ(it->second, seq);
  }
  for (const auto& key : objects) {
    auto bytes = wire::attachment_object::get_object(two.url(), a.device, a.uid, key);
    ASSERT_TRUE(bytes) << text(bytes);
    // The bytes were not kept, so they are checked by hashing them again: the key is the hash of
    // the content.
    EXPECT_EQ(sync::primitives::blake3_hex(*bytes), key);
  }
  // What the killed process had staged is swept by the one still running.
  std::int64_t staged = -1;
  // `staged` starts at -1, so at least one count is made and a 0 after the loop comes from the
  // database.
  for (auto until = std::chrono::steady_clock::now() + 60s; staged != 0 && std::chrono::steady_clock::now() < until;) {
    staged = db.count("SELECT count(*) FROM staging");
    if (staged != 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(staged, 0);
  // Counts chunks whose content_id belongs to neither an entry nor an object, such as an
  // interrupted upload could leave behind.
  EXPECT_EQ(db.count("SELECT count(*) FROM chunks c WHERE NOT EXISTS (SELECT 1 FROM entries e WHERE e.content_id = "
                     "c.content_id) AND NOT EXISTS (SELECT 1 FROM objects o WHERE o.content_id = c.content_id)"),
            0);
}

TEST(RelayScaleOut, ADatabaseRestartGives503sThenRecoveryWithNothingLost) {
  // A cluster of this test's own: the shared one serves tests running beside it.
  auto cluster = PgCluster::start();
  ASSERT_TRUE(cluster);
  cluster->export_password();
  PgDatabase db(*cluster);
  // One ping a second lets the wait for two more pings below fit well within its 10 seconds.
  RelayProcess one(on(db, {"--ping-seconds", "1"})), two(on(db, {"--ping-seconds", "1"}));
  Account a = new_account(one.url(), 33);
  auto b = recover_device(two.url(), a);
  RawStream stream(two.url(), b, a.uid);
  ASSERT_TRUE(stream.wait_for(": connected", 1, 30s));

  std::map<std::string, std::int64_t> acked;
  for (int i = 0; i < 5; ++i) {
    std::string hash;
    auto seq = upload(one.url(), a.device, a.uid, random_blob(500), &hash);
    ASSERT_TRUE(seq);
    acked[hash] = *seq;
  }

  ASSERT_TRUE(cluster->stop_server());
  // Away: the health check and every request answer 503 with a retry-after; held streams go on
  // with their pings.
  for (const auto* relay : {&one, &two}) {
    auto health = send(relay->url(), "GET", "/healthz", {});
    EXPECT_EQ(health.status, 503) << health.body;
    EXPECT_EQ(health.retry_after, std::optional<std::string>("2"));
  }
  auto refused = wire::get_ops(one.url(), a.device, a.uid, 0, 10, std::nullopt);
  ASSERT_FALSE(refused);
  auto* throttled = std::get_if<wire::wire_error::Throttled>(&refused.error());
  ASSERT_TRUE(throttled) << text(refused.error());
  EXPECT_EQ(throttled->retry_after, std::optional<std::uint64_t>(2));
  // Not added to `acked`, so the comparison at the end also shows that the refused entry was not
  // stored.
  EXPECT_FALSE(upload(one.url(), a.device, a.uid, random_blob(500)));
  // Counted afresh here, so that pings from before the restart do not satisfy the wait.
  const std::size_t pings = stream.count("event: ping");
  EXPECT_TRUE(stream.wait_for("event: ping", pings + 2, 10s)) << "the stream stalled while the database was away";

  ASSERT_TRUE(cluster->start_server());
  // Back: each process answers again by itself.
  for (const auto* relay : {&one, &two}) {
    bool up = false;
    // Up to 300 tries, 100 ms apart: about 30 seconds of waiting besides the requests themselves.
    // A request with no answer has status 0 and is simply tried again.
    for (int i = 0; i < 300 && !up; ++i) {
      up = send(relay->url(), "GET", "/healthz", {}).status == 200;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(up);
  }
  // The second process listens again: a save on the first wakes b's stream on it.
  const std::size_t ops = stream.count("event: op");
  for (int i = 0; i < 3; ++i) {
    std::string hash;
    auto seq = upload(one.url(), a.device, a.uid, random_blob(500), &hash);
    ASSERT_TRUE(seq);
    acked[hash] = *seq;
  }
  // One event beyond the earlier count is enough, though three entries were saved.
  EXPECT_TRUE(stream.wait_for("event: op", ops + 1, 10s)) << stream.text();
  // Exactly the 5 entries from before the restart and the 3 from after it, under the numbers first
  // acknowledged.
  EXPECT_EQ(every_entry(two.url(), b, a.uid), acked);
}

TEST(RelayDatabaseUrl, AUrlCarryingAPasswordIsRefusedWithoutShowingIt) {
  const std::string secret = "not-for-the-log-7c1e";
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"URI", "postgresql://relay:" + secret + "@127.0.0.1:5432/relay"},
      {"keywords", "host=127.0.0.1 dbname=relay password=" + secret},
      {"URI query", "postgresql://relay@127.0.0.1/relay?password=" + secret},
  };
  for (const auto& c : cases) {
    // "serve" is only a label here: that case runs the program with no subcommand.
    for (const char* sub : {"serve", "mint-token"}) {
      auto out = std::filesystem::temp_directory_path() / ("velbrin-url-" + std::to_string(getpid()) + ".txt");
      // The single quotes keep the spaces and the '?' in the URLs from the shell. Standard error
      // is joined to the file, so a message on either stream is checked.
      std::string cmd = std::string(VELBRIN_RELAY_BIN) +
                        (std::string(sub) == "serve" ? " --listen 127.0.0.1:0" : " admin mint-token --user x") +
                        " --database '" + c.url + "' > " + out.string() + " 2>&1";
      int rc = std::system(cmd.c_str());
      std::ifstream in(out);
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::filesystem::remove(out);
      EXPECT_NE(rc, 0) << c.what << " " << sub;
      // A non-zero exit alone could come from a failed connection; this shows that the password
      // was the reason.
      EXPECT_NE(log.find("carries a password"), std::string::npos) << c.what << " " << sub << ": " << log;
      EXPECT_EQ(log.find(secret), std::string::npos) << c.what << " " << sub << ": " << log;
    }
  }
}

}  // namespace
}  // namespace velbrin::relay::testing
