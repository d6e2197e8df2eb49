// The upload pass: this device's `local_only` operations sealed (once, stored), announced to the
// relay in batches of 50, the requested bodies sent, and each row committed with the relay's
// sequence number.
//
//   auto stats = upload::run_pass(db, cfg, user, device);   // PassResult<UploadStats>
//
// A row that cannot be sealed (no key for its epoch, an id that is not a UUID) is parked: marked
// in op_log.upload_error, named in sync_state.last_error, and passed over by later runs until a
// force re-upload clears the mark; the rest of the batch goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

[[nodiscard]] PassResult<UploadStats> run_pass(const std::shared_ptr<db::DbHandle>& db,
                                              const config::SyncConfig& cfg, const keys::UserKeys& user,
                                              const keys::DeviceKeys& device);

}  // namespace velbrin::sync::upload
