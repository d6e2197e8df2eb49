// Reading request bodies on a connection of the listener (any Beast stream): the body must keep
// coming, each read within one body window and at least the minimum rate over each window. A
// control body is read whole into a string (its cap is small); an upload is handed to the store's
// staging batch by batch and hashed on the way.
//
//   bool ok = co_await read_body(stream, buf, parser, opt);
//   bool ok = co_await read_upload(stream, buf, parser, staged, opt, run_blocking);
#pragma once

#include <algorithm>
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

// An upload's bytes go to the worker pool in batches of at most this size: the hop there and back
// costs more than the hashing and the write of a 64 KiB read (a 20 MB body took 320 hops of
// 0.2-0.3 ms each, three times its write).
inline constexpr std::size_t kUploadBatchBytes = 512 * 1024;

// An upload body, batch by batch: the reads fill one batch while the worker pool takes the one
// before (handed there through `post`, which runs a function on the pool and returns at once) in
// two jobs side by side: its SHA-256, and its BLAKE3 and its append to the staging. What the
// relay holds of a body at any time is two batches.
// A staging that fails is dropped and its refusal kept; the body is still read and hashed.
template <class Stream, class RunBlocking, class Post>
boost::asio::awaitable<bool> read_upload(Stream& stream, boost::beast::flat_buffer& buf,
                                         boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser,
                                         StagedBody& staged, const Options& opt, RunBlocking run_blocking,
                                         Post post) {
  namespace asio = boost::asio;
  // A small body declares its length: its batch is no larger than it.
  std::size_t batch_size = kUploadBatchBytes;
  if (auto len = parser.content_length(); len && *len < batch_size) batch_size = std::max<std::size_t>(*len, 1);
  std::unique_ptr<char[]> batches[2] = {std::make_unique<char[]>(batch_size), nullptr};
  int filling = 0;
  std::size_t filled = 0;
  BodyDigests digests;
  // The jobs of the batch on the pool, if any. The end of each is posted back to this coroutine's
  // executor (the connection's strand), which counts it off and wakes a wait; every way out of
  // here waits for them first, since the pool reads this frame.
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  int busy = 0;
  auto settle = [&]() -> asio::awaitable<void> {
    while (busy > 0) {
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  auto hand_off = [&] {
    busy = 2;
    const char* data = batches[filling].get();
    const std::size_t n = filled;
    auto done = [&](auto& work) {
      asio::post(work.get_executor(), [&] {
        if (--busy == 0) wake.cancel();
      });
    };
    post([&, data, n, done, work = asio::make_work_guard(ex)]() mutable {
      digests.add_sha256(data, n);
      done(work);
    });
    post([&, data, n, done, work = asio::make_work_guard(ex)]() mutable {
      digests.add_blake3(data, n);
      if (staged.content)
        if (auto w = staged.content->append(std::string_view(data, n)); !w) {
          staged.content_error = w.error();
          staged.content.reset();
        }
      done(work);
    });
    filling ^= 1;
    filled = 0;
    if (!batches[filling]) batches[filling] = std::make_unique<char[]>(batch_size);
  };
  // Each read takes at most what the connection's buffer has room for; left at its size for a
  // head (about 1 KiB), a large body would arrive in thousands of small reads, each with its
  // deadline reset. Room for one piece while the body comes; the buffer shrinks again once it is
  // read.
  buf.reserve(kContentPieceBytes);
  bool ok = co_await read_paced(stream, parser, opt, [&](boost::system::error_code& ec, std::size_t& n) -> asio::awaitable<bool> {
    parser.get().body().data = batches[filling].get() + filled;
    parser.get().body().size = batch_size - filled;
    co_await boost::beast::http::async_read_some(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    if (ec) co_return false;
    n = batch_size - filled - parser.get().body().size;
    filled += n;
    staged.size += static_cast<std::int64_t>(n);
    if (filled > 0 && (filled == batch_size || parser.is_done())) {
      co_await settle();  // the other batch is free again
      hand_off();
    }
    co_return true;
  });
  co_await settle();
  buf.shrink_to_fit();
  if (!ok) {
    co_await run_blocking([&] { staged.content.reset(); });
    co_return false;
  }
  digests.finish(staged.sha256_hex, staged.blake3_hex);
  co_return true;
}

}  // namespace velbrin::relay
