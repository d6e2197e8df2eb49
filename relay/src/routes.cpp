// Every endpoint of the relay: the health check here, the endpoint groups in their own files.
#include "relay/src/router.h"

#include "relay/src/http_io.h"

namespace velbrin::relay {
namespace {

using httplib::Request;
using httplib::Response;

// A load balancer reads 503 as "send requests elsewhere": answered while the store's database is
// away, with the retry-after every other request gets meanwhile.
Outcome<void> health(Context& ctx, Response& res) {
  nlohmann::ordered_json out;
  bool up = ctx.store->available();
  out["status"] = up ? "ok" : "unavailable";
  out["mode"] = ctx.opt.mode;
  send_json(res, up ? 200 : 503, out);
  if (!up) res.set_header("Retry-After", std::to_string(kUnavailableRetrySeconds));
  return {};
}

}  // namespace

void install_routes(Router& r, Context& ctx) {
  r.add("GET", "/healthz", Access::Open, [&ctx](const Request&, Response& res) { return health(ctx, res); });
  install_enrolment_routes(r, ctx);
  install_ops_routes(r, ctx);
  install_attachment_routes(r, ctx);
  install_epoch_routes(r, ctx);
  install_pairing_routes(r, ctx);
  install_account_routes(r, ctx);
  install_live_stream(r, ctx);
}

}  // namespace velbrin::relay
