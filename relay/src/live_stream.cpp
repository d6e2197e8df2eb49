// The live stream: a signed handshake in the query, then text/event-stream with `op` events, a
// `ping` after each quiet interval and a final `closed` with its reason (written by the transport
// from the subscription this opens).
#include "relay/src/router.h"

#include <string>

#include "relay/src/http_io.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;

Outcome<LiveAnswer> live(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRY(dev, ctx.authenticate(req, signed_by_query(req, ctx.opt.prefix), uid));
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Content-Type", "text/event-stream");
  return LiveAnswer{ctx.hub.subscribe(uid, dev.id)};
}

}  // namespace

void install_live_stream(Router& r, Context& ctx) {
  r.add_stream(kUserPath + "/live", [&ctx](const Request& q, Response& s) { return live(ctx, q, s, q.matches[1]); });
}

}  // namespace velbrin::relay
