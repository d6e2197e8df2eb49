// Reading request bodies on a connection of the listener (any Beast stream): the body must keep
// coming, each read within one body window and at least the minimum rate over each window. A
// control body is read whole into a string (its cap is small); an upload is handed to the store's
// staging piece by piece and hashed on the way.
//
//   bool ok = co_await read_body(stream, buf, parser, opt);
//   bool ok = co_await read_upload(stream, buf, parser, staged, opt, run_blocking);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "relay/src/body_digests.h"
#include "relay/src/http_head.h"
#include "relay/src/router.h"
#include "relay/src/server.h"
#include "relay/src/store.h"

namespace velbrin::relay {

// Calls `take` with each piece read until the parser is done; false when the client fell short
// of the pace or failed.
template <class Stream, class Parser, class Take>
boost::asio::awaitable<bool> read_paced(Stream& stream, Parser& parser, const Options& opt, Take take) {
  auto& lower = boost::beast::get_lowest_layer(stream);
  const auto window = seconds(opt.body_window);
  const double need = opt.min_body_rate * opt.body_window;
  auto window_start = std::chrono::steady_clock::now();
  double got = 0;
  while (!parser.is_done()) {
    lower.expires_after(window);
    boost::system::error_code ec;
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
boost::asio::awaitable<bool> read_body(Stream& stream, boost::beast::flat_buffer& buf,
                                       boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
                                       const Options& opt) {
  namespace asio = boost::asio;
  co_return co_await read_paced(stream, parser, opt, [&](boost::system::error_code& ec, std::size_t& n) -> asio::awaitable<bool> {
    n = co_await boost::beast::http::async_read_some(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  });
}

// An upload body, piece by piece: each piece is hashed and appended to the staging (on the worker
// pool, through run_blocking), so what the relay holds of it at any time is one piece. A staging
// that fails is dropped and its refusal kept; the body is still read and hashed.
template <class Stream, class RunBlocking>
boost::asio::awaitable<bool> read_upload(Stream& stream, boost::beast::flat_buffer& buf,
                                         boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser,
                                         StagedBody& staged, const Options& opt, RunBlocking run_blocking) {
  namespace asio = boost::asio;
  auto piece = std::make_unique<char[]>(kContentPieceBytes);
  BodyDigests digests;
  // Each read takes at most what the connection's buffer has room for; left at its size for a
  // head (about 1 KiB), a large body would arrive in thousands of small reads, each with its
  // deadline reset and a hop to the worker pool. Room for one piece while the body comes; the
  // buffer shrinks again once it is read.
  buf.reserve(kContentPieceBytes);
  bool ok = co_await read_paced(stream, parser, opt, [&](boost::system::error_code& ec, std::size_t& n) -> asio::awaitable<bool> {
    parser.get().body().data = piece.get();
    parser.get().body().size = kContentPieceBytes;
    co_await boost::beast::http::async_read_some(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    if (ec) co_return false;
    n = kContentPieceBytes - parser.get().body().size;
    if (n == 0) co_return true;
    digests.add(piece.get(), n);
    staged.size += static_cast<std::int64_t>(n);
    if (staged.content)
      co_await run_blocking([&] {
        if (auto w = staged.content->append(std::string_view(piece.get(), n)); !w) {
          staged.content_error = w.error();
          staged.content.reset();
        }
      });
    co_return true;
  });
  buf.shrink_to_fit();
  if (!ok) {
    co_await run_blocking([&] { staged.content.reset(); });
    co_return false;
  }
  digests.finish(staged.sha256_hex, staged.blake3_hex);
  co_return true;
}

}  // namespace velbrin::relay
