// AttachmentBlobPayload: the payload of an `attachment_blob` operation, in its three forms.
//   reference   - object_key and object_epoch set, chunks_b64 empty, revoked unset
//   retraction  - revoked true, object_epoch null, object_key the withdrawn object, chunks_b64 empty
//   inline      - chunks_b64 holds the plain bytes as base64 texts (no longer written; still read)
//
//   auto p = attachments::AttachmentBlobPayload::reference(hash, "image/png", 1234, key, 2);
//   p.filename = "photo.png";
//   auto value = attachments::serialize_attachment_blob_payload(p);   // a key-sorted JSON object
//
// The writer adds op, blob_hash, mime_type, size_bytes, chunks_b64, object_key, object_epoch,
// revoked (only when set), filename (only when set) and hlc_ts; as a JSON object value it is
// stored with its keys in ascending byte order. The builders put 0 in hlc_ts: recording the
// operation replaces it with the operation's stamp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace velbrin::attachments {

// Largest inline attachment accepted (104 MiB).
inline constexpr std::int64_t kMaxInlineBytes = 109'051'904;

struct AttachmentBlobPayload {
  std::string op = "attachment_blob";
  std::string blob_hash;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;
  std::vector<std::string> chunks_b64;
  std::optional<std::string> object_key;
  std::optional<std::int64_t> object_epoch;
  std::optional<bool> revoked;
  std::optional<std::string> filename;
  std::int64_t hlc_ts = 0;

  static AttachmentBlobPayload reference(std::string blob_hash, std::optional<std::string> mime_type,
                                         std::int64_t size_bytes, std::string object_key, std::int64_t object_epoch);
  static AttachmentBlobPayload retraction(std::string blob_hash, std::optional<std::string> mime_type,
                                          std::int64_t size_bytes, std::string object_key);

  // Reads the members by name (or an array of the ten values in field order). Unknown members are
  // skipped; a missing required member or a wrong type fails with the JSON reader's text, its type
  // errors naming "struct AttachmentBlobPayload".
  static Result<AttachmentBlobPayload> from_json_object(const nlohmann::json& v);

  // The inline form's bytes: each chunk decoded as strict standard base64 and joined in order,
  // checked against size_bytes. Errors: "attachment size_bytes {} out of range (0..={})",
  // "chunk b64: {}", "attachment chunks exceed declared size_bytes",
  // "attachment reassembled {} bytes, declared {}".
  Result<std::vector<std::uint8_t>> decode_inline_bytes() const;

  bool operator==(const AttachmentBlobPayload&) const = default;
};

// The payload as a JSON object value (keys sorted when written). Never fails in practice; the
// Result keeps the caller's "attachment_blob payload serialize failed: {}" path honest.
Result<nlohmann::json> serialize_attachment_blob_payload(const AttachmentBlobPayload& p);

// Stored payload bytes: a strict parse (a repeated member fails), then from_json_object.
Result<AttachmentBlobPayload> parse_attachment_blob_payload(std::span<const std::uint8_t> bytes);
Result<AttachmentBlobPayload> parse_attachment_blob_payload(std::string_view text);

}  // namespace velbrin::attachments
