// One attachment as the commands answer it, and the media type guessed from a file name.
//
//   AttachmentRow row{hash, "Photo.JPG", guess_mime_type("Photo.JPG"), 1234, true, true, created};
//   nlohmann::ordered_json j = row.to_json();   // keys in the record's fixed order
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::attachments {

struct AttachmentRow {
  std::string blob_hash;
  std::string filename;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;
  bool sync = false;
  bool has_local = false;
  std::string created_at;

  // {"blob_hash", "filename", "mime_type", "size_bytes", "sync", "has_local", "created_at"}.
  nlohmann::ordered_json to_json() const;

  // Columns blob_hash, filename, mime_type, size_bytes, sync, has_local, created_at by position.
  static Result<AttachmentRow> from_row(const db::Row& r);
};

// The type of the name's extension (text after the last "."), lower-cased; none when the name
// has no "." or the extension is not one the table knows.
std::optional<std::string> guess_mime_type(std::string_view filename);

// The application-data folder as the commands see it: the resolver's answer, or its error text.
using DataDir = Result<std::filesystem::path>;

}  // namespace velbrin::attachments
