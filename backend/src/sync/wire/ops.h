// Operation and blob endpoints: the account's ordered log of sealed entries.
//
//   auto page = wire::get_ops(relay, device, uid, since, 100, std::nullopt);
//   for (auto& op : page->ops) auto bytes = wire::fetch_entry_blob(relay, device, uid, op);
//   auto answer = wire::post_ops(relay, device, uid, upload);        // ack + need_upload
//   auto seq = wire::put_blob(relay, device, uid, hash, std::move(sealed));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sync/keys.h"
#include "sync/wire/error.h"
#include "sync/wire/remote_op.h"

namespace velbrin::sync::wire {

struct GetOpsResponse {
  std::vector<RemoteOp> ops;
  bool has_more = false;
};

struct UploadOp {
  std::string blob_hash;
  std::uint64_t blob_size = 0;
  std::string doc_id_ct;
  std::string op_kind;
  std::int32_t stream_id = 0;
  std::int64_t epoch = 0;
};

struct OpAck {
  std::string blob_hash;
  std::int64_t user_seq = 0;
};

struct PostOpsResponse {
  std::vector<std::string> need_upload;
  std::vector<OpAck> ack;
};

struct PutBlobResponse {
  std::int64_t user_seq = 0;
};

// Record readers (exposed for tests): the JSON reader's description on failure.
[[nodiscard]] Result<GetOpsResponse> parse_get_ops_response(std::string_view text);
[[nodiscard]] Result<PostOpsResponse> parse_post_ops_response(std::string_view text);
[[nodiscard]] Result<PutBlobResponse> parse_put_blob_response(std::string_view text);
[[nodiscard]] std::string write_upload_body(const std::vector<UploadOp>& ops);
[[nodiscard]] std::string ops_query(std::int64_t since, std::optional<std::int64_t> limit,
                                    std::optional<std::int32_t> stream);

[[nodiscard]] WireResult<GetOpsResponse> get_ops(std::string_view relay_url, const keys::DeviceKeys& device,
                                                 std::string_view user_id, std::int64_t since,
                                                 std::optional<std::int64_t> limit, std::optional<std::int32_t> stream);
// The blob's bytes, at most max_bytes of them.
[[nodiscard]] WireResult<std::vector<std::uint8_t>> get_blob(std::string_view relay_url, const keys::DeviceKeys& device,
                                                             std::string_view user_id, std::string_view blob_hash,
                                                             std::uint64_t max_bytes = 64 * 1024 * 1024);
// get_blob for a listed entry, read no further than its blob_size, then checked: the bytes must
// have exactly blob_size bytes and hash (BLAKE3) to blob_hash, or the relay has swapped in other
// bytes (Malformed).
[[nodiscard]] WireResult<std::vector<std::uint8_t>> fetch_entry_blob(std::string_view relay_url,
                                                                     const keys::DeviceKeys& device,
                                                                     std::string_view user_id, const RemoteOp& op);
[[nodiscard]] WireResult<PostOpsResponse> post_ops(std::string_view relay_url, const keys::DeviceKeys& device,
                                                   std::string_view user_id, const std::vector<UploadOp>& ops);
[[nodiscard]] WireResult<PutBlobResponse> put_blob(std::string_view relay_url, const keys::DeviceKeys& device,
                                                   std::string_view user_id, std::string_view blob_hash,
                                                   std::vector<std::uint8_t> bytes);

}  // namespace velbrin::sync::wire
