#include "commands/pin_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "commands/document_walk.h"
#include "commands/shared.h"
#include "db/statement_cache.h"
#include "json/write.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::commands {

std::string pin_cache_text(const std::vector<const nlohmann::json*>& blocks) {
  if (blocks.size() == 1) return json::dump_compact_sorted(*blocks.front());
  nlohmann::json wrapper = nlohmann::json::object();
  wrapper["content"] = nlohmann::json::array();
  for (const auto* b : blocks) wrapper["content"].push_back(*b);
  wrapper["type"] = "doc";
  return json::dump_compact_sorted(wrapper);
}

PinTitle pin_cache_title(const nlohmann::json& first_block) {
  PinTitle t;
  auto a = first_block.find("attrs");
  if (a == first_block.end() || !a->is_object()) return t;
  auto bt = a->find("blockTitle");
  if (bt == a->end()) return t;
  t.present = true;
  if (bt->is_string()) {
    std::string_view trimmed = text::trim(bt->get_ref<const std::string&>());
    if (!trimmed.empty()) t.value = std::string(trimmed);
  }
  return t;
}

namespace {

// Attaches the pin to this page (turning 'orphaned' into 'open') and stamps it, and answers whether
// its stored cache already is `cache` (and its title `title`, when the block has one): one pass
// over the row both writes the stamp and compares the cache in place, and the statement leaves
// content and title as they are. The cache is bound where it stands (SQLITE_STATIC: it outlives
// the step) rather than through Params, which would copy it twice. No row: absent.
Result<std::optional<bool>> stamp_and_compare(const db::Connection& conn, std::string_view page_id, const std::string& now,
                                              const std::string& id, const std::string& cache, const PinTitle& title) {
  auto st = db::cached_statement(conn,
                                 "UPDATE shared_objects SET source_page_id = ?1, status = CASE WHEN status = 'orphaned' "
                                 "THEN 'open' ELSE status END, updated_at = ?2 WHERE id = ?3 "
                                 "RETURNING content IS ?4 AND (NOT ?5 OR title IS ?6)",
                                 {page_id, now, id, db::Null{}, title.present, title.value});
  if (!st) return fail(st.error());
  sqlite3_stmt* raw = (*st)->raw();
  const int rc = sqlite3_bind_text64(raw, 4, cache.data(), cache.size(), SQLITE_STATIC, SQLITE_UTF8);
  struct Unbind {
    sqlite3_stmt* st;
    ~Unbind() {
      (void)sqlite3_reset(st);
      (void)sqlite3_bind_null(st, 4);
    }
  } unbind{raw};
  db::StatementLease lease(*st);
  if (rc != SQLITE_OK) return fail(conn.last_error());
  auto has = (*st)->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<bool>{};
  auto same = (*st)->row().boolean(0);
  if (!same) return fail(same.error());
  return std::optional<bool>(*same);
}

Result<void> write_cache(const db::Connection& conn, const PinCacheChange& c) {
  auto w = c.title.present ? db::cached_run(conn, "UPDATE shared_objects SET content = ?, title = ? WHERE id = ?",
                                            {c.content, c.title.value, c.pin_id})
                           : db::cached_run(conn, "UPDATE shared_objects SET content = ? WHERE id = ?",
                                            {c.content, c.pin_id});
  if (!w) return fail(w.error());
  return ok();
}

// Orphans this page's open pins whose block is gone. The id test comes before the status one,
// which sits behind the content in the row: a pin the document still holds is passed over unread.
Result<void> orphan_gone(const db::Connection& conn, std::string_view page_id, const std::string& now,
                         const std::vector<std::string>& all_ids) {
  std::string sql = "UPDATE shared_objects SET status = 'orphaned', updated_at = ? WHERE source_page_id = ?";
  db::Params params{now, page_id};
  if (!all_ids.empty()) {
    sql += " AND id NOT IN (" + placeholder_list(all_ids.size()) + ")";
    params.insert(params.end(), all_ids.begin(), all_ids.end());
  }
  sql += " AND status = 'open'";
  if (auto o = conn.execute(sql, params); !o) return fail(o.error());
  return ok();
}

}  // namespace

Result<std::vector<PinCacheChange>> refresh_pin_caches(const db::Connection& conn, std::string_view page_id,
                                                       std::string_view content_json) {
  auto doc = parse_document(content_json);
  if (!doc) return std::vector<PinCacheChange>{};
  return refresh_pin_caches_of(conn, page_id, *doc);
}

Result<std::vector<PinCacheChange>> refresh_pin_caches_of(const db::Connection& conn, std::string_view page_id,
                                                          const nlohmann::json& doc) {
  std::vector<PinCacheChange> changes;
  PinnedNodes pinned;
  collect_pinned_nodes(doc, pinned);
  const std::string now = time::now_rfc3339();

  // Rows written before a failing statement stay written, as they would without a transaction;
  // on an autocommit connection the savepoint only makes all the writes one commit.
  std::optional<Error> failed;
  auto body = [&]() -> Result<void> {
    // Pin by pin in document order, each one's new cache written as soon as it is known.
    for (const auto& id : pinned.order) {
      const auto& blocks = pinned.by_id.at(id);
      std::string cache = pin_cache_text(blocks);
      PinTitle title = pin_cache_title(*blocks.front());
      auto same = stamp_and_compare(conn, page_id, now, id, cache, title);
      if (!same) {
        failed = same.error();
        return ok();
      }
      // A pin without a row is left out: its UPDATE touched nothing.
      if (!*same || **same) continue;
      changes.push_back(PinCacheChange{id, std::move(cache), std::move(title)});
      if (auto w = write_cache(conn, changes.back()); !w) {
        failed = w.error();
        return ok();
      }
    }
    if (auto o = orphan_gone(conn, page_id, now, pinned.order); !o) failed = o.error();
    return ok();
  };
  if (sqlite3_get_autocommit(conn.raw())) {
    if (auto sp = db::with_savepoint(conn, "refresh_pin_caches", body); !sp) return fail(failed ? *failed : sp.error());
  } else {
    (void)body();
  }
  if (failed) return fail(*failed);
  return changes;
}

}  // namespace velbrin::commands
