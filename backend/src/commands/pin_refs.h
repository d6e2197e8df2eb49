// The pin mentions of one page (table pin_refs), rebuilt from its whole document on every save.
// Derived data: never recorded as an operation; each device builds its own rows.
//
//   if (auto r = commands::refresh_pin_refs(guard.conn(), page_id, content_json); !r) return fail(r.error());
//
// Runs inside the caller's hold of the database lock and opens no transaction of its own.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::commands {

// A document that is not JSON changes nothing; otherwise the page's rows become one per pinRef
// pin id, stamped with the current UTC time. The first database error is returned.
[[nodiscard]] Result<void> refresh_pin_refs(const db::Connection& conn, std::string_view page_id,
                                            std::string_view content_json);
// The same for a document the caller has already parsed.
[[nodiscard]] Result<void> refresh_pin_refs_of(const db::Connection& conn, std::string_view page_id,
                                               const nlohmann::json& doc);

}  // namespace velbrin::commands
