// libFuzzer target for the relay's request side, in process: the head as the listener reads it,
// the refusals judged on the head alone, the signed values from the headers and from the live
// stream's query, the value forms, and the signed-request check against a store that holds one
// account with one device.
//
// Input: a request as it comes off the connection. The head goes through the listener's parser
// (its 16 KiB header limit included); whatever follows the head is the body the signature covers.
// The clock is fixed (kNow), so a signed seed stays valid and a run does not depend on the time.
// The device's signing key is derived from a fixed seed (fuzz/relay/make_seeds.cpp signs with it).
//
// Beyond "no crash": the signed target without a prefix is the raw target, a request the check
// admits is signed by the one device of its account, and a request whose head is refused names a
// known status.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "encoding/base64.h"
#include "relay/src/auth.h"
#include "relay/src/forms.h"
#include "relay/src/http_head.h"
#include "relay/src/store.h"
#include "sync/primitives/ed25519.h"

namespace relay = velbrin::relay;
namespace http = boost::beast::http;

namespace {

constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr const char* kAccount = "a1000000-0000-4000-8000-000000000001";
constexpr const char* kDevice = "d1000000-0000-4000-8000-000000000001";
constexpr const char* kRevoked = "d1000000-0000-4000-8000-000000000002";

[[noreturn]] void fault(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_relay: %s %s\n", what, detail.c_str());
  std::abort();
}

std::string sign_pub(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return velbrin::encoding::base64_encode(velbrin::sync::primitives::Ed25519SigningKey::from_seed(seed).public_key());
}

struct World {
  std::filesystem::path dir;
  std::unique_ptr<relay::Store> store;
  ~World() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

relay::Store& store() {
  static World w;
  if (!w.store) {
    char tmpl[] = "/tmp/velbrin_fuzz_relay_XXXXXX";
    if (!mkdtemp(tmpl)) fault("mkdtemp failed");
    w.dir = tmpl;
    auto s = relay::open_sqlite_store(w.dir);
    if (!s) fault("store:", s.error().message);
    w.store = std::move(*s);
    relay::UserRow u{kAccount, sign_pub(0x11), velbrin::encoding::base64_encode(std::string(32, 'k')), 0};
    if (!w.store->create_user_with_device(u, relay::NewDevice{kDevice, kAccount, "fuzz", sign_pub(0x22), std::nullopt},
                                          false))
      fault("account refused");
    if (!w.store->add_device(relay::NewDevice{kRevoked, kAccount, "gone", sign_pub(0x33), std::nullopt}) ||
        !w.store->revoke_device(kAccount, kRevoked))
      fault("revoked device refused");
  }
  return *w.store;
}

// The account a "/v1/users/<id>/..." path names, as the routes take it.
std::optional<std::string> account_of(std::string_view path) {
  constexpr std::string_view kUsers = "/v1/users/";
  if (path.rfind(kUsers, 0) != 0) return std::nullopt;
  path.remove_prefix(kUsers.size());
  return std::string(path.substr(0, path.find('/')));
}

void check(const relay::Outcome<relay::SignedRequest>& signed_req, const std::optional<std::string>& account) {
  if (!signed_req) return;
  (void)relay::check_signed_head(store(), account, signed_req->values, kNow);
  auto dev = relay::check_signed(store(), nullptr, account, *signed_req, kNow);
  if (dev && (dev->id != kDevice || (account && dev->user_id != *account)))
    fault("admitted a request that its account's device did not sign:", dev->id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  httplib::Request req = relay::request_of(parser.get(), "127.0.0.1", 40000);
  req.body.assign(reinterpret_cast<const char*>(data) + used, size - used);

  const relay::Options opt;
  (void)relay::body_cap(req, opt);
  if (auto refusal = relay::head_refusal(req, opt)) {
    if (refusal->status != 400 && refusal->status != 411 && refusal->status != 413)
      fault("head refused with an unknown status", std::to_string(refusal->status));
  }
  auto target = relay::signed_target(req.target, "");
  if (!target || *target != req.target) fault("the signed target is not the raw target");
  (void)relay::signed_target(req.target, "/relay");

  // The value forms, on every header and query value.
  for (const auto& [name, value] : req.headers) {
    (void)relay::is_uuid_text(value);
    (void)relay::is_op_kind(value);
    (void)relay::parse_i64(value);
    (void)relay::decode_b64(value, std::nullopt);
  }
  for (const auto& [name, value] : req.params) {
    (void)relay::parse_i64(value);
    (void)relay::decode_b64(value, 32);
  }
  (void)relay::verify_ed25519(req.get_header_value("X-Pub"),
                              std::span(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()),
                              req.get_header_value("X-Sig"));

  const auto account = account_of(req.path);
  check(relay::signed_by_headers(req, ""), account);
  check(relay::signed_by_query(req, ""), account);
  return 0;
}
