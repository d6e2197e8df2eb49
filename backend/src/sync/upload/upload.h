// The upload pass: this device's `local_only` operations sealed (once, stored), announced to the
// relay in batches of 50, the requested bodies sent, and each row committed with the relay's
// sequence number.
//
//   auto stats = upload::run_pass(db, cfg, user, device);   // PassResult<UploadStats>
//
// A row that cannot be sealed (no key for its epoch, an id that is not a UUID) is parked: marked
// in op_log.upload_error, named in sync_state.last_error, and passed over by later runs until a
// force re-upload clears the mark; the rest of the batch goes on.
//
// The relay's answers are written back only to rows still as they were sent: a row that a reset
// made unsent again meanwhile (its state or its sealed bytes changed) is left for the next run
// rather than committed with a sequence number of the relay it left.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "sync/config/sync_config.h"
#include "sync/keys.h"
#include "sync/upload/error/pass_error.h"

namespace velbrin::sync::upload {

inline constexpr std::int64_t kBatchSize = 50;

struct UploadStats {
  std::uint64_t batches = 0;
  std::uint64_t posted = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t acked = 0;
  // Rows parked by this run because they cannot be sealed.
  std::uint64_t parked = 0;
};

struct OutgoingOp {
  std::string op_id;
  std::string op_kind;
  std::optional<std::string> doc_id;
  std::int32_t stream_id = 0;
  std::vector<std::uint8_t> payload_blob;
  std::optional<std::vector<std::uint8_t>> ciphertext;
  std::int64_t epoch = 0;
};

// With `stop`, the run ends between batches once it reads true (the counts so far are answered).
[[nodiscard]] PassResult<UploadStats> run_pass(db::DbHandle& db, const config::SyncConfig& cfg,
                                              const keys::UserKeys& user, const keys::DeviceKeys& device,
                                              const std::atomic<bool>* stop = nullptr);

// The one lock of the process around whole sync passes: the worker's tick, a forced pull and a
// flush each hold it for their run, so no two of them seal, post or move the cursor at once. It
// is not the database mutex, and is taken before it.
std::mutex& pass_mutex();

// Parked rows: the op_log_meta key of a parked row is this prefix followed by its op_id, and its
// value the reason.
inline constexpr std::string_view kParkedPrefix = "upload_parked:";
// The rows parked, as one line for last_error: "{n} operation(s) not uploaded: {first reason}";
// nothing when none is parked. Caller holds the database mutex.
[[nodiscard]] Result<std::optional<std::string>> parked_summary(const db::Connection& conn);
// The parked rows: how many, and the reason of the first (by op_id); nothing when none is parked.
struct Parked {
  std::int64_t count = 0;
  std::string first_reason;
};
[[nodiscard]] Result<std::optional<Parked>> parked_rows(const db::Connection& conn);
// Lifts every park mark, so the next run tries those rows again (the force re-upload does this).
[[nodiscard]] Result<std::int64_t> clear_parked(const db::Connection& conn);

// Test programs only: called at the named points of a run ("sealed" after a batch's ciphertexts
// are stored, "post_answered" after the POST answer arrives, "put_answered" after a PUT answer
// arrives), each before the database is told about it. Null (the default) calls nothing.
using PassHook = void (*)(std::string_view point);
void set_pass_hook(PassHook hook);

}  // namespace velbrin::sync::upload
