// Endpoint registration under the configured prefix. Each route says who may call it: open (the
// health check), unsigned (spends the peer address's and the pair token's budget before its
// handler runs) or signed (its handler proves the device with Context::signed_device, which spends
// that device's budget). A handler's refusal becomes the error body; an exception becomes a 500.
//
//   router.add("GET", kUserPath + "/quota", Access::Signed,
//              [&ctx](const Request& q, Response& s) { return quota(ctx, q, s, q.matches[1]); });
#pragma once

#include <functional>
#include <string>

#include <httplib.h>

#include "relay/src/context.h"
#include "relay/src/store.h"

namespace velbrin::relay {

// Pattern pieces; each is one capture group.
inline constexpr const char* kUuid = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";
inline constexpr const char* kHex64 = "([0-9a-f]{64})";
// "/v1/users/{u}", the user id in matches[1].
inline const std::string kUserPath = std::string("/v1/users/") + kUuid;

enum class Access { Open, Unsigned, Signed };

class Router {
 public:
  using Handler = std::function<Outcome<void>(const httplib::Request&, httplib::Response&)>;

  Router(httplib::Server& http, Context& ctx) : http_(http), ctx_(ctx) {}
  void add(const std::string& method, const std::string& pattern, Access access, Handler h);

 private:
  httplib::Server& http_;
  Context& ctx_;
};

// The endpoint groups, one file each.
void install_enrolment_routes(Router& r, Context& ctx);
void install_ops_routes(Router& r, Context& ctx);  // operations and blobs
void install_attachment_routes(Router& r, Context& ctx);
void install_epoch_routes(Router& r, Context& ctx);
void install_pairing_routes(Router& r, Context& ctx);
void install_account_routes(Router& r, Context& ctx);  // devices, quota, account
void install_live_stream(Router& r, Context& ctx);

}  // namespace velbrin::relay
