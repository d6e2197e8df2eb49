// Where a pin taken from a deleted page ends (which page holds it, and its status), worked out
// from the operations and the current tables, so that every device ends with the same answer
// whatever order the deletion, the pin's own changes and the pages' edits arrived in.
//
//   if (auto r = settle_pins(conn, pins_placed_on(conn, page_id)); !r) log(r.error().message);
//
// A pin is loose when the page it was made on (its creation's source page) has a deletion stamped
// after the pin's creation: that deletion took the pin from its page, wherever it arrives. A loose
// pin is held by the page that now carries its pinned block with the newest content stamp (ties:
// the smaller page id), or by none. Its status is its own newest status change when that change
// is newer than the deletion; otherwise the deletion's: a closed pin stays closed (and is held by
// no page), any other becomes "open" when a page holds it and "orphaned" when none does. A pin
// that is not loose is left as its own operations put it.
//
// The log holds the creation of every pin a device merged or made. A device that took a pin from
// a snapshot has no creation for it: such a pin counts as loose only while it is orphaned without
// a page, and is then held by the page the rule picks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::sync::merge {

// Brings each listed pin to the placement above (ids without a row are passed over; an id listed
// twice is settled once). The first database error ends the walk.
[[nodiscard]] Result<void> settle_pins(const db::Connection& conn, std::vector<std::string> pin_ids);

// The pins the page holds now (source_page_id).
[[nodiscard]] Result<std::vector<std::string>> pins_placed_on(const db::Connection& conn, std::string_view page_id);

// The pins made on the page, by the creations in the log (whether or not the page still holds them).
[[nodiscard]] Result<std::vector<std::string>> pins_made_on(const db::Connection& conn, std::string_view page_id);

// The newest stamp of a pin creation in the log that took a pin from the page after stamp (a
// change of the page newer than a deletion stamped stamp, whether or not the pin is still here).
[[nodiscard]] Result<std::optional<std::int64_t>> newest_pin_taken_after(const db::Connection& conn,
                                                                         std::string_view page_id, std::int64_t stamp);

}  // namespace velbrin::sync::merge
