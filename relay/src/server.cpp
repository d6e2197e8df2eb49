// The relay's listener: the checks every request passes before routing (no encoded path, a
// Content-Length within the endpoint's cap), the error body for unmatched requests, and the
// endpoint groups, each in its own file. Every signed request is authenticated (auth.h) before
// it touches the store; nothing a request holds (bodies, tokens, signatures, keys) is logged.
#include "relay/src/server.h"

#include <spdlog/spdlog.h>

#include "relay/src/context.h"
#include "relay/src/forms.h"
#include "relay/src/http_io.h"
#include "relay/src/router.h"

namespace velbrin::relay {

using httplib::Request;
using httplib::Response;

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

struct Server::Impl {
  Context ctx;
  std::unique_ptr<httplib::Server> http;

  Impl(Options o, std::unique_ptr<Store> s) : ctx(std::move(o), std::move(s)) {}

  // Which body an endpoint may receive, looked up before the body is read.
  std::int64_t body_cap(const Request& req) const {
    const std::string& p = req.path;
    if (req.method == "PUT" && p.find("/blobs/") != std::string::npos) return ctx.opt.max_blob_bytes;
    if (req.method == "PUT" && p.find("/attachments/") != std::string::npos) return kMaxObjectBytes;
    return kMaxControlBytes;
  }

  // Rate limits are not applied here: before the body is read nobody knows which device sent a
  // request, and a header naming one proves nothing. Unsigned routes spend the peer address's
  // budget as they are dispatched (router.h), signed ones the verified device's (auth.h).
  httplib::Server::HandlerResponse pre_route(const Request& req, Response& res) {
    // A path that needs percent-decoding cannot be one of ours: refusing it keeps the path the
    // router matched and the path the client signed one and the same text.
    std::string_view raw = req.target;
    raw = raw.substr(0, raw.find('?'));
    if (raw.find('%') != std::string_view::npos) {
      send_refusal(res, Refusal{400, "bad_request", "encoded characters in the path", std::nullopt});
      return httplib::Server::HandlerResponse::Handled;
    }
    bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    if (req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
      send_refusal(res, Refusal{411, "length_required", "a request body needs a Content-Length", std::nullopt});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (has_body) {
      auto len = parse_i64(req.get_header_value("Content-Length"));
      if (!len || *len < 0) {
        res.set_header("Connection", "close");
        send_refusal(res, Refusal{400, "bad_request", "bad Content-Length", std::nullopt});
        return httplib::Server::HandlerResponse::Handled;
      }
      if (*len > body_cap(req)) {
        res.set_header("Connection", "close");
        send_refusal(res, Refusal{413, "too_large", "request body too large", std::nullopt});
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void install_routes() {
    http->set_pre_routing_handler([this](const Request& req, Response& res) { return pre_route(req, res); });
    http->set_error_handler([](const Request&, Response& res) {
      if (res.body.empty())
        send_refusal(res, Refusal{res.status, res.status == 404 ? "not_found" : "bad_request",
                                  res.status == 404 ? "no such endpoint" : "request refused", std::nullopt});
    });
    Router r(*http, ctx);
    r.add("GET", "/healthz", Access::Open, [this](const Request&, Response& res) -> Outcome<void> {
      nlohmann::ordered_json out;
      out["status"] = "ok";
      out["mode"] = ctx.opt.mode;
      send_json(res, 200, out);
      return {};
    });
    install_enrolment_routes(r, ctx);
    install_ops_routes(r, ctx);
    install_attachment_routes(r, ctx);
    install_epoch_routes(r, ctx);
    install_pairing_routes(r, ctx);
    install_account_routes(r, ctx);
    install_live_stream(r, ctx);
  }
};

Server::Server(Options options, std::unique_ptr<Store> store)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(store))) {
  auto& o = impl_->ctx.opt;
  if (o.tls_cert && o.tls_key) {
    impl_->http = std::make_unique<httplib::SSLServer>(o.tls_cert->c_str(), o.tls_key->c_str());
  } else {
    impl_->http = std::make_unique<httplib::Server>();
  }
  int threads = o.threads;
  impl_->http->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  // Headers and body go out in separate writes: without TCP_NODELAY a kept-alive connection waits
  // on the peer's delayed ACK for every answer.
  impl_->http->set_tcp_nodelay(true);
  impl_->http->set_keep_alive_max_count(100000);
  impl_->http->set_keep_alive_timeout(5);
  impl_->http->set_read_timeout(30);
  impl_->http->set_write_timeout(30);
  impl_->http->set_payload_max_length(static_cast<std::size_t>(std::max(o.max_blob_bytes, kMaxObjectBytes)) + 1);
  impl_->install_routes();
}

Server::~Server() = default;

int Server::bind() {
  auto& o = impl_->ctx.opt;
  if (!o.tls_cert && !is_loopback_host(o.host)) {
    spdlog::error("relay: plain HTTP is allowed only on a loopback address; give --tls-cert and --tls-key");
    return -1;
  }
  if (!impl_->http->is_valid()) {
    spdlog::error("relay: the TLS certificate or key could not be loaded");
    return -1;
  }
  if (o.port == 0) return impl_->http->bind_to_any_port(o.host);
  return impl_->http->bind_to_port(o.host, o.port) ? o.port : -1;
}

void Server::run() { impl_->http->listen_after_bind(); }

void Server::stop() {
  impl_->ctx.stopping = true;
  impl_->ctx.hub.close_all("shutdown");
  impl_->http->stop();
}

}  // namespace velbrin::relay
