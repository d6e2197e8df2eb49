// insert_attachment: the one way bytes become an attachment (added files, pasted bytes, images
// of the backfill). The blob is written and the row upserted under one hold of the database lock,
// so a garbage-collection sweep, which holds the same lock for its whole run, can never delete a
// blob between its write and the row that says it is here.
//
//   auto row = attachments::insert_attachment(data_dir, db, bytes, "photo.png", std::nullopt, std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "attachments/records/row.h"
#include "db/handle.h"
#include "error/error.h"

namespace velbrin::attachments {

// The wait before the first upload of an attachment whose sharing followed the sync set-up.
inline constexpr std::int64_t kFirstUploadDelayMs = 20'000;

// `sync`: true shares, false keeps the bytes on this device, none follows the sync set-up (shared
// when sync is on and configured, with the first upload held back by kFirstUploadDelayMs).
// Errors: "file is empty", "file is {} bytes; v0.4 caps attachments at {}", the resolver's text,
// "write blob: {}", the lock's text and database texts.
[[nodiscard]] Result<AttachmentRow> insert_attachment(const DataDir& data_dir, db::DbHandle& db,
                                                      std::span<const std::uint8_t> bytes, std::string_view filename,
                                                      const std::optional<std::string>& mime_type,
                                                      std::optional<bool> sync);

}  // namespace velbrin::attachments
