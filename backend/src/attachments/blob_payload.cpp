/*
 * Builds, reads and writes the record that announces or withdraws an attachment. Text is parsed to
 * JSON and then to the struct, with the first bad field ending the read; inline content stays
 * base64 until decode_inline_bytes joins and checks it.
 */
#include "attachments/blob_payload.h"

#include <fmt/format.h>

#include "encoding/base64.h"
#include "json/parse.h"
#include "json/read.h"

namespace velbrin::attachments {

namespace {

constexpr std::string_view kRecord = "struct AttachmentBlobPayload";

// Returns from the enclosing function on an error, so it fits only where a Result is returned. The
// loop makes it a single statement.
#define VELBRIN_TAKE(dst, expr)                          \
  do {                                                   \
    auto r_ = (expr);                                    \
    if (!r_) return fail(r_.error());                    \
    (dst) = std::move(*r_);                              \
  } while (0)

}  // namespace

// Leaves revoked unset, which is what separates a reference from a retraction; op and hlc_ts keep
// the struct's defaults.
AttachmentBlobPayload AttachmentBlobPayload::reference(std::string blob_hash, std::optional<std::string> mime_type,
                                                       std::int64_t size_bytes, std::string object_key,
                                                       std::int64_t object_epoch) {
  AttachmentBlobPayload p;
  p.blob_hash = std::move(blob_hash);
  p.mime_type = std::move(mime_type);
  p.size_bytes = size_bytes;
  p.object_key = std::move(object_key);
  p.object_epoch = object_epoch;
  return p;
}

// Sets no epoch: the object key alone names what is withdrawn.
AttachmentBlobPayload AttachmentBlobPayload::retraction(std::string blob_hash, std::optional<std::string> mime_type,
                                                        std::int64_t size_bytes, std::string object_key) {
  AttachmentBlobPayload p;
  p.blob_hash = std::move(blob_hash);
  p.mime_type = std::move(mime_type);
  p.size_bytes = size_bytes;
  p.object_key = std::move(object_key);
  p.revoked = true;
  return p;
}

// Accepts two shapes: an array with the ten fields by position, or an object with them by name.
// The positions 0 to 9 are part of the format, so a reordered or added field changes what existing
// arrays mean.
Result<AttachmentBlobPayload> AttachmentBlobPayload::from_json_object(const nlohmann::json& v) {
  AttachmentBlobPayload p;
  if (v.is_array()) {
    if (v.size() != 10) return fail(fmt::format("invalid length {}, expected {} with 10 elements", v.size(), kRecord));
    VELBRIN_TAKE(p.op, json::to_string(v[0]));
    VELBRIN_TAKE(p.blob_hash, json::to_string(v[1]));
    VELBRIN_TAKE(p.mime_type, json::to_opt_string(v[2]));
    VELBRIN_TAKE(p.size_bytes, json::to_i64(v[3]));
    VELBRIN_TAKE(p.chunks_b64, json::to_string_list(v[4]));
    VELBRIN_TAKE(p.object_key, json::to_opt_string(v[5]));
    VELBRIN_TAKE(p.object_epoch, json::to_opt_i64(v[6]));
    VELBRIN_TAKE(p.revoked, json::to_opt_bool(v[7]));
    VELBRIN_TAKE(p.filename, json::to_opt_string(v[8]));
    VELBRIN_TAKE(p.hlc_ts, json::to_i64(v[9]));
    return p;
  }
  auto f = json::Fields::of(v, kRecord);
  if (!f) return fail(f.error());
  VELBRIN_TAKE(p.op, f->string("op"));
  VELBRIN_TAKE(p.blob_hash, f->string("blob_hash"));
  VELBRIN_TAKE(p.mime_type, f->opt_string("mime_type"));
  VELBRIN_TAKE(p.size_bytes, f->i64("size_bytes"));
  VELBRIN_TAKE(p.chunks_b64, f->string_list("chunks_b64"));
  VELBRIN_TAKE(p.object_key, f->opt_string("object_key"));
  VELBRIN_TAKE(p.object_epoch, f->opt_i64("object_epoch"));
  VELBRIN_TAKE(p.revoked, f->opt_bool("revoked"));
  VELBRIN_TAKE(p.filename, f->opt_string("filename"));
  VELBRIN_TAKE(p.hlc_ts, f->i64("hlc_ts"));
  return p;
}

Result<std::vector<std::uint8_t>> AttachmentBlobPayload::decode_inline_bytes() const {
  // Runs before the cast and the reserve, so a negative size cannot wrap to a huge count and a
  // false one cannot ask for more than kMaxInlineBytes.
  if (size_bytes < 0 || size_bytes > kMaxInlineBytes)
    return fail(fmt::format("attachment size_bytes {} out of range (0..={})", size_bytes, kMaxInlineBytes));
  const auto declared = static_cast<std::size_t>(size_bytes);
  std::vector<std::uint8_t> out;
  out.reserve(declared);
  for (const auto& chunk : chunks_b64) {
    auto bytes = encoding::base64_decode_strict(chunk);
    if (!bytes) return fail(fmt::format("chunk b64: {}", bytes.error().message));
    // Checked per chunk, before appending, so the buffer never outgrows the declared size. With 5
    // declared, chunks of 3 and 3 bytes stop here at 6.
    if (out.size() + bytes->size() > declared) return fail("attachment chunks exceed declared size_bytes");
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  // Catches the opposite case: 5 declared and chunks of 3 and 1 leave 4. A declared 0 without
  // chunks passes and gives an empty result.
  if (out.size() != declared)
    return fail(fmt::format("attachment reassembled {} bytes, declared {}", out.size(), declared));
  return out;
}

// Absent values take two forms: mime_type, object_key and object_epoch are written as null, while
// revoked and filename are left out altogether.
Result<nlohmann::json> serialize_attachment_blob_payload(const AttachmentBlobPayload& p) {
  nlohmann::json o = nlohmann::json::object();
  o["op"] = p.op;
  o["blob_hash"] = p.blob_hash;
  o["mime_type"] = p.mime_type ? nlohmann::json(*p.mime_type) : nlohmann::json(nullptr);
  o["size_bytes"] = p.size_bytes;
  o["chunks_b64"] = p.chunks_b64;
  o["object_key"] = p.object_key ? nlohmann::json(*p.object_key) : nlohmann::json(nullptr);
  o["object_epoch"] = p.object_epoch ? nlohmann::json(*p.object_epoch) : nlohmann::json(nullptr);
  if (p.revoked) o["revoked"] = *p.revoked;
  if (p.filename) o["filename"] = *p.filename;
  o["hlc_ts"] = p.hlc_ts;
  return o;
}

Result<AttachmentBlobPayload> parse_attachment_blob_payload(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail(v.error());
  return AttachmentBlobPayload::from_json_object(*v);
}

// Views the bytes as text without copying them; the length is passed along, so no terminating zero
// is needed.
Result<AttachmentBlobPayload> parse_attachment_blob_payload(std::span<const std::uint8_t> bytes) {
  return parse_attachment_blob_payload(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velbrin::attachments
