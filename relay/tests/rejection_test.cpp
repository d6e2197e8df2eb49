// Every check of a signed request, against the real relay: each refused request gets its status
// and code and changes nothing.
#include <future>

#include <gtest/gtest.h>

#include "relay/tests/fixtures.h"
#include "relay/tests/relay_process.h"
#include "relay/tests/stores.h"
#include "sync/signing.h"
#include "sync/wire/attachment_object.h"
#include "sync/wire/devices.h"
#include "sync/wire/frame.h"
#include "sync/wire/http.h"
#include "sync/wire/live.h"

namespace velbrin::relay::testing {
namespace {

using namespace std::chrono_literals;

// Sends good and bad requests to a running relay and checks the status, the error code and what is
// left behind. send_crafted() can sign one request and send another, which the client's own calls
// would not do; those calls set up the accounts and look at the state afterwards. Each test starts
// its own relay process and makes its own accounts in it, so budgets, nonces and entries do not
// pass from one test to the next. The fixture classes add nothing to RelayStores and just name the
// groups that are instantiated at the end.
class RelayRejections : public RelayStores {};
class RelayContractLive : public RelayStores {};
class RelayObjects : public RelayStores {};

// What came back for one request; status 0 stands for no response at all and so matches none of
// the expected codes.
struct Sent {
  int status = 0;
  std::string body;
};

// Signs (method, signed_path, signed_body) and sends (method, sent_path, sent_body).
Sent send_crafted(const std::string& relay, const keys::DeviceKeys& signer, const std::string& method,
                  const std::string& signed_path, const std::string& signed_body, const std::string& sent_path,
                  const std::string& sent_body, std::string timestamp = "", std::string nonce = "",
                  std::optional<std::string> device_id = std::nullopt) {
  // An empty timestamp or nonce means a fresh, valid one, so a case spells out just the part it
  // wants to be wrong.
  if (timestamp.empty()) timestamp = sync::signing::timestamp_now();
  if (nonce.empty()) nonce = sync::signing::new_nonce();
  auto h = sync::signing::sign_canonical(
      signer, method, signed_path, timestamp, nonce,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(signed_body.data()), signed_body.size()));
  wire::HeaderList headers;
  if (!sent_body.empty() || method != "GET") headers.emplace_back("Content-Type", "application/json");
  // Replaced after signing, in the header alone: the request then names one device while carrying
  // the signature of another.
  headers.emplace_back("X-Device-Id", device_id.value_or(h.device_id));
  headers.emplace_back("X-Timestamp", h.timestamp);
  headers.emplace_back("X-Nonce", h.nonce);
  headers.emplace_back("X-Sig", h.signature);
  auto client = wire::relay_client(15, std::nullopt);
  EXPECT_TRUE(client);
  std::optional<std::string> body;
  // A GET goes out without a body, even when sent_body is given.
  if (method != "GET") body = sent_body;
  auto res = std::move(*client).send(method, relay + sent_path, headers, body);
  EXPECT_TRUE(res) << (res ? "" : res.error().message);
  if (!res) return {};
  // Reads at most 1 MiB (1 << 20 bytes). A body that cannot be read becomes empty, and the search
  // for an error code in it then fails.
  auto text = wire::read_body_text(*res, 1 << 20);
  return {res->status(), text ? *text : ""};
}

TEST_P(RelayRejections, EachFailedCheckIsRefusedAndChangesNothing) {
  RelayProcess relay(with_store());
  Account a = new_account(relay.url(), 20);
  // The revoked device keeps working keys, so its requests are correctly signed and its revocation
  // is the one thing wrong with them.
  auto revoked = recover_device(relay.url(), a, "to revoke");
  ASSERT_TRUE(wire::devices::revoke_device(relay.url(), a.device, a.uid, revoked.device_id.to_string()));
  Account other = new_account(relay.url(), 21);

  const std::string ops = "/v1/users/" + a.uid + "/ops";
  auto blob = random_blob(50);
  std::string body = wire::write_upload_body({upload_for(blob)});
  std::string tampered = wire::write_upload_body({upload_for(random_blob(50))});
  // A well-formed identity that is never enrolled: its signature fits its key, but the relay does
  // not know the device.
  auto stranger = keys::generate_device_identity();
  // Device a's id with another signing key: the relay finds the device, and the signature does not
  // match it.
  keys::DeviceKeys wrong_key{keys::generate_device_identity().device_sign, a.device.device_kex, a.device.device_id};
  // Both times lie equally far from now, one behind and one ahead, and both must be answered with
  // stale_timestamp.
  auto old_ts = std::to_string(std::stoll(sync::signing::timestamp_now()) - 400'000);
  auto future_ts = std::to_string(std::stoll(sync::signing::timestamp_now()) + 400'000);
  std::string reused_nonce = sync::signing::new_nonce();
  // The first use of reused_nonce is a valid read, so the replay below is the only refusal.
  ASSERT_EQ(send_crafted(relay.url(), a.device, "GET", ops + "?since=0", "", ops + "?since=0", "", "", reused_nonce).status, 200);

  // Every request is sent while this array is being built, from top to bottom, before the first
  // check below. Most carry the same valid upload, so if one were wrongly accepted the state
  // checks after the loop could show it. Each case breaks one thing and keeps the rest valid; the
  // oversize body, 5 << 20 = 5,242,880 spaces, is correctly signed so that its size is what gets
  // refused.
  struct Case {
    const char* name;
    Sent sent;
    int status;
    const char* code;
  } cases[] = {
      {"stale timestamp", send_crafted(relay.url(), a.device, "POST", ops, body, ops, body, old_ts), 401, "stale_timestamp"},
      {"future timestamp", send_crafted(relay.url(), a.device, "POST", ops, body, ops, body, future_ts), 401, "stale_timestamp"},
      {"replayed nonce", send_crafted(relay.url(), a.device, "POST", ops, body, ops, body, "", reused_nonce), 401, "replayed_nonce"},
      {"malformed nonce", send_crafted(relay.url(), a.device, "POST", ops, body, ops, body, "", "XYZ"), 401, "bad_signature"},
      {"tampered path", send_crafted(relay.url(), a.device, "POST", "/v1/users/" + other.uid + "/ops", body, ops, body), 401, "bad_signature"},
      {"tampered query", send_crafted(relay.url(), a.device, "GET", ops + "?since=0", "", ops + "?since=5", ""), 401, "bad_signature"},
      {"tampered body", send_crafted(relay.url(), a.device, "POST", ops, body, ops, tampered), 401, "bad_signature"},
      {"wrong key", send_crafted(relay.url(), wrong_key, "POST", ops, body, ops, body), 401, "bad_signature"},
      {"revoked device", send_crafted(relay.url(), revoked, "POST", ops, body, ops, body), 403, "device_revoked"},
      {"unknown device", send_crafted(relay.url(), stranger, "POST", ops, body, ops, body), 401, "unknown_device"},
      {"other account", send_crafted(relay.url(), other.device, "POST", ops, body, ops, body), 403, "forbidden"},
      {"unknown user", send_crafted(relay.url(), a.device, "POST", "/v1/users/" + stranger.device_id.to_string() + "/ops",
                                    body, "/v1/users/" + stranger.device_id.to_string() + "/ops", body),
       403, "forbidden"},
      {"oversize body", send_crafted(relay.url(), a.device, "POST", ops, std::string(5 << 20, ' '), ops,
                                     std::string(5 << 20, ' ')),
       413, "too_large"},
  };
  // EXPECT rather than ASSERT, so one wrong answer does not hide the cases after it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.sent.status, c.status) << c.name << ": " << c.sent.body;
    // Looks for the literal text "code":"..." with no space after the colon, so the relay's JSON
    // has to stay compact for this to match.
    EXPECT_NE(c.sent.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << c.name << ": " << c.sent.body;
  }

  // Nothing was offered: the entry is still unknown, and offering it now asks for its blob.
  auto offer = wire::post_ops(relay.url(), a.device, a.uid, {upload_for(blob)});
  ASSERT_TRUE(offer) << text(offer);
  EXPECT_TRUE(offer->ack.empty());
  auto page = wire::get_ops(relay.url(), a.device, a.uid, 0, 10, std::nullopt);
  ASSERT_TRUE(page);
  // The offer made just above has no blob yet, so it is not listed either; an entry left by a
  // refused request would show here.
  EXPECT_TRUE(page->ops.empty());

  // The live stream applies the same check: a revoked device's handshake is refused.
  auto live = wire::live::connect(relay.url(), revoked, a.uid);
  ASSERT_FALSE(live);
  // rfind with position 0 tests the start of the message only, so the status must stand right
  // behind the fixed prefix.
  EXPECT_EQ(live.error().message.rfind("sse handshake returned 403: ", 0), 0u) << live.error().message;
  EXPECT_NE(live.error().message.find("device_revoked"), std::string::npos);
}

TEST_P(RelayRejections, RateLimitAnswers429WithRetryAfter) {
  RelayProcess relay(with_store({"--rate-signed", "0.5", "--burst-signed", "3"}));
  Account a = new_account(relay.url(), 22);
  std::optional<wire::WireError> throttled;
  // Six calls in a row against a burst of 3; the loop stops at the first refusal and keeps its
  // error.
  for (int i = 0; i < 6 && !throttled; ++i) {
    auto r = wire::get_ops(relay.url(), a.device, a.uid, 0, 1, std::nullopt);
    if (!r) throttled = r.error();
  }
  ASSERT_TRUE(throttled);
  // The client must turn the 429 into its Throttled error; another kind of error leaves this
  // pointer null.
  auto* t = std::get_if<wire::wire_error::Throttled>(&*throttled);
  ASSERT_TRUE(t) << text(*throttled);
  ASSERT_TRUE(t->retry_after);
  // A value of 0 would tell the client to try again at once, into the same limit.
  EXPECT_GE(*t->retry_after, 1u);
}

// The device budget is spent only by requests the device signed: a flood naming the victim in
// X-Device-Id is charged to the sender's address, and a header does not move an unsigned call off
// the address budget either.
TEST_P(RelayRejections, ForgedDeviceIdDoesNotSpendThatDevicesBudget) {
  // The refill of 0.001 is so slow that the bursts act as fixed counts for the length of the test:
  // 3 signed requests for a device and 6 unsigned ones for an address.
  RelayProcess relay(with_store({"--rate-signed", "0.001", "--burst-signed", "3", "--rate-unsigned", "0.001",
                      "--burst-unsigned", "6"}));
  Account victim = new_account(relay.url(), 25);
  Account attacker = new_account(relay.url(), 26);
  const std::string victim_id = victim.device.device_id.to_string();
  const std::string ops = "/v1/users/" + victim.uid + "/ops?since=0";
  // Each of the two new_account() calls took one of the 6 from the address, which leaves 4. Of the
  // ten forged requests, four therefore get as far as the signature check and its 401, and the
  // other 10 - 4 = 6 are stopped with 429.
  int refused = 0, throttled = 0;
  for (int i = 0; i < 10; ++i) {
    auto s = send_crafted(relay.url(), attacker.device, "GET", ops, "", ops, "", "", "", victim_id);
    refused += s.status == 401;
    throttled += s.status == 429;
  }
  EXPECT_EQ(refused, 4);  // the address budget left after the two enrolments
  EXPECT_EQ(throttled, 6);
  // Even the victim's own valid headers leave an unsigned call on the (now empty) address budget.
  const std::string status = "/v1/users/" + victim.uid + "/devices/pair/status?pair_token=" + victim_id;
  EXPECT_EQ(send_crafted(relay.url(), victim.device, "GET", status, "", status, "").status, 429);

  // The full burst of 3 is still there after ten requests that named this device, so none of them
  // was charged to it.
  for (int i = 0; i < 3; ++i) {
    auto r = wire::get_ops(relay.url(), victim.device, victim.uid, 0, 1, std::nullopt);
    EXPECT_TRUE(r) << "request " << i << ": " << text(r);
  }
  // The fourth call must fail: it shows that the device budget is really in force, without which
  // the three successes would prove nothing.
  auto over = wire::get_ops(relay.url(), victim.device, victim.uid, 0, 1, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_TRUE(std::holds_alternative<wire::wire_error::Throttled>(over.error())) << text(over.error());
}

TEST_P(RelayContractLive, StreamWakesOtherDeviceAndClosesOnRevoke) {
  RelayProcess relay(with_store({"--ping-seconds", "1"}));
  Account a = new_account(relay.url(), 23);
  auto b = recover_device(relay.url(), a);

  auto reader = wire::live::connect(relay.url(), b, a.uid);
  ASSERT_TRUE(reader) << reader.error().message;
  std::atomic<bool> wake{false}, stop{false};
  // Reads on a thread of its own and holds references to reader, wake and stop. The future is
  // declared after them and so is destroyed first, waiting for the thread, which keeps the
  // references valid even when an ASSERT leaves the test early.
  auto reading = std::async(std::launch::async, [&] { return wire::live::read_events(*reader, wake, stop); });

  auto blob = random_blob(64);
  auto up = upload_for(blob);
  // Offering the entry and uploading its blob are two steps; the wake-up is checked after both are
  // done.
  ASSERT_TRUE(wire::post_ops(relay.url(), a.device, a.uid, {up}));
  ASSERT_TRUE(wire::put_blob(relay.url(), a.device, a.uid, up.blob_hash, blob));
  // Waits for up to 200 x 25 ms = 5 s, and ends as soon as the wake flag is set.
  for (int i = 0; i < 200 && !wake; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(wake.load());

  // Revoked while its stream is open: the relay has to end a connection it had already accepted,
  // not just refuse the next one.
  ASSERT_TRUE(wire::devices::revoke_device(relay.url(), a.device, a.uid, b.device_id.to_string()));
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  // The reader passes on the relay's reason for closing, so a revoked device can be told from a
  // dropped connection.
  EXPECT_EQ(r.error().message, "relay closed connection: device_revoked");

  // The thread gives up for a revoked device instead of reconnecting.
  std::atomic<bool> wake2{false}, stop2{false};
  // run_thread() takes the signing seed as a plain array, so it is copied out of the key first.
  auto seed = b.device_sign.seed();
  std::array<std::uint8_t, 32> s{};
  std::copy(seed.span().begin(), seed.span().end(), s.begin());
  auto thread = std::async(std::launch::async, [&] {
    wire::live::run_thread(relay.url(), a.uid, stop2, wake2, s, b.device_id);
  });
  // b is revoked: every handshake is refused, so the thread keeps waiting between attempts
  // until it is stopped; the stop ends it within a wait slice.
  std::this_thread::sleep_for(300ms);
  stop2 = true;
  ASSERT_EQ(thread.wait_for(10s), std::future_status::ready);
}

// An object of a little over two megabytes: the relay takes its body in several batches.
TEST_P(RelayObjects, AttachmentObjects) {
  RelayProcess relay(with_store());
  Account a = new_account(relay.url(), 24);
  auto b = recover_device(relay.url(), a);
  // 2,097,152 + 300,000 = 2,397,152 bytes.
  constexpr std::int64_t kSize = 2 * 1024 * 1024 + 300000;
  auto bytes = random_blob(kSize);
  const std::string body(bytes.begin(), bytes.end());
  std::string key = sync::primitives::blake3_hex(bytes);
  // Signed over a digest the caller took: a wrong one is a bad signature, and nothing is stored.
  auto forged = wire::attachment_object::put_object(relay.url(), a.device, a.uid, key, body,
                                                    sync::primitives::sha256_hex(random_blob(16)));
  ASSERT_FALSE(forged);
  EXPECT_NE(text(forged.error()).find("401 bad_signature"), std::string::npos) << text(forged.error());
  auto stored = wire::attachment_object::put_object(relay.url(), a.device, a.uid, key, body,
                                                    sync::primitives::sha256_hex(bytes));
  ASSERT_TRUE(stored) << text(stored);
  EXPECT_EQ(*stored, kSize);
  // A well-formed name that is not the hash of the body. The signature is in order this time, so
  // the answer is 400 for the content, not 401.
  auto wrong = wire::attachment_object::put_object(relay.url(), a.device, a.uid, std::string(64, 'c'), body);
  ASSERT_FALSE(wrong);
  EXPECT_NE(text(wrong.error()).find("400 hash_mismatch"), std::string::npos);
  auto got = wire::attachment_object::get_object(relay.url(), b, a.uid, key);
  ASSERT_TRUE(got) << text(got);
  EXPECT_EQ(*got, bytes);
  auto q = wire::get_quota(relay.url(), b, a.uid);
  ASSERT_TRUE(q);
  // Exactly one object's size: neither of the two refused uploads was counted.
  EXPECT_EQ(q->used, kSize);
  // Device b deletes what a stored; objects belong to the account, not to the device that uploaded
  // them.
  auto del = wire::attachment_object::delete_object(relay.url(), b, a.uid, key);
  ASSERT_TRUE(del) << text(del);
  EXPECT_TRUE(del->deleted);
  EXPECT_EQ(del->freed_bytes, kSize);
  // Deleting again is not an error, but it reports nothing deleted and 0 bytes freed, so the same
  // space is not given back twice.
  auto again = wire::attachment_object::delete_object(relay.url(), b, a.uid, key);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->deleted);
  EXPECT_EQ(again->freed_bytes, 0);
  auto gone = wire::attachment_object::get_object(relay.url(), b, a.uid, key);
  ASSERT_FALSE(gone);
  EXPECT_NE(text(gone.error()).find("relay returned 404 not_found"), std::string::npos);
}

// The bodies of TEST_P run only through an instantiation of their suite, so a new fixture class in
// this file needs a line here as well.
INSTANTIATE_RELAY_STORES(RelayRejections);
INSTANTIATE_RELAY_STORES(RelayContractLive);
INSTANTIATE_RELAY_STORES(RelayObjects);

}  // namespace
}  // namespace velbrin::relay::testing
