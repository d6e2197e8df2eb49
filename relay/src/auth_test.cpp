// The signed-request check in process, against the SQLite store in memory: each case is one
// request with one thing wrong, refused with its status and code.
#include "relay/src/auth.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "encoding/base64.h"
#include "relay/src/forms.h"
#include "sync/keys.h"
#include "sync/primitives/hash.h"
#include "sync/primitives/uuid.h"
#include "sync/signing.h"

namespace velbrin::relay {
namespace {

namespace keys = sync::keys;

// A data folder of its own for each test, removed afterwards.
struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("velbrin-auth-test-" + sync::primitives::Uuid::random_v4().to_string());
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Gives each test a fresh store holding two accounts with one active device each, plus a revoked
// device on the first account. Tests build requests with signed_by, spoil one detail, and pass
// them to check, which expects the first account.
class SignedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_sqlite_store(dir.path);
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
    add_account(account, device);
    add_account(other_account, other_device);
    // The device is enrolled before it is revoked, so its row exists and the check reaches the
    // revocation test instead of stopping at an unknown device.
    ASSERT_TRUE(store->add_device(new_device(revoked, account)));
    ASSERT_TRUE(store->revoke_device(account, revoked.device_id.to_string()));
  }

  static NewDevice new_device(const keys::DeviceKeys& d, const std::string& user) {
    return NewDevice{d.device_id.to_string(), user, "test", encoding::base64_encode(d.device_sign.public_key()),
                     std::nullopt};
  }
  void add_account(const std::string& uid, const keys::DeviceKeys& d) {
    // The account key comes from an identity that is not kept, since no test here needs the
    // account itself to sign.
    UserRow u{uid, encoding::base64_encode(keys::generate_device_identity().device_sign.public_key()),
              encoding::base64_encode(std::string(32, 'k')), 0};
    ASSERT_TRUE(store->create_user_with_device(u, new_device(d, uid), false));
  }

  // A request signed by `by` over exactly what it carries.
  SignedRequest signed_by(const keys::DeviceKeys& by, std::string ts = "", std::string nonce = "") const {
    // An empty argument means the current time or a new nonce, so a test names only the value it
    // wants to control. Whatever is passed is signed as it stands, malformed or not.
    if (ts.empty()) ts = std::to_string(now_ms());
    if (nonce.empty()) nonce = sync::signing::new_nonce();
    auto h = sync::signing::sign_canonical(
        by, "POST", path, ts, nonce,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    // The request views the fixture's body string, which lives as long as the test.
    return SignedRequest{"POST", path, body, SignedValues{h.device_id, h.timestamp, h.nonce, h.signature},
                         std::nullopt};
  }

  Outcome<DeviceRow> check(const SignedRequest& r, RateLimiter* limit = nullptr) {
    return check_signed(*store, limit, account, r, now_ms());
  }

  // Members are destroyed in reverse order, so dir must stay ahead of store: the store goes first
  // and its folder is removed after it.
  TempDir dir;
  std::unique_ptr<Store> store;
  std::string account = sync::primitives::Uuid::random_v4().to_string();
  std::string other_account = sync::primitives::Uuid::random_v4().to_string();
  keys::DeviceKeys device = keys::generate_device_identity();
  keys::DeviceKeys other_device = keys::generate_device_identity();
  keys::DeviceKeys revoked = keys::generate_device_identity();
  // This initializer reads account, which therefore has to be declared above it.
  std::string path = "/v1/users/" + account + "/ops?since=0";
  std::string body = R"({"ops":[]})";
};

TEST_F(SignedCheck, EachFailedCheckHasItsRefusal) {
  // Signs a valid request and then alters it, so the signature no longer matches what is carried.
  // Cases that pass a bad timestamp or nonce to signed_by have it signed too, leaving its form or
  // age as the only fault.
  auto with = [&](auto change) {
    SignedRequest r = signed_by(device);
    change(r);
    return r;
  };
  const std::string now = std::to_string(now_ms());
  // Kept as a named string because the changed request only views it, and the view must last until
  // the loop below has run.
  const std::string other_body = R"({"ops":[1]})";
  // The values are picked to reach the intended check. The times lie 360 seconds from now against
  // a limit of 300, so a slow run cannot bring the future one back inside the window. The 88
  // exclamation marks have the right length and fail only at decoding, while 63 bytes encode to 84
  // characters, valid base64 of the wrong size.
  struct Case {
    const char* name;
    SignedRequest request;
    int status;
    const char* code;
  } cases[] = {
      {"device id not a uuid", with([](auto& r) { r.values.device_id = "DEVICE"; }), 401, "unknown_device"},
      {"unknown device", signed_by(keys::generate_device_identity()), 401, "unknown_device"},
      {"device of another account", signed_by(other_device), 403, "forbidden"},
      {"revoked device", signed_by(revoked), 403, "device_revoked"},
      {"timestamp with a sign", signed_by(device, "+" + now), 401, "stale_timestamp"},
      {"timestamp with a leading zero", signed_by(device, "0" + now), 401, "stale_timestamp"},
      {"timestamp not decimal", signed_by(device, now + "x"), 401, "stale_timestamp"},
      {"timestamp too old", signed_by(device, std::to_string(now_ms() - kSignatureWindowMs - 60'000)), 401,
       "stale_timestamp"},
      {"timestamp too new", signed_by(device, std::to_string(now_ms() + kSignatureWindowMs + 60'000)), 401,
       "stale_timestamp"},
      {"nonce too short", signed_by(device, "", std::string(31, 'a')), 401, "bad_signature"},
      {"nonce in upper case", signed_by(device, "", std::string(32, 'A')), 401, "bad_signature"},
      {"signature not base64", with([](auto& r) { r.values.signature = std::string(88, '!'); }), 401, "bad_signature"},
      {"signature of 63 bytes",
       with([](auto& r) { r.values.signature = encoding::base64_encode(std::string(63, 's')); }), 401, "bad_signature"},
      {"signed by another key", with([&](auto& r) { r.values.signature = signed_by(other_device).values.signature; }),
       401, "bad_signature"},
      {"body changed", with([&](auto& r) { r.body = other_body; }), 401, "bad_signature"},
      {"path changed", with([](auto& r) { r.path += "&limit=1"; }), 401, "bad_signature"},
      {"method changed", with([](auto& r) { r.method = "PUT"; }), 401, "bad_signature"},
  };
  for (const auto& c : cases) {
    auto r = check(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
  }

  // The untouched request passes after all the refusals, which shows that the cases failed for
  // their one change and not for the setup.
  auto ok = check(signed_by(device));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->id, device.device_id.to_string());
  // Account-wide endpoints name no account: the device's own one is taken.
  auto any = check_signed(*store, nullptr, std::nullopt, signed_by(other_device), now_ms());
  ASSERT_TRUE(any) << any.error().message;
  EXPECT_EQ(any->user_id, other_account);
}

// A streamed body is checked by its digest: the signature holds over the digest of what was
// signed, and only that.
TEST_F(SignedCheck, ABodyCheckedByItsDigestVerifiesAsTheBodyItself) {
  auto digest = [](std::string_view b) { return sync::primitives::sha256_hex(sync::primitives::as_bytes(b)); };
  // The signature is made over the body itself and checked through the digest, so this also holds
  // the two builders of the canonical text to the same result.
  SignedRequest r = signed_by(device);
  r.body_sha256 = digest(body);
  r.body = "";  // not held: the digest stands for it
  auto ok = check(r);
  EXPECT_TRUE(ok) << ok.error().message;

  // The correct body is still held here and only the digest is off by one added space, so the
  // refusal shows that the digest takes precedence.
  SignedRequest other = signed_by(device);
  other.body_sha256 = digest(body + " ");
  auto refused = check(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_signature");
}

TEST_F(SignedCheck, NonceIsSpentOnlyByARequestWhoseSignatureHolds) {
  const std::string nonce = sync::signing::new_nonce();
  SignedRequest forged = signed_by(device, "", nonce);
  // Changed after signing, so the nonce is well formed and unused but the signature fails.
  forged.body = R"({"ops":[1]})";
  EXPECT_EQ(check(forged).error().code, "bad_signature");

  SignedRequest genuine = signed_by(device, "", nonce);
  EXPECT_TRUE(check(genuine)) << "a refused request must not have used up the nonce";
  // The same request again: its signature and timestamp still hold, which leaves the spent nonce
  // as the reason for refusal.
  auto replay = check(genuine);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().status, 401);
  EXPECT_EQ(replay.error().code, "replayed_nonce");
}

TEST_F(SignedCheck, OnlyFreshGenuineRequestsSpendTheDeviceBudget) {
  RateLimiter limit(1e-6, 1);  // one request, then none for a very long time
  // Signed with the other device's key but naming this device. Had it been charged to the device
  // it names, the single token would be gone and the first genuine request would be refused.
  SignedRequest forged = signed_by(other_device);
  forged.values.device_id = device.device_id.to_string();
  EXPECT_EQ(check(forged, &limit).error().code, "bad_signature");
  SignedRequest first = signed_by(device);
  EXPECT_TRUE(check(first, &limit));
  // The budget is empty by now, yet the answer is replayed_nonce and not rate_limited: the nonce
  // is tested before the limiter.
  EXPECT_EQ(check(first, &limit).error().code, "replayed_nonce");
  // A new nonce and a valid signature get past every earlier check, so only the empty budget can
  // refuse this one.
  auto second = check(signed_by(device), &limit);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 429);
  EXPECT_EQ(second.error().code, "rate_limited");
  EXPECT_TRUE(second.error().retry_after);
}

}  // namespace
}  // namespace velbrin::relay
