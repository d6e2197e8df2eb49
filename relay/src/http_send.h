// Writing answers on a connection of the listener (plain or TLS, any Beast stream): a whole
// response, stored content piece by piece, the live event stream, and the closing of a connection
// whose request body was left unread. Each write has the write deadline of the options.
//
//   co_await write_answer(stream, req, res, keep_alive, opt);
//   co_await write_content(stream, req, res, *reader, keep_alive, opt, run_blocking);
//   co_await stream_events(stream, conn, res, subscriber, ctx);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <httplib.h>

#include "relay/src/context.h"
#include "relay/src/http_head.h"
#include "relay/src/live_hub.h"
#include "relay/src/server.h"
#include "relay/src/store.h"

namespace velbrin::relay {

// Where a connection is: between or inside reading a request (closed at once on stop), running a
// handler (let finish), or streaming live events (ended by `closed` "shutdown").
enum class Phase { Reading, Working, Streaming };

struct Conn {
  std::atomic<Phase> phase{Phase::Reading};
  bool alive = true;             // touched only on the connection's strand
  std::function<void()> close;  // likewise
  boost::asio::any_io_executor executor;
};

template <class Stream>
void close_stream(Stream& stream) {
  boost::system::error_code ec;
  auto& sock = boost::beast::get_lowest_layer(stream).socket();
  sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// After answering a request whose body was left unread: stop sending, then take in (and drop) a
// little of what the client is still sending, so the answer reaches it before the close resets
// the connection.
template <class Stream>
boost::asio::awaitable<void> linger_close(Stream& stream) {
  namespace asio = boost::asio;
  auto& lower = boost::beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  lower.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  lower.expires_after(std::chrono::seconds(1));
  char sink[16 * 1024];
  std::size_t dropped = 0;
  while (!ec && dropped < 1024 * 1024) {
    std::size_t n = co_await lower.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    dropped += n;
  }
  close_stream(stream);
}

// The head of an answer: its status and headers, without the framing headers the transport sets.
template <class Body>
void fill_head(boost::beast::http::response<Body>& out, const httplib::Response& res, bool keep) {
  out.version(11);
  out.result(static_cast<unsigned>(res.status));
  for (const auto& [k, v] : res.headers)
    if (!iequals(k, "Content-Length") && !iequals(k, "Connection") && !iequals(k, "Transfer-Encoding"))
      out.insert(k, v);
  out.keep_alive(keep);
}

template <class Stream>
boost::asio::awaitable<bool> write_answer(Stream& stream, const httplib::Request& req, httplib::Response& res,
                                          bool keep, const Options& opt) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  http::response<http::string_body> out;
  fill_head(out, res, keep);
  out.body() = std::move(res.body);
  out.prepare_payload();
  boost::beast::get_lowest_layer(stream).expires_after(seconds(opt.write_timeout));
  boost::system::error_code ec;
  if (req.method == "HEAD") {
    http::response_serializer<http::string_body> sr{out};
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec;
}

// Stored content as the body of `res`: the head with the content's length, then each piece as the
// store reads it (on the worker pool, through run_blocking), so the relay holds one piece at a
// time. A piece that cannot be read ends the connection short of the length it announced.
template <class Stream, class RunBlocking>
boost::asio::awaitable<bool> write_content(Stream& stream, const httplib::Request& req, httplib::Response& res,
                                           ContentReader& content, bool keep, const Options& opt,
                                           RunBlocking run_blocking) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  http::response<http::empty_body> head;
  fill_head(head, res, keep);
  head.content_length(static_cast<std::uint64_t>(content.size()));
  http::response_serializer<http::empty_body> sr{head};
  auto& lower = boost::beast::get_lowest_layer(stream);
  lower.expires_after(seconds(opt.write_timeout));
  boost::system::error_code ec;
  co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (req.method == "HEAD") co_return true;
  std::int64_t left = content.size();
  while (left > 0) {
    Outcome<std::string> piece;
    co_await run_blocking([&] { piece = content.next(); });
    if (!piece || piece->empty() || static_cast<std::int64_t>(piece->size()) > left) co_return false;
    left -= static_cast<std::int64_t>(piece->size());
    lower.expires_after(seconds(opt.write_timeout));
    co_await asio::async_write(stream, asio::buffer(*piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

template <class Stream>
boost::asio::awaitable<bool> write_chunk(Stream& stream, const std::string& text, const Options& opt) {
  namespace asio = boost::asio;
  boost::beast::get_lowest_layer(stream).expires_after(seconds(opt.write_timeout));
  boost::system::error_code ec;
  co_await asio::async_write(stream, boost::beast::http::make_chunk(asio::buffer(text)),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The live stream after its handshake: `: connected`, then queued events as they come, a `ping`
// after each quiet interval, until `closed` or a failed write.
template <class Stream>
boost::asio::awaitable<void> stream_events(Stream& stream, Conn& conn, httplib::Response& res,
                                           std::shared_ptr<LiveSubscriber> sub, Context& ctx) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  const Options& opt = ctx.opt;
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
  auto& lower = boost::beast::get_lowest_layer(stream);
  lower.expires_after(seconds(opt.write_timeout));
  boost::system::error_code ec;
  co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !co_await write_chunk(stream, ": connected\n\n", opt)) co_return;
  lower.expires_never();

  for (;;) {
    bool ended = false;
    while (auto ev = sub->try_next()) {
      if (!co_await write_chunk(stream, "event: " + ev->name + "\ndata: " + ev->data + "\n\n", opt)) co_return;
      if (ev->name == "closed") {
        ended = true;
        break;
      }
    }
    if (!ended && ctx.stopping) {
      if (!co_await write_chunk(stream, "event: closed\ndata: shutdown\n\n", opt)) co_return;
      ended = true;
    }
    if (ended) {
      lower.expires_after(seconds(opt.write_timeout));
      co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    lower.expires_never();
    timer->expires_after(std::chrono::seconds(opt.ping_seconds));
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !co_await write_chunk(stream, "event: ping\ndata: \n\n", opt)) co_return;
  }
}

}  // namespace velbrin::relay
