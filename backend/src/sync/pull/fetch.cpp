/*
 * Picks which bodies of a page to fetch ahead and fetches them in parallel. choose_prefetch
 * applies the byte budget, then prefetch_blobs cuts the chosen entries into consecutive chunks,
 * one thread each, and gathers the results through a Channel until every sender has closed. An
 * entry missing from the resulting map is no error: the pass fetches it when it gets there.
 */
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "sync/pull/pull.h"
#include "sync/wire/ops.h"
#include "sync/wire/snapshot.h"

namespace velbrin::sync::pull {

namespace {

constexpr std::size_t kMaxFetchThreads = 6;

// The receiving end stays with the caller; each fetching thread sends its results as it has them.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::int64_t, FetchResult>> items;
  // Threads that may still send. Zero with an empty queue means that nothing more will come.
  std::size_t senders = 0;

  void send(std::int64_t seq, FetchResult r) {
    std::lock_guard lk(mu);
    items.emplace_back(seq, std::move(r));
    cv.notify_one();
  }
  void close_one() {
    std::lock_guard lk(mu);
    --senders;
    cv.notify_one();
  }
};

}  // namespace

bool listed_size_plausible(const wire::RemoteOp& op) { return op.blob_size >= 0 && op.blob_size <= kMaxEntryBytes; }

// The pointers lead into page, which must stay alive and unsorted while they are in use.
std::vector<const wire::RemoteOp*> choose_prefetch(const std::vector<wire::RemoteOp>& page,
                                                   const std::set<std::int64_t>& known, std::uint64_t budget_bytes) {
  std::vector<const wire::RemoteOp*> out;
  std::uint64_t held = 0;
  for (const auto& op : page) {
    if (known.contains(op.user_seq) || op.op_kind == wire::kSnapshotKind || !listed_size_plausible(op)) continue;
    const auto size = static_cast<std::uint64_t>(op.blob_size);
    // Later entries that would pass the budget are fetched one by one when they are reached.
    if (held + size > budget_bytes) break;
    held += size;
    out.push_back(&op);
  }
  return out;
}

std::map<std::int64_t, FetchResult> prefetch_blobs(std::span<const wire::RemoteOp* const> ops,
                                                   std::string_view relay_url, std::string_view user_id,
                                                   const keys::DeviceKeys& device) {
  std::map<std::int64_t, FetchResult> out;
  if (ops.empty()) return out;
  // Rounded up so that six threads suffice: 13 entries give chunks of 3, 3, 3, 3 and 1 on five
  // threads.
  const std::size_t chunk = std::max<std::size_t>(1, (ops.size() + kMaxFetchThreads - 1) / kMaxFetchThreads);
  Channel ch;
  std::vector<std::thread> threads;
  for (std::size_t at = 0; at < ops.size(); at += chunk) {
    auto part = ops.subspan(at, std::min(chunk, ops.size() - at));
    {
      // Counted before the thread exists, so its close_one cannot come first and take the unsigned
      // count below zero.
      std::lock_guard lk(ch.mu);
      ++ch.senders;
    }
    try {
      threads.emplace_back([part, relay_url, user_id, &device, &ch] {
        for (const wire::RemoteOp* op : part) {
          // An exception leaving a thread would end the process, so it becomes that entry's
          // result.
          try {
            ch.send(op->user_seq, wire::fetch_entry_blob(relay_url, device, user_id, *op));
          } catch (const std::exception& e) {
            ch.send(op->user_seq, wire::transport(std::string("blob fetch failed: ") + e.what()));
          } catch (...) {
            ch.send(op->user_seq, wire::transport("blob fetch failed"));
          }
        }
        ch.close_one();
      });
    } catch (const std::system_error&) {
      // No thread for this chunk: its entries stay out of the map and are fetched when reached.
      ch.close_one();
    }
  }
  {
    std::unique_lock lk(ch.mu);
    for (;;) {
      ch.cv.wait(lk, [&] { return !ch.items.empty() || ch.senders == 0; });
      while (!ch.items.empty()) {
        auto [seq, r] = std::move(ch.items.front());
        ch.items.pop_front();
        out.insert_or_assign(seq, std::move(r));
      }
      if (ch.senders == 0) break;
    }
  }
  // The threads refer to ch and device, so none may outlive this call.
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace velbrin::sync::pull
