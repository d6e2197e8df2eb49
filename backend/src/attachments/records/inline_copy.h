// Whether an attachment's bytes already reached the relay inside a committed operation of the old
// inline form, in which case no object upload is owed for them.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::attachments {

// The caller holds the database lock. Payloads that do not parse are passed over; a database
// failure answers its text.
[[nodiscard]] Result<bool> has_committed_inline_copy(const db::Connection& conn, std::string_view blob_hash);

}  // namespace velbrin::attachments
