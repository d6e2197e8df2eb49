// The caches of the pins taken from a page: each pin's content (the compact, key-sorted JSON of
// its block, or {"content":[blocks...],"type":"doc"} when several blocks carry its id) and title
// (the block's trimmed blockTitle), re-derived at every save of the page.
//
//   auto changes = commands::refresh_pin_caches(guard.conn(), page_id, content_json);
//   if (!changes) return fail(changes.error());
//   commands::emit_pin_cache_updates(*engine, guard.conn(), *changes);   // page_content.h
//
// Runs inside the caller's hold of the database lock. Its effects are those of one statement after
// another with no transaction (a failure keeps the rows written before it); on a connection that
// is outside any transaction its writes are grouped in one SAVEPOINT that is released even after
// a failure, so a save outside a transaction costs one commit instead of one per pin.
//
// Cost: one parse (none for the _of form), one read of the stored caches per 256 pin ids, one
// UPDATE per changed cache, one UPDATE per 256 unchanged ones (which keeps content and title as
// they are and moves, reopens and restamps the pin), and the orphaning statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::commands {

// What a block's blockTitle says about the pin's title.
struct PinTitle {
  bool present = false;              // the block has an attrs object holding "blockTitle"
  std::optional<std::string> value;  // trimmed non-blank text; null otherwise
  bool operator==(const PinTitle&) const = default;
};

// A pin whose cached content or title the save changed.
struct PinCacheChange {
  std::string pin_id;
  std::string content;
  PinTitle title;  // absent (not present) when the block has no blockTitle key
  bool operator==(const PinCacheChange&) const = default;
};

// The cache text of a pin's blocks (at least one), and the title taken from the first.
std::string pin_cache_text(const std::vector<const nlohmann::json*>& blocks);
PinTitle pin_cache_title(const nlohmann::json& first_block);

// Rewrites the cache of every pin whose block the document holds (attaching it to this page and
// turning 'orphaned' into 'open'), orphans this page's open pins whose block is gone, and answers
// the pins whose cache changed. A document that is not JSON changes nothing.
[[nodiscard]] Result<std::vector<PinCacheChange>> refresh_pin_caches(const db::Connection& conn,
                                                                     std::string_view page_id,
                                                                     std::string_view content_json);
// The same for a document the caller has already parsed (the save parses it once for every
// derived row).
[[nodiscard]] Result<std::vector<PinCacheChange>> refresh_pin_caches_of(const db::Connection& conn,
                                                                        std::string_view page_id,
                                                                        const nlohmann::json& doc);

}  // namespace velbrin::commands
