/*
 * Keeps one table of compiled patterns and dispatches requests against it. The add functions
 * append entries, and the handler member that is set tells run what kind of route it has. A
 * request goes through find first, because precheck and the handlers read the captures find leaves
 * in req.matches. Those captures point into req.path, and the returned route points into the
 * table, so neither may change while the request is served.
 */
#include "relay/src/router.h"

#include <spdlog/spdlog.h>

#include "relay/src/http_io.h"

namespace velbrin::relay {

namespace {

// The prefix is matched literally: "/a.b" becomes "/a\.b". Escaping its parentheses also keeps it
// from adding a capture group, so matches[1] stays the pattern's own first group.
std::string prefixed(const std::string& prefix, const std::string& pattern) {
  return std::regex_replace(prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + pattern;
}

}  // namespace

void Router::add(const std::string& method, const std::string& pattern, Access access, Handler h) {
  // The user-path test looks at the pattern before the prefix is put on, since it must match from
  // position 0.
  routes_.push_back(Route{method, std::regex(prefixed(ctx_.opt.prefix, pattern)), access,
                          pattern.rfind(kUserPath, 0) == 0, std::move(h), nullptr, nullptr, nullptr, nullptr});
}

void Router::add_upload(const std::string& pattern, Stager stage, UploadHandler h) {
  routes_.push_back(Route{"PUT", std::regex(prefixed(ctx_.opt.prefix, pattern)), Access::Signed,
                          pattern.rfind(kUserPath, 0) == 0, nullptr, nullptr, std::move(h), std::move(stage),
                          nullptr});
}

void Router::add_stream(const std::string& pattern, StreamHandler h) {
  routes_.push_back(Route{"GET", std::regex(prefixed(ctx_.opt.prefix, pattern)), Access::Signed,
                          pattern.rfind(kUserPath, 0) == 0, nullptr, std::move(h), nullptr, nullptr, nullptr});
}

void Router::add_download(const std::string& pattern, DownloadHandler h) {
  routes_.push_back(Route{"GET", std::regex(prefixed(ctx_.opt.prefix, pattern)), Access::Signed,
                          pattern.rfind(kUserPath, 0) == 0, nullptr, nullptr, nullptr, nullptr, std::move(h)});
}

const Router::Route* Router::find(httplib::Request& req) const {
  // A HEAD is answered as its GET without the body.
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  // The first registered match wins, and the pattern must cover the whole path: "/healthz" does
  // not match "/healthz/x".
  for (const auto& r : routes_)
    if (r.method == method && std::regex_match(req.path, req.matches, r.pattern)) return &r;
  return nullptr;
}

std::optional<Refusal> Router::precheck(const Route& route, const httplib::Request& req) const {
  if (route.access != Access::Signed || route.stream) return std::nullopt;
  try {
    std::optional<std::string> uid;
    // matches[0] is the whole path, so a size above 1 means the pattern captured something.
    if (route.user_scoped && req.matches.size() > 1) uid = req.matches[1].str();
    if (auto r = ctx_.precheck_headers(req, uid); !r) return r.error();
  } catch (const std::exception& e) {
    spdlog::error("relay: header check failed: {}", e.what());
    return Refusal{500, "internal", "internal error", std::nullopt};
  }
  return std::nullopt;
}

RouteAnswer Router::run(const Route& route, const httplib::Request& req, httplib::Response& res,
                        StagedBody* staged) const {
  try {
    if (route.access == Access::Unsigned)
      if (auto wait = ctx_.take_unsigned(req)) {
        send_refusal(res, Refusal{429, "rate_limited", "too many requests", wait});
        return {};
      }
    // The special kinds are tried before route.handler, which is empty for them; calling it would
    // throw and end as a 500.
    if (route.stream) {
      auto r = route.stream(req, res);
      if (!r) {
        send_refusal(res, r.error());
        return {};
      }
      return RouteAnswer{std::move(r->subscriber), nullptr};
    }
    if (route.download) {
      auto r = route.download(req, res);
      if (!r) {
        send_refusal(res, r.error());
        return {};
      }
      return RouteAnswer{nullptr, std::move(*r)};
    }
    if (route.upload) {
      // Caught below, so the client gets a 500.
      if (!staged) throw std::logic_error("an upload route ran without its staged body");
      auto r = route.upload(req, *staged, res);
      if (!r) send_refusal(res, r.error());
      return {};
    }
    auto r = route.handler(req, res);
    if (!r) send_refusal(res, r.error());
  } catch (const std::exception& e) {
    spdlog::error("relay: handler failed: {}", e.what());
    send_refusal(res, Refusal{500, "internal", "internal error", std::nullopt});
  }
  return {};
}

}  // namespace velbrin::relay
