// Attachment objects on the relay (sealed bytes named by their BLAKE3 key); the payload of
// attachment_blob operations is read and written by attachments/blob_payload.h.
//
//   auto stored = attachment_object::put_object(relay, device, uid, key, std::move(sealed), sealed_sha256);
//   auto bytes = attachment_object::get_object(relay, device, uid, key);   // capped at 104 MiB
//   auto payload = parse_attachment_blob_payload(stored_text);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachments/blob_payload.h"
#include "sync/keys.h"
#include "sync/wire/error.h"
#include "sync/wire/http.h"

namespace velbrin::sync::wire {

namespace attachment_object {

inline constexpr std::uint64_t kMaxObjectBytes = 109'051'904;
inline constexpr std::uint64_t kMaxControlBytes = 65'536;
inline constexpr std::int64_t kObjectBudgetS = 4'362;
inline constexpr std::int64_t kControlBudgetS = 60;

struct PutAttachmentResponse {
  std::int64_t stored_bytes = 0;
};
struct DeleteAttachmentResponse {
  bool deleted = false;
  std::int64_t freed_bytes = 0;
};

[[nodiscard]] WireResult<RelayClient> object_client(std::string_view method);
// Reads the body within limit bytes and the budget (checked after every non-empty piece).
[[nodiscard]] WireResult<std::vector<std::uint8_t>> read_capped(Response& res, std::uint64_t limit,
                                                                std::chrono::nanoseconds budget,
                                                                std::string_view label);
[[nodiscard]] WireError object_error_from_response(Response& res);
// "60s", "4362s", "4362.25s".
[[nodiscard]] std::string format_seconds(std::chrono::nanoseconds d);

// Each request ends within about a quarter of a second once `stop` is set (a transport error
// "request stopped"), whatever its time budget: an object's budget is over an hour.
[[nodiscard]] WireResult<std::vector<std::uint8_t>> get_object(std::string_view relay_url,
                                                               const keys::DeviceKeys& device,
                                                               std::string_view user_id, std::string_view object_key,
                                                               const std::atomic<bool>* stop = nullptr);
// The sealed bytes are sent as they are (moved in, not copied); their SHA-256 in hex, when the
// caller has it, signs the request without hashing the body again.
[[nodiscard]] WireResult<std::int64_t> put_object(std::string_view relay_url, const keys::DeviceKeys& device,
                                                  std::string_view user_id, std::string_view object_key,
                                                  std::string sealed, std::string_view sealed_sha256_hex = {},
                                                  const std::atomic<bool>* stop = nullptr);
// The same for bytes held elsewhere: they are copied once into the request.
[[nodiscard]] WireResult<std::int64_t> put_object(std::string_view relay_url, const keys::DeviceKeys& device,
                                                  std::string_view user_id, std::string_view object_key,
                                                  std::span<const std::uint8_t> bytes,
                                                  const std::atomic<bool>* stop = nullptr);
[[nodiscard]] WireResult<DeleteAttachmentResponse> delete_object(std::string_view relay_url,
                                                                 const keys::DeviceKeys& device,
                                                                 std::string_view user_id,
                                                                 std::string_view object_key,
                                                                 const std::atomic<bool>* stop = nullptr);

}  // namespace attachment_object

// attachment_blob payloads have one reader and writer, owned by the attachments module; the wire
// names are the same functions.
using attachments::AttachmentBlobPayload;
using attachments::parse_attachment_blob_payload;
using attachments::serialize_attachment_blob_payload;

}  // namespace velbrin::sync::wire
