/*
 * Turns a database row into an attachment record and the record into ordered JSON, and separately
 * looks up a media type by file extension.
 */
#include "attachments/records/row.h"

#include <array>
#include <utility>

#include "search/unicode.h"

namespace velbrin::attachments {

// Reads by position, so the caller's SELECT must keep the column order. The first column that
// fails to read ends the call with its error, and only the media type may be null. Any non-zero
// integer counts as true for the two flags.
Result<AttachmentRow> AttachmentRow::from_row(const db::Row& r) {
  AttachmentRow out;
  auto hash = r.text(0);
  if (!hash) return fail(hash.error());
  auto name = r.text(1);
  if (!name) return fail(name.error());
  auto mime = r.opt_text(2);
  if (!mime) return fail(mime.error());
  auto size = r.integer(3);
  if (!size) return fail(size.error());
  auto sync = r.integer(4);
  if (!sync) return fail(sync.error());
  auto local = r.integer(5);
  if (!local) return fail(local.error());
  auto created = r.text(6);
  if (!created) return fail(created.error());
  out.blob_hash = std::move(*hash);
  out.filename = std::move(*name);
  out.mime_type = std::move(*mime);
  out.size_bytes = *size;
  out.sync = *sync != 0;
  out.has_local = *local != 0;
  out.created_at = std::move(*created);
  return out;
}

nlohmann::ordered_json AttachmentRow::to_json() const {
  const AttachmentRow& row = *this;
  nlohmann::ordered_json j;
  j["blob_hash"] = row.blob_hash;
  j["filename"] = row.filename;
  // A missing type is written as null, so the key is present in each record.
  j["mime_type"] = row.mime_type ? nlohmann::ordered_json(*row.mime_type) : nlohmann::ordered_json(nullptr);
  j["size_bytes"] = row.size_bytes;
  j["sync"] = row.sync;
  j["has_local"] = row.has_local;
  j["created_at"] = row.created_at;
  return j;
}

std::optional<std::string> guess_mime_type(std::string_view filename) {
  // Keep the 16 equal to the number of entries: spare slots would hold empty pairs, and a name
  // ending in "." would then match one and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"md", "text/plain"},        {"txt", "text/plain"},        {"csv", "text/csv"},
      {"json", "application/json"}, {"pdf", "application/pdf"},   {"zip", "application/zip"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},       {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},         {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  }};
  // ext below is a view into this string, so it must stay alive until the lookup ends.
  const std::string lower = search::to_lower_full(filename);
  // The last dot decides: "a.tar.ZIP" gives "zip" and so application/zip, while "notes." gives an
  // empty extension that matches no entry.
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view ext = std::string_view(lower).substr(dot + 1);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return std::nullopt;
}

}  // namespace velbrin::attachments
