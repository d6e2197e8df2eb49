#include "commands/pin_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "commands/document_walk.h"
#include "commands/shared.h"
#include "json/write.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::commands {

std::string pin_cache_text(const std::vector<nlohmann::json>& blocks) {
  if (blocks.size() == 1) return json::dump_compact_sorted(blocks.front());
  nlohmann::json wrapper = nlohmann::json::object();
  wrapper["content"] = nlohmann::json::array();
  for (const auto& b : blocks) wrapper["content"].push_back(b);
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

// The stored cache of every listed pin that has a row: the per-pin read
// "SELECT content, title FROM shared_objects WHERE id = ?" done for a chunk of ids at a time.
Result<std::unordered_map<std::string, Stored>> read_stored_caches(const db::Connection& conn,
                                                                   const std::vector<std::string>& ids) {
  std::unordered_map<std::string, Stored> out;
  out.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    const std::size_t n = std::min(kIdsPerStatement, ids.size() - at);
    db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto rows = conn.query_map("SELECT id, content, title FROM shared_objects WHERE id IN (" + placeholder_list(n) + ")",
                               params, [](const db::Row& r) -> Result<std::pair<std::string, Stored>> {
                                 auto id = r.text(0);
                                 if (!id) return fail(id.error());
                                 auto c = r.text(1);
                                 if (!c) return fail(c.error());
                                 auto t = r.opt_text(2);
                                 if (!t) return fail(t.error());
                                 return std::pair{std::move(*id), Stored{std::move(*c), std::move(*t)}};
                               });
    if (!rows) return fail(rows.error());
    for (auto& [id, stored] : *rows) out.emplace(std::move(id), std::move(stored));
  }
  return out;
}

// The writes of one refresh. Pins whose cache is unchanged get the per-pin UPDATE without
// the values they already hold (content and title), for a chunk of ids at a time.
Result<void> write_caches(const db::Connection& conn, std::string_view page_id, const std::string& now,
                          const std::vector<PinCacheChange>& changed, const std::vector<std::string>& unchanged,
                          const std::vector<std::string>& all_ids) {
  for (const auto& c : changed) {
    Result<std::int64_t> w =
        c.title.present
            ? conn.execute("UPDATE shared_objects SET content = ?, title = ?, source_page_id = ?, status = CASE WHEN "
                           "status = 'orphaned' THEN 'open' ELSE status END, updated_at = ? WHERE id = ?",
                           {c.content, c.title.value, page_id, now, c.pin_id})
            : conn.execute("UPDATE shared_objects SET content = ?, source_page_id = ?, status = CASE WHEN status = "
                           "'orphaned' THEN 'open' ELSE status END, updated_at = ? WHERE id = ?",
                           {c.content, page_id, now, c.pin_id});
    if (!w) return fail(w.error());
  }
  for (std::size_t at = 0; at < unchanged.size(); at += kIdsPerStatement) {
    const std::size_t n = std::min(kIdsPerStatement, unchanged.size() - at);
    db::Params params{page_id, now};
    params.insert(params.end(), unchanged.begin() + static_cast<std::ptrdiff_t>(at),
                  unchanged.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto w = conn.execute("UPDATE shared_objects SET source_page_id = ?, status = CASE WHEN status = 'orphaned' THEN "
                          "'open' ELSE status END, updated_at = ? WHERE id IN (" + placeholder_list(n) + ")",
                          params);
    if (!w) return fail(w.error());
  }

  std::string sql = "UPDATE shared_objects SET status = 'orphaned', updated_at = ? WHERE source_page_id = ? AND status = 'open'";
  db::Params params{now, page_id};
  if (!all_ids.empty()) {
    sql += " AND id NOT IN (" + placeholder_list(all_ids.size()) + ")";
    params.insert(params.end(), all_ids.begin(), all_ids.end());
  }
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

  auto stored = read_stored_caches(conn, pinned.order);
  if (!stored) return fail(stored.error());
  // A pin without a row is left out: its UPDATE would touch nothing.
  std::vector<std::string> unchanged;
  for (const auto& id : pinned.order) {
    auto row = stored->find(id);
    if (row == stored->end()) continue;
    const auto& blocks = pinned.by_id.at(id);
    std::string cache = pin_cache_text(blocks);
    PinTitle title = pin_cache_title(blocks.front());
    const bool changed = cache != row->second.content || (title.present && title.value != row->second.title);
    if (changed) changes.push_back(PinCacheChange{id, std::move(cache), std::move(title)});
    else unchanged.push_back(id);
  }

  // Rows written before a failing statement stay written, as they would without a transaction;
  // on an autocommit connection the savepoint only makes all the writes one commit.
  std::optional<Error> failed;
  auto body = [&]() -> Result<void> {
    if (auto w = write_caches(conn, page_id, now, changes, unchanged, pinned.order); !w) failed = w.error();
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
