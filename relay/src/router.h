// Endpoint registration under the configured prefix. Each route says who may call it: open (the
// health check), unsigned (spends the peer address's and the pair token's budget before its
// handler runs) or signed (its handler proves the device with Context::signed_device, which spends
// that device's budget). A handler's refusal becomes the error body; an exception becomes a 500.
//
//   router.add("GET", kUserPath + "/quota", Access::Signed,
//              [&ctx](const Request& q, Response& s) { return quota(ctx, q, s, q.matches[1]); });
//
// The transport looks a route up on the request head (find), may refuse a signed request on its
// headers before reading the body (precheck), then runs it (run). A stream route answers with a
// live subscription the transport keeps writing to. An upload route (add_upload) never holds its
// body: the transport hands it to the store's staging piece by piece as it arrives, hashing it on
// the way, and gives the handler the StagedBody. A download route (add_download) answers with
// stored content that the transport sends piece by piece.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "relay/src/context.h"
#include "relay/src/live_hub.h"
#include "relay/src/store.h"

namespace velbrin::relay {

// Pattern pieces; each is one capture group.
inline constexpr const char* kUuid = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";
inline constexpr const char* kHex64 = "([0-9a-f]{64})";
// "/v1/users/{u}", the user id in matches[1].
inline const std::string kUserPath = std::string("/v1/users/") + kUuid;

enum class Access { Open, Unsigned, Signed };

// An upload's body as the transport received it: its length, its SHA-256 (what the signature
// covers) and BLAKE3 (what names the content), both in lower-case hex, and the store's staging
// holding it, or the refusal the staging met (the body was still read and hashed, so the answer
// is decided by the same checks in the same order).
struct StagedBody {
  std::int64_t size = 0;
  std::string sha256_hex;
  std::string blake3_hex;
  std::unique_ptr<StagedContent> content;
  std::optional<Refusal> content_error;
};

// What a stream route hands the transport: headers to send, and the subscription to follow.
struct LiveAnswer {
  std::shared_ptr<LiveSubscriber> subscriber;
};

// What running a route leaves the transport to send besides the response: a live stream to
// follow, or stored content to send after the response's headers.
struct RouteAnswer {
  std::shared_ptr<LiveSubscriber> live;
  std::unique_ptr<ContentReader> content;
};

class Router {
 public:
  using Handler = std::function<Outcome<void>(const httplib::Request&, httplib::Response&)>;
  using StreamHandler = std::function<Outcome<LiveAnswer>(const httplib::Request&, httplib::Response&)>;
  using UploadHandler = std::function<Outcome<void>(const httplib::Request&, StagedBody&, httplib::Response&)>;
  // Where an upload is staged: for the account and name the request path gives.
  using Stager = std::function<Outcome<std::unique_ptr<StagedContent>>(const httplib::Request&)>;
  using DownloadHandler =
      std::function<Outcome<std::unique_ptr<ContentReader>>(const httplib::Request&, httplib::Response&)>;

  struct Route {
    std::string method;
    std::regex pattern;
    Access access;
    bool user_scoped;  // matches[1] is the account the signer must belong to
    Handler handler;
    StreamHandler stream;
    UploadHandler upload;
    Stager stage;
    DownloadHandler download;
  };

  explicit Router(Context& ctx) : ctx_(ctx) {}
  void add(const std::string& method, const std::string& pattern, Access access, Handler h);
  // A signed GET whose answer is a live event stream (signed in its query, no body).
  void add_stream(const std::string& pattern, StreamHandler h);
  // A signed PUT whose body is streamed to the store (staged by `stage`) rather than held.
  void add_upload(const std::string& pattern, Stager stage, UploadHandler h);
  // A signed GET answered with stored content (the handler sets the status and headers).
  void add_download(const std::string& pattern, DownloadHandler h);

  // The route for req.method and req.path, with req.matches filled; none when nothing matches.
  [[nodiscard]] const Route* find(httplib::Request& req) const;
  // The checks a signed request passes on its headers alone; a refusal, or none to read the body.
  [[nodiscard]] std::optional<Refusal> precheck(const Route& route, const httplib::Request& req) const;
  // Runs the route: a stream route's subscription when it opened one, a download route's content.
  // An upload route is given the body the transport staged.
  RouteAnswer run(const Route& route, const httplib::Request& req, httplib::Response& res,
                  StagedBody* staged = nullptr) const;

 private:
  Context& ctx_;
  std::vector<Route> routes_;
};

// Every endpoint: the health check and the groups below.
void install_routes(Router& r, Context& ctx);
// The endpoint groups, one file each.
void install_enrolment_routes(Router& r, Context& ctx);
void install_ops_routes(Router& r, Context& ctx);  // operations and blobs
void install_attachment_routes(Router& r, Context& ctx);
void install_epoch_routes(Router& r, Context& ctx);
void install_pairing_routes(Router& r, Context& ctx);
void install_account_routes(Router& r, Context& ctx);  // devices, quota, account
void install_live_stream(Router& r, Context& ctx);

}  // namespace velbrin::relay
