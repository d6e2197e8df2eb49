// Making page rows from received operations: a page from its creation (or a re-created page from a
// late content save), and the placeholder a field update makes for a page that has not arrived.
// Both give way to a newer "delete_page" tombstone of the id and never displace another page's
// (date, number) slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::sync::merge {

struct PageFromOp {
  std::string_view id;
  std::string_view date;
  std::int64_t page_number = 0;
  std::optional<std::string> lineage_id = std::nullopt;
  std::optional<std::string> content_json = std::nullopt;
  std::optional<std::string> what_matters_now = std::nullopt;
  std::optional<std::string> what_shifted = std::nullopt;
};

// Inserts the page unless it exists or a newer tombstone refuses it. Each field stamp is the
// operation's when its field carries a value (not blank), else 0.
[[nodiscard]] Result<void> insert_page_from_op(const db::Connection& conn, const PageFromOp& page,
                                               std::int64_t stamp, std::string_view now);
// A page dated today with the next free number and no fields, unless one exists or is refused.
[[nodiscard]] Result<void> ensure_placeholder_page(const db::Connection& conn, std::string_view page_id,
                                                   std::int64_t stamp);
// MAX(page_number) + 1 for the date, 1 for a date with no page.
[[nodiscard]] Result<std::int64_t> next_page_number(const db::Connection& conn, std::string_view date);
// The physical part of a stamp as RFC 3339 text; absent for a stamp of 0 or below.
std::optional<std::string> hlc_to_rfc3339(std::int64_t stamp);

}  // namespace velbrin::sync::merge
