// Pairing and the maintenance rows as the page reaches them: devices are database files of their
// own, each with its engine, worker slot and pairing sessions, and every call goes through the
// dispatcher by command name. The pairing runs against a real velbrin_relay on 127.0.0.1; the
// polls run against a scripted server with the wait function recorded instead of slept.
#include <future>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/tests/sync_e2e/device.h"
#include "crypto/launch_open.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "encoding/base64.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "relay/tests/relay_process.h"
#include "sync/config/sync_config.h"
#include "sync/config/worker_slot.h"
#include "sync/key_bundle.h"
#include "sync/keys.h"
#include "sync/pairing_commands/pairing.h"
#include "sync/pairing_commands/register.h"
#include "sync/primitives/random.h"
#include "sync/primitives/x25519.h"
#include "sync/rotation.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "sync/wire/fault_server.h"
#include "sync/wire/pairing.h"
#include "trails/settings_commands.h"

namespace velbrin::sync::pairing_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using primitives::Key32;
using primitives::Uuid;
using wire::testing::FaultServer;
using wire::testing::SeenRequest;
using wire::testing::Step;

// Creates a fresh directory and returns its path. Two random_device draws go into the name, so
// tests running side by side or again do not meet in one directory. Nothing here deletes it:
// removal is left to the caller.
fs::path temp_dir(const std::string& tag) {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("velbrin-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// The process log in a file of the test's own, read back to check what reached it.
struct LogFile {
  fs::path dir = temp_dir("pair-log");
  // The log target belongs to the whole process, so the file catches what each Device and command
  // of the test logs. The tests declare it first: it is then destroyed last, after the devices
  // that may still be writing to it.
  LogFile() { EXPECT_TRUE(logging::set_log_file(dir, "test.log")); }
  ~LogFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string text() const {
    // Flushes before reading, since a line still in the logger's buffer would be missing from the
    // text. A check that a token is absent would then pass without having seen everything.
    logging::logger("velbrin_lib::commands")->flush();
    std::ifstream in(dir / "test.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// One device as the program registers it.
struct Device {
  // Opens a database of its own in dir, unless a handle is passed. With a handle, dir is not used
  // and the Device works on a database that the test already has open, so commands and direct
  // calls see the same data.
  explicit Device(const fs::path& dir, std::shared_ptr<db::DbHandle> handle = nullptr) {
    if (!handle) {
      auto opened = crypto::open_database(dir, std::nullopt);
      EXPECT_TRUE(opened) << opened.error().message;
      handle = *opened;
    }
    db = handle;
    {
      // The guard lives only in this block, so the handle is unlocked again before anything is
      // registered or invoked.
      auto g = db->lock();
      engine = *hlc::load(g->conn());
    }
    // The commands find their state through this registry, while the Device keeps the same shared
    // pointers as members. A test can therefore put a session or read the worker slot directly and
    // the commands see the same object.
    state.manage(db);
    state.manage(engine);
    state.manage(slot);
    state.manage(sessions);
    register_pairing_commands(table);
  }
  ~Device() {
    // Takes the worker handle out under the slot's lock, but old is declared outside the if, so
    // the handle is destroyed after the guard has been released. This runs in the destructor's
    // body, while the database and engine members still exist.
    std::optional<config::SyncWorkerHandle> old;
    if (auto g = slot->lock()) old = g->exchange(std::nullopt);
  }

  // The answer's JSON text, or "ERR " and the rejection.
  std::string invoke(const std::string& cmd, const json& args) {
    // The message is written out as text and parsed again, so the arguments take the parser's path
    // like a message from the page. The payload pointer points into the parsed document, which is
    // why the shared document is handed to the dispatcher along with it.
    auto doc = dispatch::parse_message(json{{"v", 1}, {"kind", "invoke"}, {"cmd", cmd}, {"args", args}}.dump());
    EXPECT_TRUE(doc);
    std::shared_ptr<const dispatch::Document> shared(std::move(*doc));
    const nlohmann::json* payload = &shared->root()["args"];
    // The promise is shared because the callback is copied and may outlive this frame's use of it.
    // fut.get() blocks until the callback has delivered the outcome, which makes invoke
    // synchronous: a command that polls holds the calling thread for the whole poll.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    // When the dispatcher does not accept the command, this returns before get(), which would
    // otherwise wait for a callback that is not coming.
    if (!dispatcher.invoke_dispatch(cmd, shared, payload, nullptr, [promise](dispatch::Outcome o) {
          promise->set_value(o ? *o : "ERR " + o.error().message);
        }))
      return "UNKNOWN";
    return fut.get();
  }

  // Runs f with the database lock held and returns its result by value. The connection reference
  // must not leave f, and f should not go back through the same device's handle. An ASSERT inside
  // f leaves only f, not the test.
  template <typename F>
  auto with_conn(F&& f) {
    auto g = db->lock();
    EXPECT_TRUE(g);
    return f(g->conn());
  }

  // Dereferences the result unchecked, so the SQL has to yield a row whose first column is an
  // integer, as COUNT(*) does even on an empty table.
  std::int64_t count(const std::string& sql) {
    return with_conn([&](const db::Connection& c) {
      return *c.query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
    });
  }

  bool has_worker() {
    auto g = slot->lock();
    return g && g->handle().has_value();
  }

  std::shared_ptr<db::DbHandle> db;
  op_log::SharedEngine engine;
  std::shared_ptr<config::WorkerSlot> slot = std::make_shared<config::WorkerSlot>();
  std::shared_ptr<PairingSessions> sessions = std::make_shared<PairingSessions>();
  dispatch::StateRegistry state;
  dispatch::CommandTable table;
  // Built from table and state, so it has to be declared after them: members are initialised in
  // declaration order and destroyed in reverse, which makes the dispatcher go first.
  dispatch::Dispatcher dispatcher{table, state};
};

// An "ERR" answer is recorded as a failure with its full text and becomes a null JSON value,
// instead of a parse exception that would hide the command's message.
json parse(const std::string& answer) {
  EXPECT_FALSE(answer.starts_with("ERR")) << answer;
  return answer.starts_with("ERR") ? json() : json::parse(answer);
}

std::string http(int status, const std::string& body) {
  // Content-Length is the body's size in bytes, and Connection: close makes the client open a new
  // connection for its next request.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
std::string relay_error(int status, const std::string& code) {
  // The error body carries a code and a message, and the client puts both in its text: status 410
  // with code "expired" comes out as "relay returned 410 expired: scripted", which the poll tests
  // compare.
  return http(status, json{{"error", {{"code", code}, {"message", "scripted"}}}}.dump());
}

// Serves the scripted answers in order (the last one again when they run out) and counts requests.
struct Script {
  explicit Script(std::vector<std::string> answers)
      : answers(std::move(answers)), server([this](const SeenRequest&) {
          std::lock_guard lk(mu);
          // With the answers {429, 404} three requests get indexes 0, 1 and 1, while served goes
          // on to 3. The list must hold at least one answer, since size() - 1 would wrap on an
          // empty one. this-> is needed because the constructor's parameter has the same name and
          // has been moved from.
          const std::size_t i = std::min(served++, this->answers.size() - 1);
          return std::vector<Step>{{this->answers[i]}};
        }) {}
  std::size_t requests() {
    std::lock_guard lk(mu);
    return served;
  }
  std::mutex mu;
  std::size_t served = 0;
  std::vector<std::string> answers;
  // Declared last, so the mutex, counter and answers exist before the server can call the handler
  // and are still there while the server is being destroyed.
  FaultServer server;
};

// Records each requested wait and returns at once, so 39 waits of 1500 ms cost no time and their
// exact order can be compared. fn() captures this, so the Waits object must outlive the call that
// uses it.
struct Waits {
  std::vector<std::uint32_t> seen;
  WaitFn fn() {
    return [this](std::uint32_t ms) { seen.push_back(ms); };
  }
};

std::vector<std::uint32_t> repeat(std::uint32_t ms, std::size_t n) { return std::vector<std::uint32_t>(n, ms); }

// A device with keys, enrolled (as far as its own database knows) at `relay_url` under `uid`.
void enrol_locally(Device& d, const std::string& relay_url, const std::string& uid, bool with_user = true) {
  // Writes the state straight into the database without asking a relay. An empty relay_url or uid
  // skips its step, which lets a test stop halfway: two empty strings leave a device with keys but
  // no relay. Sync is not switched on here, and the flush test depends on that.
  d.with_conn([&](const db::Connection& c) {
    if (with_user) {
      ASSERT_TRUE(keys::store_user_keys_from_phrase(c, sync_e2e::test_mnemonic(9)));
    }
    ASSERT_TRUE(keys::store_device_keys(c, keys::generate_device_identity()));
    if (!relay_url.empty()) {
      ASSERT_TRUE(config::set_relay_url(c, relay_url));
    }
    if (!uid.empty()) {
      ASSERT_TRUE(config::set_enrollment(c, uid, Uuid::random_v4().to_string(), 1));
    }
  });
}

// ---- End to end against the relay ----

TEST(PairingEndToEnd, JoiningDeviceGetsTheKeysAndEpochAndSyncs) {
  LogFile log;
  relay::testing::RelayProcess relay;
  const fs::path root = temp_dir("pair-e2e");
  auto a = sync_e2e::must(sync_e2e::open_device(root / "a", relay.url(), 31, true, "a"));
  auto gone = sync_e2e::must(sync_e2e::open_device(root / "gone", relay.url(), 31, false, "gone"));
  // The account moves to epoch 1 first, so the hand-over must carry the epoch secret.
  const std::string gone_id = gone.device.device_id.to_string();
  // Order matters: the device is revoked at the relay first, then the rotation for its id moves
  // the account from epoch 0 to 1. The secret compared at the end is the one for epoch 1.
  ASSERT_TRUE(wire::devices::revoke_device(relay.url(), a.device, a.user_id, gone_id));
  wire::epochs::RelayEpochs epochs(relay.url(), a.user_id, a.device);
  auto epoch = rotation::rotate_after_revoke(*a.db, a.device, epochs, gone_id);
  ASSERT_TRUE(epoch) << epoch.error().message;
  ASSERT_EQ(*epoch, 1);

  // Shares a's open handle, so commands invoked on A act as the enrolled device, while a still
  // supplies the keys for direct calls to the relay.
  Device A(root / "a", a.db);
  ASSERT_TRUE(trails::set_setting(*A.db, *A.engine, *A.slot, "canvas_tone", "dusk"));
  EXPECT_EQ(A.invoke("sync_flush_now", json::object()), "null");
  // The "null" above proves nothing by itself, because sync_flush_now answers null even when the
  // upload fails. That no op is left in local_only shows the setting really went out before B
  // joins.
  EXPECT_EQ(A.count("SELECT COUNT(*) FROM op_log WHERE state = 'local_only'"), 0);

  Device B(root / "b");
  const json start = parse(A.invoke("pair_existing_start", {{"ttlSeconds", 300}}));
  const std::string token = start["pair_token"];
  const std::string code = start["qr_payload"];
  const json code_obj = json::parse(code);
  // nlohmann::json sorts keys; the text itself shows the order written.
  EXPECT_LT(code.find("\"relay\""), code.find("\"uid\""));
  EXPECT_LT(code.find("\"tok\""), code.find("\"sec\""));
  EXPECT_EQ(code_obj["tok"], token);
  const std::string sec = code_obj["sec"];
  EXPECT_TRUE(pairing::decode_pair_secret(sec));

  // The spaces and the newline around the code must be tolerated, as text that was pasted may
  // carry them.
  const json joined = parse(B.invoke("pair_new_join", {{"qrPayload", "  " + code + "\n"}}));
  EXPECT_EQ(joined["user_id"], a.user_id);
  EXPECT_EQ(joined["relay_url"], relay.url());
  const json shown = parse(A.invoke("pair_existing_fetch_sas", {{"pairToken", token}}));
  const std::string sas = shown["sas"];
  ASSERT_EQ(sas.size(), 6u);
  EXPECT_EQ(sas.find_first_not_of("0123456789"), std::string::npos);
  // Each side works out the digits for itself from the pair token and the ephemeral public key.
  // Equal digits tell the person comparing both screens that the key the enrolled device fetched
  // is the one the joining device made.
  EXPECT_EQ(joined["sas"], sas);
  const std::string pub = shown["ephemeral_pub_b64"];

  // Needs its own thread, because invoke blocks while pair_new_complete polls for the bundle, and
  // the bundle is deposited only by the confirm below. Twenty attempts leave 19 waits between
  // them, 28.5 s at kWaitMs, for that confirm to arrive.
  auto completing = std::async(std::launch::async, [&] {
    return B.invoke("pair_new_complete", {{"qrPayload", code}, {"deviceLabel", "ignored"}, {"pollAttempts", 20}});
  });
  EXPECT_EQ(A.invoke("pair_existing_confirm",
                     {{"pairToken", token}, {"ephemeralPubB64", pub}, {"newDeviceLabel", "tablet"}}),
            "null");
  const json enrolled = parse(completing.get());
  EXPECT_EQ(enrolled["user_id"], a.user_id);
  const std::string new_id = enrolled.value("device_id", "");

  // B: enrolled and enabled under the account, with A's epoch secret, and its worker running.
  B.with_conn([&](const db::Connection& c) {
    auto cfg = config::load(c);
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->is_active());
    EXPECT_EQ(cfg->user_id, a.user_id);
    EXPECT_EQ(cfg->device_id, new_id);
    EXPECT_EQ(cfg->relay_url, relay.url());
    auto user = keys::load_user_keys(c);
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->user_sign.public_key(), a.user.user_sign.public_key());
    auto device = keys::load_device_keys(c);
    ASSERT_TRUE(device && *device);
    EXPECT_EQ((*device)->device_id.to_string(), new_id);
    auto mine = config::load_epoch_secret(c, 1);
    // Takes A's database lock while B's is held. That works because the two devices have separate
    // handles.
    auto theirs = A.with_conn([](const db::Connection& ac) { return config::load_epoch_secret(ac, 1); });
    ASSERT_TRUE(mine && *mine && theirs && *theirs);
    EXPECT_TRUE(**mine == **theirs);
  });
  EXPECT_TRUE(B.has_worker());
  // The relay lists the new device under the label the enrolled device gave it.
  auto listed = wire::devices::list_devices(relay.url(), a.device, a.user_id);
  ASSERT_TRUE(listed);
  bool found = false;
  // B sent "ignored" as its own deviceLabel, so finding "tablet" shows that the label given at
  // confirm is the one that counts.
  for (const auto& d : *listed) found = found || (d.id == new_id && d.label == "tablet");
  EXPECT_TRUE(found);

  // B's worker pulls and opens A's setting, sealed under epoch 1.
  std::string tone;
  // B's worker runs on its own, so the test looks every 100 ms for up to 30 s and stops as soon as
  // the value is there. The lock is taken anew for each look, leaving the worker free to write in
  // between. A missing row reads as an empty string and the loop goes on.
  for (int i = 0; i < 300 && tone != "dusk"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tone = B.with_conn([](const db::Connection& c) {
      auto v = c.query_row("SELECT value FROM settings WHERE key = 'canvas_tone'", {},
                           [](const db::Row& r) { return r.text(0); });
      return v ? *v : std::string();
    });
  }
  EXPECT_EQ(tone, "dusk");

  // The session is spent on B; neither log holds the token, the pair secret or the key.
  EXPECT_EQ(B.invoke("pair_new_complete", {{"qrPayload", code}, {"deviceLabel", "x"}}),
            "ERR no pairing session for this token (did join run?)");
  const std::string logged = log.text();
  // This line must be found first: it shows that the log was captured, so the absence checks below
  // are not passing on an empty text.
  EXPECT_NE(logged.find("pair show: finalized"), std::string::npos);
  for (const std::string& secret : {token, sec, pub}) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  // A and B still have their databases open here, and some platforms refuse to delete open files.
  // The error_code form turns that into a leftover directory, not an exception.
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(PairingEndToEnd, KeyUploadedWithoutThePairSecretIsRefusedAndNothingIsSealed) {
  LogFile log;
  relay::testing::RelayProcess relay;
  const fs::path root = temp_dir("pair-refuse");
  auto a = sync_e2e::must(sync_e2e::open_device(root / "a", relay.url(), 41, true, "a"));
  Device A(root / "a", a.db);
  struct Case {
    const char* name;
    bool with_proof;
  } cases[] = {{"no proof", false}, {"proof under another secret", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own session, so the token is new and nothing verified or uploaded in the
    // first case can affect the second.
    const json start = parse(A.invoke("pair_existing_start", {{"ttlSeconds", 300}}));
    const std::string token = start["pair_token"];
    Key32 eph;
    primitives::random_bytes(eph.span());
    const auto pub = primitives::x25519_public(eph.span());
    const std::string pub_b64 = encoding::base64_encode(pub);
    // The proof is well formed and covers the right token and the right key, but it is made under
    // a freshly generated secret instead of the one in the code. Only checking it against the
    // session's own secret can tell the difference.
    const auto forged = pairing::compute_pair_proof(pairing::generate_pair_secret(), *Uuid::parse(token), pub);
    std::optional<std::string> mac;
    if (c.with_proof) mac = encoding::base64_encode(forged);
    // Uploads through the wire call directly, because pair_new_join would add a valid proof.
    ASSERT_TRUE(wire::pair_upload_ephemeral(relay.url(), a.user_id, token, pub_b64, mac));

    const std::string shown = A.invoke("pair_existing_fetch_sas", {{"pairToken", token}, {"attempts", 3}});
    EXPECT_TRUE(shown.starts_with("ERR ephemeral key refused")) << shown;
    // Confirm is called although the fetch was refused, as a page could do. It has to refuse by
    // itself a key that was not verified, and not rely on the fetch having come first.
    const std::string sealed = A.invoke(
        "pair_existing_confirm", {{"pairToken", token}, {"ephemeralPubB64", pub_b64}, {"newDeviceLabel", "x"}});
    EXPECT_TRUE(sealed.starts_with("ERR ephemeral key refused")) << sealed;
    // Asks the relay itself: the 404 shows that no bundle was deposited, which the refusal text
    // alone would not prove.
    auto deposited = wire::pair_fetch_wrapped(relay.url(), a.user_id, token);
    ASSERT_FALSE(deposited);
    EXPECT_NE(wire::display_wire_error(deposited.error()).find("404"), std::string::npos);
    EXPECT_EQ(log.text().find(token), std::string::npos);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// ---- The joining device's checks, against a scripted relay ----

struct Bundle {
  std::string wrapped_b64;
  std::string user_id;
  std::string device_id;
};

Bundle sealed_bundle(const Key32& eph_secret, const Uuid& uid) {
  // The keys come from a fixed phrase, but user_id is replaced by the caller's uid, so the bundle
  // names whichever account the test chooses. It is sealed to the public half of eph_secret: a
  // device whose session holds that secret can open it, and then only the id checks can fail.
  keys::UserKeys user = keys::derive_user_keys(sync_e2e::test_mnemonic(3));
  user.user_id = uid;
  const keys::DeviceKeys fresh = keys::generate_device_identity();
  auto b = pairing::KeyBundle::from_user_keys(user);
  EXPECT_TRUE(b);
  auto bundle = std::move(*b).with_device(fresh.device_sign.seed().span(), fresh.device_id);
  auto sealed = pairing::seal_key_bundle(bundle, primitives::x25519_public(eph_secret.span()));
  EXPECT_TRUE(sealed);
  return {encoding::base64_encode(*sealed), uid.to_string(), fresh.device_id.to_string()};
}

std::string code_for(const std::string& relay, const std::string& uid, const std::string& tok) {
  // The pair secret is a new one each time and goes in as the fourth field. Leaving that field out
  // yields the code that join rejects with "pairing code carries no pair secret".
  return wire::write_qr_payload({relay, uid, tok, encoding::base64_encode(pairing::generate_pair_secret().span())});
}

TEST(PairingJoin, MismatchedIdsAndRelaysFailBeforeAnythingIsStored) {
  const Uuid uid = Uuid::random_v4();
  const std::string other = Uuid::random_v4().to_string();
  Key32 eph;
  primitives::random_bytes(eph.span());
  const Bundle bundle = sealed_bundle(eph, uid);
  // The first case puts another account in the code, so the bundle fails against the code itself.
  // The other two use the bundle's own account there, which lets them pass that check and reach
  // the comparison with the status answer. Each therefore pins down one check by its exact text.
  struct Case {
    const char* name;
    std::string code_uid;
    json status;
    std::string error;
  } cases[] = {
      {"bundle for another account", other, {{"status", "ready"}},
       "key bundle is for another account than the pairing code"},
      {"status names another account", bundle.user_id,
       {{"status", "ready"}, {"device_id", bundle.device_id}, {"user_id", other}},
       "pairing status names another account than the key bundle"},
      {"status names another device", bundle.user_id,
       {{"status", "ready"}, {"device_id", other}, {"user_id", bundle.user_id}},
       "pairing status names another device than the key bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wrapped = http(200, json{{"wrapped", bundle.wrapped_b64}}.dump());
    const std::string status = http(200, c.status.dump());
    // One server plays both endpoints: a request with /pair/status in its head gets the status,
    // and any other gets the wrapped bundle. The handler captures both strings by reference, so
    // they are declared before the server and outlive it.
    FaultServer server([&](const SeenRequest& r) {
      return std::vector<Step>{{r.head.find("/pair/status") != std::string::npos ? status : wrapped}};
    });
    const fs::path dir = temp_dir("pair-mismatch");
    Device B(dir);
    const std::string tok = Uuid::random_v4().to_string();
    // Stands in for pair_new_join by storing the ephemeral secret the bundle was sealed to.
    // Without it, complete would stop at "no pairing session" and never reach the id checks.
    ASSERT_TRUE(B.sessions->put(tok, eph));
    const std::string code = code_for(server.url(), c.code_uid, tok);
    Waits waits;
    auto r = pair_new_complete(code, 3, *B.sessions, B.db, B.engine, *B.slot, waits.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(B.count("SELECT COUNT(*) FROM sync_keys"), 0);
    // Counts filled-in columns, not rows, so an empty sync_state row does not matter. A failed
    // pairing must leave neither keys nor a half-made enrolment nor a worker behind.
    EXPECT_EQ(B.count("SELECT COUNT(*) FROM sync_state WHERE relay_url IS NOT NULL OR user_id IS NOT NULL"), 0);
    EXPECT_FALSE(B.has_worker());
  }

  // A code whose relay is neither https nor this machine is refused by join and complete alike,
  // before any request and before the session is touched.
  for (const std::string relay : {"http://127.0.0.2:9", "http://localhost@evil.example"}) {
    SCOPED_TRACE(relay);
    const fs::path dir = temp_dir("pair-relay");
    Device B(dir);
    const std::string tok = Uuid::random_v4().to_string();
    const std::string code = code_for(relay, uid.to_string(), tok);
    const std::string refusal = "ERR " + config::validate_relay_url(relay).error().message;
    EXPECT_EQ(B.invoke("pair_new_join", {{"qrPayload", code}}), refusal);
    ASSERT_TRUE(B.sessions->put(tok, eph));
    EXPECT_EQ(B.invoke("pair_new_complete", {{"qrPayload", code}, {"deviceLabel", "x"}}), refusal);
    // The outer value says that the lock was usable, the inner one that the secret was still
    // there. A refused address leaves the session in place, unlike a failed poll, which spends it.
    auto kept = B.sessions->take(tok);
    EXPECT_TRUE(kept && *kept);
    EXPECT_EQ(B.count("SELECT COUNT(*) FROM sync_keys"), 0);
  }
}

// ---- The polls ----

const std::string kNotReady = relay_error(404, "pair_not_ready");

// N attempts make N requests and N - 1 waits, since nothing is waited for after the last: 40 give
// 39. In the rate-limited case, the 429 is followed by 3000 ms, the first 404 by 1500 ms, and the
// second 404 ends it. A 404 is retried only with the code pair_not_ready; pair_token_unknown stops
// at once.
TEST(PairingPolls, BundleWaitCountsWaitsAndStops) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> attempts;
    std::vector<std::string> answers;
    std::string error;  // whole text, or its start when it ends in "..."
    std::size_t requests;
    std::vector<std::uint32_t> waits;
  } cases[] = {
      {"no attempts", 0, {kNotReady}, "wrapped bundle never deposited: ", 0, {}},
      {"default 40, never deposited", std::nullopt, {kNotReady},
       "wrapped bundle never deposited: relay returned 404 pair_not_ready...", 40, repeat(kWaitMs, 39)},
      {"rate limited slows down", 3, {relay_error(429, "rate_limited"), kNotReady},
       "wrapped bundle never deposited: relay returned 404...", 3, {kRateLimitedWaitMs, kWaitMs}},
      {"expired stops", 5, {relay_error(410, "expired")}, "relay returned 410 expired...", 1, {}},
      {"unknown token stops", 5, {relay_error(404, "pair_token_unknown")}, "relay returned 404 pair_token_unknown...",
       1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(c.answers);
    Device B(temp_dir("pair-poll"));
    const std::string tok = Uuid::random_v4().to_string();
    // The bytes of this key do not matter: no case here delivers a bundle, so nothing is ever
    // opened with it. The entry only has to exist for complete to start polling.
    Key32 eph;
    ASSERT_TRUE(B.sessions->put(tok, eph));
    Waits waits;
    auto r = pair_new_complete(code_for(script.server.url(), Uuid::random_v4().to_string(), tok), c.attempts,
                               *B.sessions, B.db, B.engine, *B.slot, waits.fn());
    ASSERT_FALSE(r);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.error().message.starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
    // The error text reaches the page, so it must not carry the pair token even though the request
    // was made with it.
    EXPECT_EQ(r.error().message.find(tok), std::string::npos);
    EXPECT_EQ(script.requests(), c.requests);
    EXPECT_EQ(waits.seen, c.waits);
    auto gone = B.sessions->take(tok);
    EXPECT_TRUE(gone && !*gone) << "the session is spent whatever the outcome";
  }
}

// Here "pending" is a successful 200 answer that still means wait, so a poll that runs out reports
// "still pending", not a relay error. In the second case pending is followed by 1500 ms, the 429
// by 3000 ms, and ready ends it: three requests, two waits. A status word it does not know stops
// the poll at once.
TEST(PairingPolls, StatusWaitCountsWaitsAndStops) {
  const std::string pending = http(200, R"({"status":"pending"})");
  const std::string ready = http(200, R"({"status":"ready","device_id":null,"user_id":null})");
  struct Case {
    const char* name;
    std::uint32_t attempts;
    std::vector<std::string> answers;
    std::string error;  // empty: ready
    std::size_t requests;
    std::vector<std::uint32_t> waits;
  } cases[] = {
      {"default 120, never ready", kStatusAttempts, {pending}, "pair_status never ready: still pending", 120,
       repeat(kWaitMs, 119)},
      {"pending, rate limited, ready", 5, {pending, relay_error(429, "rate_limited"), ready}, "", 3,
       {kWaitMs, kRateLimitedWaitMs}},
      {"expired stops", 5, {pending, relay_error(410, "expired")}, "relay returned 410 expired: scripted", 2, {kWaitMs}},
      {"unknown word", 5, {pending, http(200, R"({"status":"limbo"})")}, "unexpected pair status: limbo", 2, {kWaitMs}},
      {"no attempts", 0, {ready}, "pair_status never ready: ", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(c.answers);
    Waits waits;
    auto r = poll_pair_status(script.server.url(), Uuid::random_v4().to_string(), Uuid::random_v4().to_string(),
                              c.attempts, waits.fn());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, "ready");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(script.requests(), c.requests);
    EXPECT_EQ(waits.seen, c.waits);
  }
}

TEST(PairingPolls, EphemeralWaitCountsWaitsAndChecksTheKey) {
  const std::string uid = Uuid::random_v4().to_string();
  const std::string tok = Uuid::random_v4().to_string();
  const Key32 pair_secret = pairing::generate_pair_secret();
  // Does what pair_existing_start would have done for this token. The store is process-wide, so
  // the new Device of each case finds the same secret, and an expiry 600000 ms ahead, ten minutes,
  // keeps the entry from being dropped during the test.
  PairSecrets::instance().put(tok, pair_secret, keys::now_ms() + 600000);
  Key32 eph;
  primitives::random_bytes(eph.span());
  const auto pub = primitives::x25519_public(eph.span());
  const std::string pub_b64 = encoding::base64_encode(pub);
  const std::string proof =
      encoding::base64_encode(pairing::compute_pair_proof(pair_secret, *Uuid::parse(tok), pub));
  const std::string good = http(200, json{{"ephemeral_pub", pub_b64}, {"mac", proof}}.dump());
  // The key is one byte short and the proof beside it belongs to another key. The expected text
  // names the length, so the length has to be checked before the proof.
  const std::string short_key =
      http(200, json{{"ephemeral_pub", encoding::base64_encode(std::vector<std::uint8_t>(31, 7))}, {"mac", proof}}.dump());
  struct Case {
    const char* name;
    std::optional<std::uint32_t> attempts;
    std::vector<std::string> answers;
    std::string error;  // empty: the code; "..." ends a prefix
    std::size_t requests;
    std::vector<std::uint32_t> waits;
  } cases[] = {
      {"no attempts", 0, {good}, "pair_ephemeral timed out: ", 0, {}},
      {"default 40, never joined", std::nullopt, {kNotReady}, "pair_ephemeral timed out: relay returned 404...", 40,
       repeat(kWaitMs, 39)},
      {"rate limited, then joined", 5, {relay_error(429, "rate_limited"), good}, "", 2, {kRateLimitedWaitMs}},
      {"other failure stops", 5, {relay_error(500, "internal")}, "relay returned 500 internal: scripted", 1, {}},
      {"31-byte key", 5, {short_key}, "ephemeral_pub is 31 bytes, expected 32", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(c.answers);
    Device A(temp_dir("pair-eph"));
    // Passes with_user as false: the fetch needs the device's keys and its enrolment, but no
    // account keys.
    enrol_locally(A, script.server.url(), uid, false);
    Waits waits;
    auto r = pair_existing_fetch_sas(*A.db, tok, c.attempts, waits.fn());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // Recomputed here from the token and the public key, so the digits are checked against the
      // inputs and not merely for their shape.
      EXPECT_EQ(r->sas, pairing::compute_pair_sas(*Uuid::parse(tok), pub));
      EXPECT_EQ(r->ephemeral_pub_b64, pub_b64);
    } else if (c.error.ends_with("...")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(script.requests(), c.requests);
    EXPECT_EQ(waits.seen, c.waits);
  }
}

// ---- Arguments and the enrolment checks ----

TEST(PairingRows, ArgumentsAndEnrolmentChecks) {
  Device D(temp_dir("pair-args"));
  const std::string tok = Uuid::random_v4().to_string();
  // Builds the rejection text that all argument errors share, so the cases below state just the
  // key and the cause.
  const auto rejects = [](const std::string& cmd, const std::string& key, const std::string& cause) {
    return "ERR invalid args `" + key + "` for command `" + cmd + "`: " + cause;
  };
  // The argument cases come first and fail on a device without keys, so arguments are checked
  // before any device state. 4294967296 is 2^32, one more than a u32 holds, and is reported as a
  // bad value, while 1.5 is a bad type. No case gets as far as a request: the last one stops at
  // the missing session.
  struct Case {
    std::string cmd;
    json args;
    std::string answer;
  } cases[] = {
      {"pair_existing_start", json::object(), rejects("pair_existing_start", "ttlSeconds",
                                                      "command pair_existing_start missing required key ttlSeconds")},
      {"pair_existing_start", {{"ttlSeconds", -1}},
       rejects("pair_existing_start", "ttlSeconds", "invalid value: integer `-1`, expected u32")},
      {"pair_existing_start", {{"ttlSeconds", 1.5}},
       rejects("pair_existing_start", "ttlSeconds", "invalid type: floating point `1.5`, expected u32")},
      {"pair_existing_start", {{"ttlSeconds", 4294967296LL}},
       rejects("pair_existing_start", "ttlSeconds", "invalid value: integer `4294967296`, expected u32")},
      {"pair_existing_fetch_sas", {{"pairToken", tok}, {"attempts", 2.5}},
       rejects("pair_existing_fetch_sas", "attempts", "invalid type: floating point `2.5`, expected u32")},
      {"pair_existing_confirm", {{"pairToken", tok}, {"ephemeralPubB64", "x"}},
       rejects("pair_existing_confirm", "newDeviceLabel",
               "command pair_existing_confirm missing required key newDeviceLabel")},
      {"pair_new_join", {{"qrPayload", 5}},
       rejects("pair_new_join", "qrPayload", "invalid type: integer `5`, expected a string")},
      {"pair_new_complete", {{"qrPayload", "{}"}, {"deviceLabel", "x"}, {"pollAttempts", -5}},
       rejects("pair_new_complete", "pollAttempts", "invalid value: integer `-5`, expected u32")},
      {"pair_existing_start", {{"ttlSeconds", 300}}, "ERR device not configured"},
      {"pair_new_join", {{"qrPayload", "not json"}}, "ERR qr payload not JSON: ..."},
      {"pair_new_join", {{"qrPayload", code_for("https://relay.example", "not-a-uuid", tok)}},
       "ERR user_id not a uuid: ..."},
      {"pair_new_join",
       {{"qrPayload", wire::write_qr_payload({"https://relay.example", Uuid::random_v4().to_string(), tok})}},
       "ERR pairing code carries no pair secret"},
      {"pair_new_complete", {{"qrPayload", code_for("https://relay.example", tok, tok)}, {"deviceLabel", "x"}},
       "ERR no pairing session for this token (did join run?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    const std::string got = D.invoke(c.cmd, c.args);
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.answer.substr(0, c.answer.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }

  // Keys but no relay, then a relay but no user id: the same texts from all three commands.
  enrol_locally(D, "", "");
  // The token belongs to no session and "x" is no valid key, yet the answers speak only of the
  // enrolment. So the relay address is checked first, then the user id, and both before the
  // pairing arguments are looked at.
  const json calls[][2] = {{"pair_existing_start", {{"ttlSeconds", 300}}},
                           {"pair_existing_fetch_sas", {{"pairToken", tok}, {"attempts", 1}}},
                           {"pair_existing_confirm", {{"pairToken", tok}, {"ephemeralPubB64", "x"}, {"newDeviceLabel", "x"}}}};
  for (const auto& call : calls) EXPECT_EQ(D.invoke(call[0], call[1]), "ERR relay url not set") << call[0];
  D.with_conn([](const db::Connection& c) { ASSERT_TRUE(config::set_relay_url(c, "https://relay.example")); });
  for (const auto& call : calls) EXPECT_EQ(D.invoke(call[0], call[1]), "ERR device not enrolled") << call[0];
}

// ---- Maintenance rows ----

TEST(MaintenanceRows, ErrorHistoryLimits) {
  Device D(temp_dir("maint-history"));
  D.with_conn([](const db::Connection& c) {
    // The loop index is also the timestamp, so the newest entry is the one at 55 and newest-first
    // order can be read from at_ms.
    for (int i = 1; i <= 55; ++i) ASSERT_TRUE(config::mark_sync_error_at(c, "relay returned 500 e" + std::to_string(i), i));
  });
  // A missing or null limit means 20, and other values are clamped to 1 through 50: -5 and 0 give
  // 1, 500 gives 50. With 55 errors recorded, the 50 comes from the cap and not from running out
  // of entries.
  struct Case {
    json args;
    std::size_t rows;
  } cases[] = {{json::object(), 20}, {{{"limit", nullptr}}, 20}, {{{"limit", 0}}, 1}, {{{"limit", -5}}, 1},
               {{{"limit", 7}}, 7}, {{{"limit", 500}}, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json rows = parse(D.invoke("sync_error_history", c.args));
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows[0]["at_ms"], 55);
    EXPECT_EQ(rows[0]["message"], "relay returned 500 e55");
    EXPECT_EQ(rows[0].begin().key(), "at_ms");
    if (c.rows > 1) {
      EXPECT_EQ(rows[1]["at_ms"], 54);
    }
  }
  EXPECT_EQ(D.invoke("sync_error_history", {{"limit", 2.5}}),
            "ERR invalid args `limit` for command `sync_error_history`: invalid type: floating point `2.5`, expected i64");
}

TEST(MaintenanceRows, ForceReuploadAndReplay) {
  Device D(temp_dir("maint-reupload"));
  D.with_conn([](const db::Connection& c) {
    // Each row is op id, state and user_seq, one for each state the command must treat in its own
    // way. An empty third field becomes NULL through NULLIF in the insert.
    const char* rows[][3] = {{"c", "committed", "12"}, {"p", "pending_upload", ""}, {"l", "local_only", ""},
                             {"r", "received", "5"}};
    for (const auto& r : rows) {
      ASSERT_TRUE(c.execute("INSERT INTO op_log (op_id, op_kind, payload_blob, ciphertext, hlc_ts, state, user_seq, "
                            "applied_at, created_at) VALUES (?, 'setting_set', x'00', x'01', 1, ?, "
                            "NULLIF(?, ''), 1, 1)",
                            {std::string(r[0]), std::string(r[1]), std::string(r[2])}));
    }
    ASSERT_TRUE(config::load(c));
    // An UPDATE that matches no row still succeeds, so the sync_state row has to exist by now for
    // the 40 to be stored and the later reset to mean anything.
    ASSERT_TRUE(c.execute("UPDATE sync_state SET last_seen_user_seq = 40"));
    ASSERT_TRUE(c.execute("INSERT INTO op_log_meta (key, value) VALUES ('backfill_complete', '1'), "
                          "('upload_parked:l', 'no key for epoch 3')"));
  });
  EXPECT_EQ(D.invoke("sync_force_reupload", json::object()), "null");
  const auto row = [&](const std::string& id) {
    return D.with_conn([&](const db::Connection& c) {
      // Packs the three columns into one string. hex(NULL) is empty, so "null:" means the
      // ciphertext was cleared and "blob:01" that it was kept; "-" stands for a missing user_seq.
      return *c.query_row("SELECT state || '/' || IFNULL(user_seq, '-') || '/' || typeof(ciphertext) || ':' || hex(ciphertext) "
                          "FROM op_log WHERE op_id = ?",
                          {id}, [](const db::Row& r) { return r.text(0); });
    });
  };
  // Committed and pending ops return to local_only without sequence or ciphertext, so they can be
  // sealed and sent again. The op that was already local_only and the received one stay as they
  // were.
  EXPECT_EQ(row("c"), "local_only/-/null:");
  EXPECT_EQ(row("p"), "local_only/-/null:");
  EXPECT_EQ(row("l"), "local_only/-/blob:01");
  EXPECT_EQ(row("r"), "received/5/blob:01");
  // Falls from 40 to 0, and the op_log_meta notes go too, including the one that parked an upload.
  // Either one left behind would carry old progress into the new start.
  EXPECT_EQ(D.count("SELECT last_seen_user_seq FROM sync_state WHERE id = 1"), 0);
  EXPECT_EQ(D.count("SELECT COUNT(*) FROM op_log_meta"), 0);
  EXPECT_EQ(D.invoke("sync_replay_failed", json::object()), "0");
}

TEST(MaintenanceRows, FlushNeverFailsAndSendsNothingWhenOff) {
  LogFile log;
  // The one scripted answer repeats, so each request the flush makes gets a 500, however many
  // there are.
  Script script({relay_error(500, "internal")});
  Device D(temp_dir("maint-flush"));
  enrol_locally(D, script.server.url(), Uuid::random_v4().to_string());
  D.with_conn([](const db::Connection& c) {
    ASSERT_TRUE(c.execute("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
                          "VALUES ('0190a0b0-0000-7000-8000-000000000001', 'setting_set', x'00', 1, 'local_only', 1, "
                          "1)"));
  });
  // Sync switched off: nothing is sent.
  EXPECT_EQ(D.invoke("sync_flush_now", json::object()), "null");
  EXPECT_EQ(script.requests(), 0u);
  // On, and the relay fails: still null, the failure only in the log.
  D.with_conn([](const db::Connection& c) { ASSERT_TRUE(c.execute("UPDATE sync_state SET enabled = 1")); });
  EXPECT_EQ(D.invoke("sync_flush_now", json::object()), "null");
  // At least one, because the number of requests in a failing upload pass is not part of what this
  // test fixes.
  EXPECT_GE(script.requests(), 1u);
  EXPECT_NE(log.text().find("sync_flush_now: upload pass failed: "), std::string::npos);
  // A failed flush is not entered in the error history, so the log line above is where this
  // failure can be seen.
  EXPECT_EQ(D.count("SELECT COUNT(*) FROM sync_error_history"), 0);
}

}  // namespace
}  // namespace velbrin::sync::pairing_commands
