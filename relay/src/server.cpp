// The relay's listener, event-driven: each connection is a coroutine on a strand of a few I/O
// threads; handlers run on a small worker pool, since they call the store. A request goes through
// its head before any body byte is read: no encoded path, a Content-Length (411 without one) within
// the endpoint's cap, a route, and for a signed route the signer's checks that need no body. Only
// then is the body read, at a minimum rate, and the handler run. Nothing a request holds (bodies,
// tokens, signatures, keys) is logged.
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
#include <blake3.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "relay/src/context.h"
#include "relay/src/forms.h"
#include "relay/src/http_io.h"
#include "relay/src/router.h"
#include "encoding/hex.h"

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

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The kernel's cap on a listen queue; asking for it gets the longest queue this machine allows.
int listen_backlog() {
  int n = SOMAXCONN;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int sys = 0;
  if (in >> sys && sys > n) n = sys;
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The two digests of an upload body, taken as its pieces arrive.
class BodyDigests {
 public:
  BodyDigests() {
    crypto_hash_sha256_init(&sha_);
    blake3_hasher_init(&b3_);
  }
  void add(const char* data, std::size_t n) {
    crypto_hash_sha256_update(&sha_, reinterpret_cast<const unsigned char*>(data), n);
    blake3_hasher_update(&b3_, data, n);
  }
  void finish(StagedBody& into) {
    std::uint8_t d[32];
    crypto_hash_sha256_final(&sha_, d);
    into.sha256_hex = encoding::hex_encode(d);
    blake3_hasher_finalize(&b3_, d, sizeof d);
    into.blake3_hex = encoding::hex_encode(d);
  }

 private:
  crypto_hash_sha256_state sha_;
  blake3_hasher b3_;
};

// Where a connection is: between or inside reading a request (closed at once on stop), running a
// handler (let finish), or streaming live events (ended by `closed` "shutdown").
enum class Phase { Reading, Working, Streaming };

struct Conn {
  std::atomic<Phase> phase{Phase::Reading};
  bool alive = true;              // touched only on the connection's strand
  std::function<void()> close;   // likewise
  asio::any_io_executor executor;
};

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

  // Which body an endpoint may receive, looked up before the body is read.
  std::int64_t body_cap(const httplib::Request& req) const {
    const std::string& p = req.path;
    if (req.method == "PUT" && p.find("/blobs/") != std::string::npos) return ctx.opt.max_blob_bytes;
    if (req.method == "PUT" && p.find("/attachments/") != std::string::npos) return kMaxObjectBytes;
    return kMaxControlBytes;
  }

  // The refusals a request head earns before routing. Rate limits are not applied here: before the
  // signature is checked nobody knows which device sent a request, and a header naming one proves
  // nothing. Unsigned routes spend the peer address's budget as they run (router.h), signed ones
  // the verified device's (auth.h).
  std::optional<Refusal> head_refusal(const httplib::Request& req) const {
    // A path that needs percent-decoding cannot be one of ours: refusing it keeps the path the
    // router matched and the path the client signed one and the same text.
    std::string_view raw = req.target;
    raw = raw.substr(0, raw.find('?'));
    if (raw.find('%') != std::string_view::npos)
      return Refusal{400, "bad_request", "encoded characters in the path", std::nullopt};
    bool has_length = req.has_header("Content-Length");
    if (req.has_header("Transfer-Encoding") || (!has_length && (req.method == "POST" || req.method == "PUT")))
      return Refusal{411, "length_required", "a request body needs a Content-Length", std::nullopt};
    if (has_length) {
      auto len = parse_i64(req.get_header_value("Content-Length"));
      if (!len || *len < 0) return Refusal{400, "bad_request", "bad Content-Length", std::nullopt};
      if (*len > body_cap(req)) return Refusal{413, "too_large", "request body too large", std::nullopt};
    }
    return std::nullopt;
  }

  void install_routes() {
    router.add("GET", "/healthz", Access::Open, [this](const httplib::Request&, httplib::Response& res) -> Outcome<void> {
      nlohmann::ordered_json out;
      out["status"] = "ok";
      out["mode"] = ctx.opt.mode;
      send_json(res, 200, out);
      return {};
    });
    install_enrolment_routes(router, ctx);
    install_ops_routes(router, ctx);
    install_attachment_routes(router, ctx);
    install_epoch_routes(router, ctx);
    install_pairing_routes(router, ctx);
    install_account_routes(router, ctx);
    install_live_stream(router, ctx);
  }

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

  template <class Stream>
  static void close_stream(Stream& stream) {
    error_code ec;
    auto& sock = beast::get_lowest_layer(stream).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // After answering a request whose body was left unread: stop sending, then take in (and drop)
  // a little of what the client is still sending, so the answer reaches it before the close
  // resets the connection.
  template <class Stream>
  awaitable<void> linger_close(Stream& stream) {
    auto& lower = beast::get_lowest_layer(stream);
    error_code ec;
    lower.socket().shutdown(tcp::socket::shutdown_send, ec);
    lower.expires_after(std::chrono::seconds(1));
    char sink[16 * 1024];
    std::size_t dropped = 0;
    while (!ec && dropped < 1024 * 1024) {
      std::size_t n = co_await lower.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
      dropped += n;
    }
    close_stream(stream);
  }

  template <class Stream>
  awaitable<bool> write_answer(Stream& stream, const httplib::Request& req, httplib::Response& res, bool keep) {
    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers)
      if (!iequals(k, "Content-Length") && !iequals(k, "Connection") && !iequals(k, "Transfer-Encoding"))
        out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(keep);
    out.prepare_payload();
    auto& lower = beast::get_lowest_layer(stream);
    lower.expires_after(seconds(ctx.opt.write_timeout));
    error_code ec;
    if (req.method == "HEAD") {
      http::response_serializer<http::string_body> sr{out};
      co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
    } else {
      co_await http::async_write(stream, out, asio::redirect_error(use_awaitable, ec));
    }
    co_return !ec;
  }

  template <class Stream>
  awaitable<bool> write_chunk(Stream& stream, const std::string& text) {
    beast::get_lowest_layer(stream).expires_after(seconds(ctx.opt.write_timeout));
    error_code ec;
    co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // The live stream after its handshake: `: connected`, then queued events as they come, a `ping`
  // after each quiet interval, until `closed` or a failed write.
  template <class Stream>
  awaitable<void> stream_events(Stream& stream, Conn& conn, httplib::Response& res,
                                std::shared_ptr<LiveSubscriber> sub) {
    struct Unsubscribe {
      Context& ctx;
      std::shared_ptr<LiveSubscriber> sub;
      ~Unsubscribe() {
        sub->set_waker(nullptr);
        ctx.hub.unsubscribe(sub);
      }
    } guard{ctx, sub};
    conn.phase = Phase::Streaming;
    auto timer = std::make_shared<asio::steady_timer>(conn.executor);
    sub->set_waker([timer, ex = conn.executor] { asio::post(ex, [timer] { timer->cancel(); }); });

    http::response<http::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers) head.insert(k, v);
    head.chunked(true);
    http::response_serializer<http::empty_body> sr{head};
    beast::get_lowest_layer(stream).expires_after(seconds(ctx.opt.write_timeout));
    error_code ec;
    co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
    if (ec || !co_await write_chunk(stream, ": connected\n\n")) co_return;
    beast::get_lowest_layer(stream).expires_never();

    for (;;) {
      bool ended = false;
      while (auto ev = sub->try_next()) {
        if (!co_await write_chunk(stream, "event: " + ev->name + "\ndata: " + ev->data + "\n\n")) co_return;
        if (ev->name == "closed") {
          ended = true;
          break;
        }
      }
      if (!ended && ctx.stopping) {
        if (!co_await write_chunk(stream, "event: closed\ndata: shutdown\n\n")) co_return;
        ended = true;
      }
      if (ended) {
        beast::get_lowest_layer(stream).expires_after(seconds(ctx.opt.write_timeout));
        co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(use_awaitable, ec));
        co_return;
      }
      beast::get_lowest_layer(stream).expires_never();
      timer->expires_after(std::chrono::seconds(ctx.opt.ping_seconds));
      co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
      if (!ec && !co_await write_chunk(stream, "event: ping\ndata: \n\n")) co_return;
    }
  }

  // The body must keep coming: each read within one window, and at least the minimum rate over
  // each window. Calls `take` with each piece read; false when the client fell short or failed.
  template <class Stream, class Parser, class Take>
  awaitable<bool> read_paced(Stream& stream, Parser& parser, Take take) {
    auto& lower = beast::get_lowest_layer(stream);
    const auto window = seconds(ctx.opt.body_window);
    const double need = ctx.opt.min_body_rate * ctx.opt.body_window;
    auto window_start = std::chrono::steady_clock::now();
    double got = 0;
    while (!parser.is_done()) {
      lower.expires_after(window);
      error_code ec;
      std::size_t n = 0;
      bool more = co_await take(ec, n);
      if (!more) co_return false;
      got += static_cast<double>(n);
      auto now = std::chrono::steady_clock::now();
      if (now - window_start >= window) {
        if (got < need) co_return false;
        window_start = now;
        got = 0;
      }
    }
    co_return true;
  }

  template <class Stream>
  awaitable<bool> read_body(Stream& stream, beast::flat_buffer& buf, http::request_parser<http::string_body>& parser) {
    co_return co_await read_paced(stream, parser, [&](error_code& ec, std::size_t& n) -> awaitable<bool> {
      n = co_await http::async_read_some(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
      co_return !ec;
    });
  }

  // An upload body, piece by piece: each piece is hashed and appended to the staged file (on the
  // worker pool), so what the relay holds of it at any time is one piece.
  template <class Stream>
  awaitable<bool> read_upload(Stream& stream, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& parser,
                              StagedBody& staged) {
    constexpr std::size_t kPiece = 64 * 1024;
    auto piece = std::make_unique<char[]>(kPiece);
    BodyDigests digests;
    // Each read takes at most what the connection's buffer has room for; left at its size for a
    // head (about 1 KiB), a large body would arrive in thousands of small reads, each with its
    // deadline reset and a hop to the worker pool. Room for one piece while the body comes; the
    // buffer shrinks again once it is read.
    buf.reserve(kPiece);
    bool ok = co_await read_paced(stream, parser, [&](error_code& ec, std::size_t& n) -> awaitable<bool> {
      parser.get().body().data = piece.get();
      parser.get().body().size = kPiece;
      co_await http::async_read_some(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
      n = kPiece - parser.get().body().size;
      if (n == 0) co_return true;
      digests.add(piece.get(), n);
      staged.size += static_cast<std::int64_t>(n);
      if (!staged.file_error)
        co_await blocking([&] {
          if (auto w = staged.file.append(std::string_view(piece.get(), n)); !w) {
            staged.file_error = w.error().message;
            staged.file = StagedFile();
          }
        });
      co_return true;
    });
    buf.shrink_to_fit();
    if (!ok) {
      co_await blocking([&] { staged.file = StagedFile(); });
      co_return false;
    }
    digests.finish(staged);
    co_return true;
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
      // body, or piece by piece into a staged file for an upload.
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
          if (co_await write_answer(stream, none, res, false)) co_await linger_close(stream);
        }
        co_return;
      }

      httplib::Request req;
      const auto& head = parser.get();
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      for (const auto& f : head) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
      req.remote_addr = peer;
      req.remote_port = peer_port;
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) httplib::detail::parse_query_text(req.target.substr(q + 1), req.params);
      bool body_pending = !parser.is_done();
      bool keep = head.keep_alive();

      httplib::Response res;
      const Router::Route* route = nullptr;
      std::optional<StagedBody> staged;
      std::optional<Refusal> refusal = head_refusal(req);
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
            // The upload's file is opened before its first byte is read. When that fails the body
            // is still taken in and checked, so the answer is the one a failed write gives.
            staged.emplace();
            auto f = route->stage(req);
            if (f) staged->file = std::move(*f);
            else staged->file_error = f.error().message;
          });
        }
      }
      if (refusal) {
        send_refusal(res, *refusal);
        bool ok = co_await write_answer(stream, req, res, keep && !body_pending && !ctx.stopping);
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
        if (!co_await read_upload(stream, buf, parser, *staged)) co_return;
      } else if (body_pending) {
        http::request_parser<http::string_body> whole{std::move(parser)};
        if (!co_await read_body(stream, buf, whole)) co_return;
        req.body = std::move(whole.get().body());
      }

      if (!enter(conn, Phase::Working)) co_return;
      std::shared_ptr<LiveSubscriber> sub;
      co_await blocking([&] {
        sub = router.run(*route, req, res, staged ? &*staged : nullptr);
        staged.reset();  // an upload not committed by its handler is removed here, off the I/O threads
        if (res.status == -1) res.status = 200;
      });
      if (sub) {
        co_await stream_events(stream, conn, res, std::move(sub));
        co_return;
      }
      if (!co_await write_answer(stream, req, res, keep && !ctx.stopping) || !keep || ctx.stopping) co_return;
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
  impl_->install_routes();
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
