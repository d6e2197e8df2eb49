#include "relay/src/router.h"

#include <regex>

#include <spdlog/spdlog.h>

#include "relay/src/http_io.h"

namespace velbrin::relay {

void Router::add(const std::string& method, const std::string& pattern, Access access, Handler h) {
  std::string full = std::regex_replace(ctx_.opt.prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + pattern;
  auto wrapped = [&ctx = ctx_, access, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    try {
      if (access == Access::Unsigned)
        if (auto wait = ctx.take_unsigned(req)) {
          send_refusal(res, Refusal{429, "rate_limited", "too many requests", wait});
          return;
        }
      auto r = h(req, res);
      if (!r) send_refusal(res, r.error());
    } catch (const std::exception& e) {
      spdlog::error("relay: handler failed: {}", e.what());
      send_refusal(res, Refusal{500, "internal", "internal error", std::nullopt});
    }
  };
  if (method == "GET") http_.Get(full, wrapped);
  else if (method == "POST") http_.Post(full, wrapped);
  else if (method == "PUT") http_.Put(full, wrapped);
  else if (method == "DELETE") http_.Delete(full, wrapped);
}

}  // namespace velbrin::relay
