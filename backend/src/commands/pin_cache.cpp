#include "commands/pin_cache.h"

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

Result<std::vector<PinCacheChange>> refresh_pin_caches(const db::Connection& conn, std::string_view page_id,
                                                       std::string_view content_json) {
  std::vector<PinCacheChange> changes;
  auto doc = parse_json_text(content_json);
  if (!doc) return changes;
  PinnedNodes pinned;
  collect_pinned_nodes(*doc, pinned);
  const std::string now = time::now_rfc3339();

  struct Stored {
    std::string content;
    std::optional<std::string> title;
  };
  for (const auto& id : pinned.order) {
    const auto& blocks = pinned.by_id.at(id);
    std::string cache = pin_cache_text(blocks);
    PinTitle title = pin_cache_title(blocks.front());

    auto stored = absent_if_no_rows(conn.query_row(
        "SELECT content, title FROM shared_objects WHERE id = ?", {id}, [](const db::Row& r) -> Result<Stored> {
          auto c = r.text(0);
          if (!c) return fail(c.error());
          auto t = r.opt_text(1);
          if (!t) return fail(t.error());
          return Stored{std::move(*c), std::move(*t)};
        }));
    if (!stored) return fail(stored.error());
    if (*stored) {
      const bool changed = cache != (*stored)->content || (title.present && title.value != (*stored)->title);
      if (changed) changes.push_back(PinCacheChange{id, cache, title});
    }
    Result<std::int64_t> w =
        title.present
            ? conn.execute("UPDATE shared_objects SET content = ?, title = ?, source_page_id = ?, status = CASE WHEN "
                           "status = 'orphaned' THEN 'open' ELSE status END, updated_at = ? WHERE id = ?",
                           {cache, title.value, page_id, now, id})
            : conn.execute("UPDATE shared_objects SET content = ?, source_page_id = ?, status = CASE WHEN status = "
                           "'orphaned' THEN 'open' ELSE status END, updated_at = ? WHERE id = ?",
                           {cache, page_id, now, id});
    if (!w) return fail(w.error());
  }

  std::string sql = "UPDATE shared_objects SET status = 'orphaned', updated_at = ? WHERE source_page_id = ? AND status = 'open'";
  db::Params params{now, page_id};
  if (!pinned.order.empty()) {
    sql += " AND id NOT IN (";
    for (std::size_t i = 0; i < pinned.order.size(); ++i) {
      sql += i ? ",?" : "?";
      params.emplace_back(pinned.order[i]);
    }
    sql += ")";
  }
  if (auto o = conn.execute(sql, params); !o) return fail(o.error());
  return changes;
}

}  // namespace velbrin::commands
