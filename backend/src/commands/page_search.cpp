#include "commands/page_search.h"

#include "commands/days.h"
#include "commands/shared.h"
#include "search/fts_query.h"
#include "search/unicode.h"
#include "text/white_space.h"

namespace velbrin::commands {
namespace {

constexpr std::string_view kMentionColumns =
    "SELECT p.id, p.date, p.page_number, p.what_matters_now, p.lineage_id, l.mode AS lineage_mode ";

}  // namespace

Result<models::PageMentionItem> read_page_mention_row(const db::Row& row) {
  models::PageMentionItem m;
  auto id = row.text("id");
  if (!id) return fail(id.error());
  auto date = row.text("date");
  if (!date) return fail(date.error());
  auto num = row.integer("page_number");
  if (!num) return fail(num.error());
  auto wmn = row.opt_text("what_matters_now");
  if (!wmn) return fail(wmn.error());
  auto lid = row.opt_text("lineage_id");
  if (!lid) return fail(lid.error());
  auto mode = row.opt_text("lineage_mode");
  if (!mode) return fail(mode.error());
  m.page_id = std::move(*id);
  m.date = std::move(*date);
  m.page_number = *num;
  m.what_matters_now = std::move(*wmn);
  m.lineage_id = std::move(*lid);
  m.lineage_mode = std::move(*mode);
  return m;
}

Result<std::vector<models::PageSummary>> search_pages(db::DbHandle& db, std::string_view query) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  std::vector<models::PageSummary> out;
  auto expr = search::build_fts_query(query);
  if (!expr) return out;
  auto ids = search::query_matching_page_ids(conn, *expr);
  if (!ids) return fail(db_error_to_string(ids.error()));
  for (const auto& id : *ids) {
    auto page = absent_if_no_rows(read_page(conn, id));
    if (!page) return fail(db_error_to_string(page.error()));
    if (!*page) continue;
    auto s = focus_list_summary(conn, **page);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::optional<models::PageMentionItem>> load_page_mention_item(const db::Connection& conn,
                                                                      std::string_view page_id) {
  auto r = absent_if_no_rows(conn.query_row(
      std::string(kMentionColumns) + "FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id WHERE p.id = ?",
      {page_id}, read_page_mention_row));
  if (!r) return fail(db_error_to_string(r.error()));
  return *r;
}

Result<std::optional<models::PageMentionItem>> read_page_for_mention(const db::Connection& conn,
                                                                     std::string_view page_id) {
  return load_page_mention_item(conn, page_id);
}

Result<std::optional<models::PageMentionItem>> get_page_for_mention(db::DbHandle& db, std::string_view page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  return load_page_mention_item(guard->conn(), page_id);
}

Result<std::vector<models::PageMentionItem>> query_pages_for_mention(const db::Connection& conn,
                                                                     std::string_view query, std::int64_t limit) {
  const std::string_view trimmed = text::trim(query);
  const std::int64_t effective = limit >= 1 ? limit : 50;
  Result<std::vector<models::PageMentionItem>> r =
      trimmed.empty()
          ? conn.query_map(std::string(kMentionColumns) +
                               "FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id ORDER BY p.updated_at DESC "
                               "LIMIT ?1",
                           {effective}, read_page_mention_row)
          : conn.query_map(std::string(kMentionColumns) +
                               "FROM pages p LEFT JOIN lineages l ON l.id = p.lineage_id WHERE "
                               "lower(IFNULL(p.what_matters_now, '')) LIKE ?1 OR lower(IFNULL(l.name, '')) LIKE ?1 "
                               "ORDER BY p.updated_at DESC LIMIT ?2",
                           {"%" + search::to_lower_full(trimmed) + "%", effective}, read_page_mention_row);
  if (!r) return fail(db_error_to_string(r.error()));
  return r;
}

Result<std::vector<models::PageMentionItem>> search_pages_for_mention(db::DbHandle& db, std::string_view query,
                                                                      std::int64_t limit) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  return query_pages_for_mention(guard->conn(), query, limit);
}

Result<std::vector<models::PageMentionItem>> query_page_backlinks(const db::Connection& conn,
                                                                  std::string_view target_page_id) {
  auto r = conn.query_map(std::string(kMentionColumns) +
                              "FROM page_refs r JOIN pages p ON p.id = r.source_page_id LEFT JOIN lineages l ON l.id "
                              "= p.lineage_id WHERE r.target_page_id = ? ORDER BY p.updated_at DESC",
                          {target_page_id}, read_page_mention_row);
  if (!r) return fail(db_error_to_string(r.error()));
  return r;
}

Result<std::vector<models::PageMentionItem>> get_backlinks_for_page(db::DbHandle& db, std::string_view target_page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  return query_page_backlinks(guard->conn(), target_page_id);
}

Result<std::string> load_page_content_for_modal(db::DbHandle& db, std::string_view page_id) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  auto r = guard->conn().query_row("SELECT content_json FROM pages WHERE id = ?", {page_id},
                                   [](const db::Row& row) { return row.opt_text(0); });
  if (!r) return fail(db_error_to_string(r.error()));
  return r->value_or(std::string());
}

}  // namespace velbrin::commands
