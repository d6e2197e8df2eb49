// The system keyring (Secret Service through libsecret) as the key storage uses it: one entry per
// account under the service "app.velbrin.Velbrin", a bounded launch read on its own short-lived
// thread, and one long-lived worker that runs every write and removal in queue order. Both kinds
// of thread belong to one process-wide owner that stops and joins them when the process ends.
//
//   if (auto e = crypto::os::entry("db-key:/home/u/.local/state/app.velbrin.Velbrin/.dbkey")) {
//     auto secret = crypto::os::read_secret(*e);   // absent when there is no such entry
//   }
//   auto key = crypto::os::read_with_timeout(account, std::chrono::seconds(3));
//
// Nothing here is ever called when FLATPAK_ID is set; the key storage checks that first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"

namespace velbrin::crypto::os {

inline constexpr std::string_view kService = "app.velbrin.Velbrin";

// One credential (service + account). Implemented over libsecret; tests put their own in its place.
class Entry {
 public:
  virtual ~Entry() = default;
  // The stored secret; absent when there is no such entry; any other failure as its text.
  virtual Result<std::optional<std::string>> read() = 0;
  // Creates or replaces the secret.
  virtual Result<void> write(std::string_view secret) = 0;
  // Removes the secret; an absent entry is no error.
  virtual Result<void> remove() = 0;
};

// The entry for the account, connected to the session's Secret Service; nullptr (after the info
// log "system keyring entry unavailable: {}") when there is none to talk to. The label is what a
// keyring manager shows for an item this entry writes.
std::unique_ptr<Entry> entry(std::string_view account, std::string_view label = "velbrin database key");

Result<std::optional<std::string>> read_secret(Entry& e);
Result<void> write_secret(Entry& e, std::string_view secret);
Result<void> delete_secret(Entry& e);

// Reads the account's secret on a thread named "keyring-read" and waits at most `limit`. Any
// failure is absent; no answer in time logs a warning and is absent, and the late answer is
// dropped when it comes (the thread is joined then, or when the process ends).
std::optional<std::string> read_with_timeout(std::string account, std::chrono::milliseconds limit);

// A credential-store job, run later on the "keyring-mirror" worker.
using Job = std::function<void()>;

// Hands the job to the worker, starting it on the first job of the process. Jobs run one at a
// time in the order queued; without a worker they are dropped, and so are jobs still waiting when
// the process ends (the one running then is finished first).
void queue_job(Job job);

// Runs `ask` on the worker, after every job queued before it, and waits at most `limit` for its
// answer. Absent when no answer came in time (the job still runs when its turn comes, and its
// answer is dropped) or when there is no worker.
std::optional<Result<std::string>> ask_worker(std::function<Result<std::string>()> ask,
                                              std::chrono::milliseconds limit);

}  // namespace velbrin::crypto::os
