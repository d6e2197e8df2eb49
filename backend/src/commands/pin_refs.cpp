/*
 * Rebuilds one page's mention rows by deleting them all and inserting one per distinct pin id in
 * the document. The text form parses and hands over to the parsed form. If an insert fails, the
 * delete and earlier inserts stand unless the caller rolls back.
 */
#include "commands/pin_refs.h"

#include <set>
#include <string>

#include "commands/document_walk.h"
#include "commands/shared.h"
#include "db/statement_cache.h"
#include "time/time.h"

namespace velbrin::commands {

Result<void> refresh_pin_refs(const db::Connection& conn, std::string_view page_id, std::string_view content_json) {
  auto doc = parse_document(content_json);
  if (!doc) return ok();
  return refresh_pin_refs_of(conn, page_id, *doc);
}

Result<void> refresh_pin_refs_of(const db::Connection& conn, std::string_view page_id, const nlohmann::json& doc) {
  // A set, so a pin mentioned three times gives one row.
  std::set<std::string> ids;
  collect_pin_ref_ids(doc, ids);
  const std::string now = time::now_rfc3339();
  if (auto d = db::cached_run(conn, "DELETE FROM pin_refs WHERE source_page_id = ?", {page_id}); !d) {
    return fail(d.error());
  }
  for (const auto& id : ids) {
    auto i = db::cached_run(
        conn, "INSERT OR IGNORE INTO pin_refs (source_page_id, target_pin_id, created_at) VALUES (?, ?, ?)",
        {page_id, id, now});
    if (!i) return fail(i.error());
  }
  return ok();
}

}  // namespace velbrin::commands
