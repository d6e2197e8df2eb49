// A request head as the listener reads it: turned into the request type the handlers take, and
// judged before any body byte is read (an encoded path, a missing or bad Content-Length, a body
// over its endpoint's cap).
//
//   httplib::Request req = request_of(parser.get(), peer_address, peer_port);
//   if (auto refusal = head_refusal(req, options)) answer_and_close(*refusal);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>
#include <httplib.h>

#include "relay/src/server.h"
#include "relay/src/store.h"

namespace velbrin::relay {

[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// A number of seconds as a deadline duration.
[[nodiscard]] std::chrono::steady_clock::duration seconds(double s);

// The handlers' request: method, target, path and query, headers, and the peer.
[[nodiscard]] httplib::Request request_of(const boost::beast::http::request_header<>& head, const std::string& peer,
                                          int peer_port);

// The largest body the endpoint a request names may receive.
[[nodiscard]] std::int64_t body_cap(const httplib::Request& req, const Options& opt);

// The refusal a request head earns before routing, or none. Rate limits are not applied here:
// before the signature is checked nobody knows which device sent a request, and a header naming
// one proves nothing. Unsigned routes spend the peer address's budget as they run (router.h),
// signed ones the verified device's (auth.h).
[[nodiscard]] std::optional<Refusal> head_refusal(const httplib::Request& req, const Options& opt);

}  // namespace velbrin::relay
