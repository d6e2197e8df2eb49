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

struct Stored {
  std::string content;
  std::optional<std::string> title;
};

// Attaches the pin to this page (turning 'orphaned' into 'open') and stamps it, and answers its
// stored cache: the statement leaves content and title as they are, so what it returns is what
// was stored, and one pass over the row both reads the cache and writes the stamp. No row: absent.
Result<std::optional<Stored>> stamp_and_read_cache(const db::Connection& conn, std::string_view page_id,
                                                   const std::string& now, const std::string& id) {
  return db::cached_query_opt(conn,
                              "UPDATE shared_objects SET source_page_id = ?, status = CASE WHEN status = 'orphaned' THEN "
                              "'open' ELSE status END, updated_at = ? WHERE id = ? RETURNING content, title",
                              {page_id, now, id}, [](const db::Row& r) -> Result<Stored> {
                                auto c = r.text(0);
                                if (!c) return fail(c.error());
                                auto t = r.opt_text(1);
                                if (!t) return fail(t.error());
                                return Stored{std::move(*c), std::move(*t)};
                              });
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
      auto stored = stamp_and_read_cache(conn, page_id, now, id);
      if (!stored) {
        failed = stored.error();
        return ok();
      }
      // A pin without a row is left out: its UPDATE touched nothing.
      if (!*stored) continue;
      const auto& blocks = pinned.by_id.at(id);
      std::string cache = pin_cache_text(blocks);
      PinTitle title = pin_cache_title(*blocks.front());
      if (cache == (*stored)->content && (!title.present || title.value == (*stored)->title)) continue;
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
