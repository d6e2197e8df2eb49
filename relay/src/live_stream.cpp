// The live stream: a signed handshake in the query, then text/event-stream with `op` events, a
// `ping` after each quiet interval and a final `closed` with its reason.
#include "relay/src/router.h"

#include <chrono>
#include <memory>
#include <string>

#include "relay/src/http_io.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;
Outcome<void> live(Context& ctx, const Request& req, Response& res, const std::string& uid) {
  TRY(dev, ctx.authenticate(req, signed_by_query(req, ctx.opt.prefix), uid));
  auto sub = ctx.hub.subscribe(uid, dev.id);
  auto ping = std::chrono::seconds(ctx.opt.ping_seconds);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  auto first = std::make_shared<bool>(true);
  res.set_chunked_content_provider(
      "text/event-stream",
      [&ctx, sub, ping, first](std::size_t, httplib::DataSink& sink) {
        if (*first) {
          *first = false;
          static const std::string hello = ": connected\n\n";
          return sink.write(hello.data(), hello.size());
        }
        if (ctx.stopping) {
          static const std::string bye = "event: closed\ndata: shutdown\n\n";
          sink.write(bye.data(), bye.size());
          sink.done();
          return true;
        }
        auto ev = sub->next(ping);
        std::string text = ev ? "event: " + ev->name + "\ndata: " + ev->data + "\n\n" : "event: ping\ndata: \n\n";
        if (!sink.write(text.data(), text.size())) return false;
        if (ev && ev->name == "closed") sink.done();
        return true;
      },
      [&ctx, sub](bool) { ctx.hub.unsubscribe(sub); });
  return {};
}

}  // namespace

void install_live_stream(Router& r, Context& ctx) {
  r.add("GET", kUserPath + "/live", Access::Signed,
        [&ctx](const Request& q, Response& s) { return live(ctx, q, s, q.matches[1]); });
}

}  // namespace velbrin::relay
