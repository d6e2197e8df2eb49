// `velbrin_relay migrate --from DIR --to URL`: a relay folder filled through the client moves into
// PostgreSQL, finishing after being killed part-way, changing nothing when run again (pg_dump of
// the database before and after is the same), and the devices go on against the relay on the
// database without enrolling again: the same entries, blobs, objects, keys, pairing session and
// enrolment token, a nonce spent before the move still spent, the next entry numbered after the
// last. A blob file that does not hash to its name stops the copy.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "relay/tests/fixtures.h"
#include "relay/tests/pg_cluster.h"
#include "relay/tests/relay_process.h"
#include "sync/primitives/hash.h"
#include "sync/signing.h"
#include "sync/wire/attachment_object.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "sync/wire/http.h"
#include "sync/wire/pairing.h"

namespace velbrin::relay::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the relay binary as a child process and checks it from three sides: its exit code and
// printed text through run(), the rows in the database through SQL counts and pg_dump(), and the
// protocol through account_view() and status_of(). The first test fills a folder, records what a
// device sees, interrupts a copy, finishes it, repeats it, and then asks a relay on the database
// the same questions. Order matters there: the view is taken after the last write, and the first
// relay leaves its scope before the copy starts. The second test damages one stored blob and
// expects the copy to stop.
struct TempDir {
  // Makes a name and creates nothing; the pid and a random number keep test processes that run
  // side by side apart.
  fs::path path = fs::temp_directory_path() / ("velbrin-migrate-" + std::to_string(getpid()) + "-" +
                                               std::to_string(std::random_device{}()));
  ~TempDir() {
    // With an error_code a failed removal is ignored; the throwing overload would end the program
    // from inside a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A program run to its end with its output; the exit code (-1 when it had not ended within two
// minutes and was killed).
int run(const std::vector<std::string>& args, std::string* output) {
  // Output goes to a file, not a pipe, so the child can print any amount without blocking while
  // the parent merely polls for its end.
  auto log = fs::temp_directory_path() / ("velbrin-migrate-out-" + std::to_string(std::random_device{}()));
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
    // execvp searches PATH, which the bare name "pg_dump" needs; the relay binary comes through
    // here too.
    execvp(argv[0], argv.data());
    // Reached only when exec failed. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run or print twice.
    _exit(127);
  }
  int status = 0;
  bool ended = false;
  // waitpid has no time limit of its own, so it is polled with WNOHANG every 20 ms until the
  // deadline.
  for (auto until = std::chrono::steady_clock::now() + 120s; !ended && std::chrono::steady_clock::now() < until;) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so this blocking wait ends soon and leaves no zombie behind.
    waitpid(pid, &status, 0);
  }
  std::ifstream in(log);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (output) *output = (ended ? "" : args[0] + " had not ended after 120 s; its output:\n") + out;
  fs::remove(log);
  if (!ended) return -1;
  // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives 137,
  // which no test here takes for an expected exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives a digest of the dump's text, enough to tell whether two dumps are equal. The password is
// not on the command line: shared_cluster() has put it in PGPASSWORD, which the child inherits.
std::string pg_dump(const PgCluster& cluster, const PgDatabase& db) {
  std::string out;
  int rc = run({"pg_dump", "--data-only", "--no-owner", "-h", "127.0.0.1", "-p", std::to_string(cluster.port()), "-U",
                "relay", db.name()},
               &out);
  EXPECT_EQ(rc, 0) << out;
  // Each dump brackets itself with a random key of its own; the rest is the data.
  std::string kept;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("\\restrict ", 0) != 0 && line.rfind("\\unrestrict ", 0) != 0) kept += line + "\n";
  return sync::primitives::blake3_hex(sync::primitives::as_bytes(kept));
}

// Sends a signed GET with a nonce the caller picks, so the same nonce can be shown to two relays.
// The timestamp is fresh on each call, so a second use is not refused for its age. Returns 0 when
// no response came.
int status_of(const std::string& relay, const keys::DeviceKeys& d, const std::string& path, std::string nonce) {
  auto ts = sync::signing::timestamp_now();
  auto h = sync::signing::sign_canonical(d, "GET", path, ts, nonce, {});
  auto client = wire::RelayClient::build(
      {.time_limit_s = 30, .max_redirects = 0, .connect_timeout_s = std::nullopt, .keepalive_idle_s = std::nullopt});
  if (!client) return 0;
  auto res = std::move(*client).send(
      "GET", relay + path,
      {{"X-Device-Id", h.device_id}, {"X-Timestamp", h.timestamp}, {"X-Nonce", h.nonce}, {"X-Sig", h.signature}},
      std::nullopt);
  return res ? res->status() : 0;
}

// Everything a device can read of the account, in one text: compared before and after the move.
std::string account_view(const std::string& url, const keys::DeviceKeys& d, const std::string& uid,
                         const std::vector<std::string>& object_keys) {
  std::string out;
  // The cursor of the paging: each page asks for entries after this number, and it moves to the
  // last entry read, so none is listed twice.
  std::int64_t since = 0;
  for (;;) {
    auto page = wire::get_ops(url, d, uid, since, 1000, std::nullopt);
    EXPECT_TRUE(page) << text(page);
    // The failure is already recorded by the EXPECT; returning the partial text avoids reading a
    // page that is not there.
    if (!page) return out;
    for (const auto& op : page->ops) {
      out += std::to_string(op.user_seq) + " " + op.blob_hash + " " + std::to_string(op.blob_size) + " " +
             op.doc_id_ct + " " + op.op_kind + " " + std::to_string(op.stream_id) + " " + op.device_id + " " +
             std::to_string(op.created_at) + " " + std::to_string(op.epoch) + "\n";
      // Fetched to prove the blob can still be read; the text carries its hash and size, not its
      // bytes.
      auto blob = wire::fetch_entry_blob(url, d, uid, op);
      EXPECT_TRUE(blob) << text(blob);
      since = op.user_seq;
    }
    if (!page->has_more) break;
  }
  for (const auto& k : object_keys) {
    auto bytes = wire::attachment_object::get_object(url, d, uid, k);
    // A failed read puts its error text where the hash would stand, so an object lost in the move
    // makes the two views differ.
    out += "object " + k + " " + (bytes ? sync::primitives::blake3_hex(*bytes) : text(bytes)) + "\n";
  }
  auto devices = wire::devices::list_devices(url, d, uid);
  EXPECT_TRUE(devices);
  if (devices)
    for (const auto& dev : *devices)
      out += "device " + dev.id + " " + std::to_string(dev.created_at) + " " +
             (dev.revoked_at ? std::to_string(*dev.revoked_at) : "-") + "\n";
  auto keys = wire::epochs::get_epoch_keys(url, d, uid);
  EXPECT_TRUE(keys);
  if (keys) {
    out += "epoch " + std::to_string(keys->current_epoch) + " " + keys->recovery_kex_pub.value_or("-") + "\n";
    for (const auto& [e, w] : keys->rows) out += "key " + std::to_string(e) + " " + encoding::base64_encode(w) + "\n";
  }
  auto q = wire::get_quota(url, d, uid);
  EXPECT_TRUE(q);
  if (q) out += "used " + std::to_string(q->used) + "\n";
  auto mail = wire::get_email_status(url, d);
  EXPECT_TRUE(mail);
  if (mail) out += "email " + mail->email.value_or("-") + "\n";
  return out;
}

TEST(RelayMigrate, AFolderMovesIntoPostgresAndTheDevicesGoOn) {
  constexpr int kEntries = 60;
  TempDir tmp;
  const fs::path folder = tmp.path / "relay";
  PgDatabase db(shared_cluster());
  // Declared outside the block below because the keys and tokens must outlive the first relay and
  // be used against the second.
  std::optional<Account> a;
  std::optional<keys::DeviceKeys> b_keys;
  std::vector<std::string> objects;
  std::string token, pair_token, spent_nonce, before;
  {
    RelayProcess relay({"--rate-unsigned", "0"}, folder);
    a = new_account(relay.url(), 80);
    b_keys = recover_device(relay.url(), *a);
    const auto& b = *b_keys;
    // Enough content that the copy takes several transactions: 60 entries of a few pieces each
    // (about 9 MB), and objects.
    for (int i = 0; i < kEntries; ++i) {
      // Six entries of 300,000 bytes and 54 of 140,000 plus their index: 1,800,000 + 7,561,620 =
      // 9,361,620 bytes.
      auto blob = random_blob(i % 10 == 0 ? 300'000 : 140'000 + static_cast<std::size_t>(i));
      // Entries 0, 7, 14 and so on to 56, nine in all, pass 3 instead of 0, so the copied rows are
      // not all alike.
      auto up = upload_for(blob, i % 7 == 0 ? 3 : 0);
      ASSERT_TRUE(wire::post_ops(relay.url(), a->device, a->uid, {up}));
      // Device a offers each entry, but b uploads the blob of the odd ones, so both devices take
      // part in the history.
      ASSERT_TRUE(wire::put_blob(relay.url(), i % 2 ? b : a->device, a->uid, up.blob_hash, blob));
    }
    for (std::size_t n : {1u, 70'000u, 1'500'000u}) {
      auto bytes = random_blob(n);
      objects.push_back(sync::primitives::blake3_hex(bytes));
      ASSERT_TRUE(wire::attachment_object::put_object(relay.url(), a->device, a->uid, objects.back(), bytes));
    }
    ASSERT_TRUE(wire::post_ops(relay.url(), a->device, a->uid, {upload_for(random_blob(10))}));  // left pending
    ASSERT_TRUE(wire::epochs::publish_epoch(relay.url(), a->device, a->uid, 1,
                                            {{b.device_id.to_string(), random_blob(80)}, {"recovery", random_blob(80)}},
                                            {}));
    ASSERT_TRUE(wire::epochs::put_recovery_key(relay.url(), a->device, a->uid, encoding::base64_encode(random_blob(32))));
    ASSERT_TRUE(wire::set_account_email(relay.url(), a->device, "me@example.org", "a long enough password"));
    auto start = wire::pair_start(relay.url(), a->device, a->uid, 600);
    ASSERT_TRUE(start);
    pair_token = start->pair_token;
    token = relay.mint_token(a->uid);
    ASSERT_EQ(token.size(), 36u);
    spent_nonce = sync::signing::new_nonce();
    // The nonce must be accepted once here; otherwise the 401 expected after the move would prove
    // nothing.
    ASSERT_EQ(status_of(relay.url(), b, "/v1/users/" + a->uid + "/quota", spent_nonce), 200);
    before = account_view(relay.url(), b, a->uid, objects);
  }

  // Killed part-way, then run again to the end.
  const std::vector<std::string> migrate = {VELBRIN_RELAY_BIN, "migrate", "--from", folder.string(), "--to", db.url()};
  // Forked by hand because run() waits for the end, and this copy has to be killed while it is
  // working.
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> argv;
    for (const auto& s : migrate) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::int64_t at_kill = 0;
  for (auto until = std::chrono::steady_clock::now() + 120s; at_kill == 0 && std::chrono::steady_clock::now() < until;) {
    // Until the copy has created the table this statement fails and sql() gives none, which counts
    // as 0 and keeps the loop going. Another session sees committed rows only, so a count above 0
    // means a first batch is in.
    auto n = db.sql("SELECT count(*) FROM entries WHERE to_regclass('entries') IS NOT NULL");
    at_kill = n && !n->empty() ? std::stoll(*n) : 0;
    if (at_kill == 0) std::this_thread::sleep_for(5ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Counted again because more batches may have been committed between the last poll and the kill.
  at_kill = db.count("SELECT count(*) FROM entries");
  EXPECT_LT(at_kill, kEntries) << "the copy ended before it could be interrupted";
  std::string out;
  ASSERT_EQ(run(migrate, &out), 0) << out;
  // Rows committed before the kill must not be copied again: with 25 found after the kill, the
  // second run has to report 35.
  EXPECT_NE(out.find("entries: copied " + std::to_string(kEntries - at_kill)), std::string::npos) << out;
  EXPECT_NE(out.find("done: the database holds everything the folder holds"), std::string::npos) << out;

  // Once more: it only verifies.
  std::string dump = pg_dump(shared_cluster(), db);
  ASSERT_EQ(run(migrate, &out), 0) << out;
  EXPECT_EQ(out.find("copied"), std::string::npos) << out;
  EXPECT_EQ(pg_dump(shared_cluster(), db), dump) << "a verifying run changed the database";

  // The devices go on against the relay on the database.
  const auto& b = *b_keys;
  RelayProcess relay({"--database", db.url(), "--rate-unsigned", "0"});
  EXPECT_EQ(account_view(relay.url(), b, a->uid, objects), before);
  // Accepted with 200 by the first relay; the refusal here shows that the spent nonces moved along
  // with the data.
  EXPECT_EQ(status_of(relay.url(), b, "/v1/users/" + a->uid + "/quota", spent_nonce), 401) << "a spent nonce was taken";
  auto blob = random_blob(100);
  auto up = upload_for(blob);
  ASSERT_TRUE(wire::post_ops(relay.url(), a->device, a->uid, {up}));
  auto put = wire::put_blob(relay.url(), a->device, a->uid, up.blob_hash, blob);
  ASSERT_TRUE(put) << text(put);
  // 61: the sixty finished entries hold 1 to 60, and the one left pending has taken no number.
  EXPECT_EQ(put->user_seq, kEntries + 1);
  auto st = wire::pair_status(relay.url(), a->uid, pair_token);
  ASSERT_TRUE(st) << text(st);
  EXPECT_EQ(st->status, "pending");
  // Uses the token minted by the first relay for a brand-new identity, so enrolment depends on the
  // token having moved.
  auto enrolled = wire::enroll::enroll(relay.url(), a->user, keys::generate_device_identity(), token, "after the move");
  EXPECT_TRUE(enrolled) << (enrolled ? "" : wire::enroll::display_enroll_error(enrolled.error()));
}

TEST(RelayMigrate, ABlobThatDoesNotHashToItsNameStopsTheCopy) {
  TempDir tmp;
  const fs::path folder = tmp.path / "relay";
  PgDatabase db(shared_cluster());
  std::string uid, hash;
  {
    RelayProcess relay({}, folder);
    Account a = new_account(relay.url(), 81);
    uid = a.uid;
    auto blob = random_blob(1000);
    auto up = upload_for(blob);
    hash = up.blob_hash;
    ASSERT_TRUE(wire::post_ops(relay.url(), a.device, a.uid, {up}));
    ASSERT_TRUE(wire::put_blob(relay.url(), a.device, a.uid, up.blob_hash, blob));
  }
  {
    // in together with out opens the existing file without emptying it; out alone would truncate
    // it.
    std::fstream f(folder / "blobs" / uid / hash, std::ios::in | std::ios::out | std::ios::binary);
    // One byte at offset 10 is overwritten in place. The file keeps its 1000 bytes, so comparing
    // sizes would not notice.
    f.seekp(10);
    f.put('\x5a');
  }
  std::string out;
  // Exactly 1 means the program itself reported failure: run() gives 127 when it could not start,
  // -1 on timeout and 128 or more after a signal.
  EXPECT_EQ(run({VELBRIN_RELAY_BIN, "migrate", "--from", folder.string(), "--to", db.url()}, &out), 1) << out;
  EXPECT_NE(out.find(hash), std::string::npos) << out;
  EXPECT_NE(out.find("does not hash to its name"), std::string::npos) << out;
  // count() gives -1 when the statement fails, so 0 also shows that the table exists and is empty.
  EXPECT_EQ(db.count("SELECT count(*) FROM entries"), 0);
}

}  // namespace
}  // namespace velbrin::relay::testing
