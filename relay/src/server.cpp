// The relay's listener, event-driven: each connection is a coroutine on a strand of a few I/O
// threads; handlers run on a small worker pool, since they call the store. A request goes through
// its head before any body byte is read: no encoded path, a Content-Length (411 without one) within
// the endpoint's cap, a route, and for a signed route the signer's checks that need no body. Only
// then is the body read, at a minimum rate, and the handler run. Nothing a request holds (bodies,
// tokens, signatures, keys) is logged. The head checks are in http_head.h, the body reads in
// http_receive.h, the writes (answers, stored content, live streams) in http_send.h.
#include "relay/src/server.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <spdlog/spdlog.h>

#include "relay/src/context.h"
#include "relay/src/http_head.h"
#include "relay/src/http_io.h"
#include "relay/src/http_receive.h"
#include "relay/src/http_send.h"
#include "relay/src/router.h"

namespace velbrin::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

namespace {

// The kernel's cap on a listen queue; asking for it gets the longest queue this machine allows.
int listen_backlog() {
  int n = SOMAXCONN;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int sys = 0;
  if (in >> sys && sys > n) n = sys;
  return n;
}

}  // namespace

struct Server::Impl {
  Context ctx;
  Router router{ctx};
  std::unique_ptr<asio::ssl::context> tls;
  bool tls_valid = true;

  std::mutex conns_mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t next_conn = 0;

  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  asio::thread_pool pool;
  std::atomic<bool> stop_begun{false};

  Impl(Options o, std::unique_ptr<Store> s)
      : ctx(std::move(o), std::move(s)), pool(static_cast<std::size_t>(std::max(1, ctx.opt.threads))) {}

  // Runs f on the worker pool and resumes the caller on its own executor afterwards.
  template <class F>
  awaitable<void> blocking(F f) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &f](auto handler) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [&f, handler = std::move(handler), work = std::move(work)]() mutable {
            f();
            auto ex = work.get_executor();
            asio::dispatch(ex, std::move(handler));
          });
        },
        use_awaitable);
  }
  auto on_pool() {
    return [this](auto f) { return blocking(std::move(f)); };
  }
  // Runs f on the worker pool without waiting for it.
  auto to_pool() {
    return [this](auto f) { asio::post(pool, std::move(f)); };
  }

  // --- connections ---------------------------------------------------------------------------

  std::uint64_t enrol(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(conns_mu);
    conns.emplace(++next_conn, c);
    return next_conn;
  }
  void forget(std::uint64_t id) {
    std::lock_guard lock(conns_mu);
    conns.erase(id);
  }
  std::size_t open_connections() {
    std::lock_guard lock(conns_mu);
    return conns.size();
  }
  // Marks the phase; false when the server is stopping and the connection should end instead.
  bool enter(Conn& c, Phase p) {
    c.phase = p;
    return !ctx.stopping;
  }

  // Requests on one connection, one after another, until it closes, misses a deadline or the
  // server stops.
  template <class Stream>
  awaitable<void> serve(Stream& stream, Conn& conn, const std::string& peer, int peer_port) {
    auto& lower = beast::get_lowest_layer(stream);
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      if (!enter(conn, Phase::Reading)) co_return;
      error_code ec;
      if (!first && buf.size() == 0) {
        // Between requests: the next one must start within the idle timeout.
        lower.expires_after(seconds(ctx.opt.idle_timeout));
        std::size_t n = co_await stream.async_read_some(buf.prepare(1024), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        buf.commit(n);
      }
      // The head is read by a parser that can go on either way: into a string for a control
      // body, or piece by piece into the store's staging for an upload.
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // each route's cap is checked on the head
      lower.expires_after(seconds(ctx.opt.head_timeout));
      co_await http::async_read_header(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec.category() == error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
          httplib::Request none;
          httplib::Response res;
          send_refusal(res, Refusal{400, "bad_request", ec == http::error::bad_content_length
                                                            ? "bad Content-Length" : "malformed request",
                                    std::nullopt});
          if (co_await write_answer(stream, none, res, false, ctx.opt)) co_await linger_close(stream);
        }
        co_return;
      }

      httplib::Request req = request_of(parser.get(), peer, peer_port);
      bool body_pending = !parser.is_done();
      bool keep = parser.get().keep_alive();

      httplib::Response res;
      const Router::Route* route = nullptr;
      std::optional<StagedBody> staged;
      std::optional<Refusal> refusal = head_refusal(req, ctx.opt);
      if (!refusal) {
        route = router.find(req);
        if (!route) {
          static const std::vector<std::string> known = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
          bool known_method = std::find(known.begin(), known.end(), req.method) != known.end();
          refusal = known_method ? Refusal{404, "not_found", "no such endpoint", std::nullopt}
                                 : Refusal{400, "bad_request", "request refused", std::nullopt};
        } else if (body_pending || route->upload) {
          if (!enter(conn, Phase::Working)) co_return;
          co_await blocking([&] {
            if (body_pending) refusal = router.precheck(*route, req);
            if (refusal || !route->upload) return;
            // The upload's staging is opened before its first byte is read. When that fails the
            // body is still taken in and checked, so the answer is the one a failed write gives.
            staged.emplace();
            auto f = route->stage(req);
            if (f) staged->content = std::move(*f);
            else staged->content_error = f.error();
          });
        }
      }
      if (refusal) {
        send_refusal(res, *refusal);
        bool ok = co_await write_answer(stream, req, res, keep && !body_pending && !ctx.stopping, ctx.opt);
        if (ok && body_pending) co_await linger_close(stream);
        if (!ok || body_pending || !keep || ctx.stopping) co_return;
        continue;
      }

      if (body_pending) {
        if (!enter(conn, Phase::Reading)) co_return;
        if (auto expect = req.get_header_value("Expect"); iequals(expect, "100-continue")) {
          static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
          lower.expires_after(seconds(ctx.opt.write_timeout));
          co_await asio::async_write(stream, asio::buffer(go_on), asio::redirect_error(use_awaitable, ec));
          if (ec) co_return;
        }
      }
      if (staged) {
        if (!co_await read_upload(stream, buf, parser, *staged, ctx.opt, on_pool(), to_pool())) co_return;
      } else if (body_pending) {
        http::request_parser<http::string_body> whole{std::move(parser)};
        if (!co_await read_body(stream, buf, whole, ctx.opt)) co_return;
        req.body = std::move(whole.get().body());
      }

      if (!enter(conn, Phase::Working)) co_return;
      RouteAnswer answer;
      co_await blocking([&] {
        answer = router.run(*route, req, res, staged ? &*staged : nullptr);
        staged.reset();  // an upload not committed by its handler is dropped here, off the I/O threads
        if (res.status == -1) res.status = 200;
      });
      if (answer.live) {
        co_await stream_events(stream, conn, res, std::move(answer.live), ctx);
        co_return;
      }
      bool again = keep && !ctx.stopping;
      bool sent = answer.content ? co_await write_content(stream, req, res, *answer.content, again, ctx.opt, on_pool())
                                 : co_await write_answer(stream, req, res, again, ctx.opt);
      if (answer.content) co_await blocking([&] { answer.content.reset(); });
      if (!sent || !again) co_return;
      if (buf.capacity() > 64 * 1024) buf.shrink_to_fit();
    }
  }

  template <class Stream>
  awaitable<void> connection(Stream stream, std::string peer, int peer_port) {
    auto conn = std::make_shared<Conn>();
    conn->executor = stream.get_executor();
    conn->close = [&stream] { close_stream(stream); };
    std::uint64_t id = enrol(conn);
    struct Forget {
      Impl& impl;
      std::shared_ptr<Conn> conn;
      std::uint64_t id;
      ~Forget() {
        conn->alive = false;
        conn->close = nullptr;
        impl.forget(id);
      }
    } guard{*this, conn, id};
    if (ctx.stopping) co_return;
    try {
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        co_await serve(stream, *conn, peer, peer_port);
      } else {
        beast::get_lowest_layer(stream).expires_after(seconds(ctx.opt.head_timeout));
        error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (!ec) co_await serve(stream, *conn, peer, peer_port);
      }
    } catch (const std::exception& e) {
      spdlog::warn("relay: connection ended: {}", e.what());
    }
    close_stream(stream);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      auto socket = co_await acceptor.async_accept(asio::make_strand(ioc), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ctx.stopping || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors (or a connection that died in the queue): breathe, then go on.
        asio::steady_timer pause(accept_strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      error_code pe;
      auto remote = socket.remote_endpoint(pe);
      std::string peer = pe ? std::string() : remote.address().to_string();
      int port = pe ? -1 : remote.port();
      auto ex = socket.get_executor();
      if (tls) {
        asio::co_spawn(ex, connection(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls),
                                      std::move(peer), port),
                       asio::detached);
      } else {
        asio::co_spawn(ex, connection(beast::tcp_stream(std::move(socket)), std::move(peer), port), asio::detached);
      }
    }
  }

  // On the accept strand: stop accepting, end the streams, close what waits on a client, and give
  // what is in flight stop_grace to finish.
  void begin_stop() {
    if (stop_begun.exchange(true)) return;
    ctx.stopping = true;
    error_code ec;
    acceptor.close(ec);
    ctx.hub.close_all("shutdown");
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(conns_mu);
      for (auto& [id, c] : conns) all.push_back(c);
    }
    for (auto& c : all)
      asio::post(c->executor, [c] {
        if (c->alive && c->close && c->phase == Phase::Reading) c->close();
      });
    asio::co_spawn(accept_strand, drain(), asio::detached);
  }

  awaitable<void> drain() {
    auto deadline = std::chrono::steady_clock::now() + seconds(ctx.opt.stop_grace);
    asio::steady_timer t(accept_strand);
    while (open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
      t.expires_after(std::chrono::milliseconds(20));
      error_code ec;
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (open_connections() > 0) spdlog::warn("relay: {} connections abandoned at stop", open_connections());
    ioc.stop();
  }
};

Server::Server(Options options, std::unique_ptr<Store> store)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(store))) {
  auto& o = impl_->ctx.opt;
  if (o.tls_cert && o.tls_key) {
    try {
      impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      impl_->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                              asio::ssl::context::no_tlsv1_1);
      impl_->tls->use_certificate_chain_file(*o.tls_cert);
      impl_->tls->use_private_key_file(*o.tls_key, asio::ssl::context::pem);
    } catch (const std::exception&) {
      impl_->tls_valid = false;
    }
  }
  install_routes(impl_->router, impl_->ctx);
}

Server::~Server() {
  if (impl_) impl_->pool.join();
}

int Server::bind() {
  auto& o = impl_->ctx.opt;
  if (!o.tls_cert && !is_loopback_host(o.host)) {
    spdlog::error("relay: plain HTTP is allowed only on a loopback address; give --tls-cert and --tls-key");
    return -1;
  }
  if (!impl_->tls_valid) {
    spdlog::error("relay: the TLS certificate or key could not be loaded");
    return -1;
  }
  error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto found = resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::passive, ec);
  if (ec || found.empty()) return -1;
  for (const auto& entry : found) {
    auto& a = impl_->acceptor;
    a.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(listen_backlog(), ec);
    if (!ec) return a.local_endpoint().port();
    a.close(ec);
  }
  return -1;
}

void Server::run() {
  auto& impl = *impl_;
  asio::co_spawn(impl.accept_strand, impl.accept_loop(), asio::detached);
  std::vector<std::thread> extra;
  for (int i = 1; i < std::max(1, impl.ctx.opt.io_threads); ++i) extra.emplace_back([&impl] { impl.ioc.run(); });
  impl.ioc.run();
  for (auto& t : extra) t.join();
}

void Server::stop() {
  asio::post(impl_->accept_strand, [impl = impl_.get()] { impl->begin_stop(); });
}

}  // namespace velbrin::relay
