/*
 * Turns a Beast request head into the httplib request the handlers take, and decides from the head
 * alone whether to refuse it. head_refusal works on what request_of filled in and asks body_cap
 * for the size limit.
 */
#include "relay/src/http_head.h"

#include <algorithm>
#include <cctype>

#include "relay/src/forms.h"

namespace velbrin::relay {

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal would otherwise read past a shorter b. The casts
  // matter too: tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

httplib::Request request_of(const boost::beast::http::request_header<>& head, const std::string& peer, int peer_port) {
  httplib::Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : head) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  req.remote_addr = peer;
  req.remote_port = peer_port;
  auto q = req.target.find('?');
  // Without a "?" the position is npos and substr takes the whole target. "/v1/x?a=1" gives the
  // path "/v1/x" and the parameter a=1.
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
  return req;
}

std::int64_t body_cap(const httplib::Request& req, const Options& opt) {
  const std::string& p = req.path;
  if (req.method == "PUT" && p.find("/blobs/") != std::string::npos) return opt.max_blob_bytes;
  if (req.method == "PUT" && p.find("/attachments/") != std::string::npos) return kMaxObjectBytes;
  return kMaxControlBytes;
}

std::optional<Refusal> head_refusal(const httplib::Request& req, const Options& opt) {
  // A path that needs percent-decoding cannot be one of ours: refusing it keeps the path the
  // router matched and the path the client signed one and the same text.
  std::string_view raw = req.target;
  // Only the path is searched, so the query may still hold percent-encoding.
  raw = raw.substr(0, raw.find('?'));
  if (raw.find('%') != std::string_view::npos)
    return Refusal{400, "bad_request", "encoded characters in the path", std::nullopt};
  bool has_length = req.has_header("Content-Length");
  // Transfer-Encoding is refused even beside a Content-Length. A GET with neither passes.
  if (req.has_header("Transfer-Encoding") || (!has_length && (req.method == "POST" || req.method == "PUT")))
    return Refusal{411, "length_required", "a request body needs a Content-Length", std::nullopt};
  if (has_length) {
    auto len = parse_i64(req.get_header_value("Content-Length"));
    // parse_i64 accepts a minus sign, hence the separate test for negatives. A length equal to the
    // cap passes.
    if (!len || *len < 0) return Refusal{400, "bad_request", "bad Content-Length", std::nullopt};
    if (*len > body_cap(req, opt)) return Refusal{413, "too_large", "request body too large", std::nullopt};
  }
  return std::nullopt;
}

}  // namespace velbrin::relay
