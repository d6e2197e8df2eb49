// Finding pages: the full-text search of the search box, the mention picker's lookups, the
// backlinks of a page and the document read of the page preview.
//
//   auto hits = commands::search_pages(db, "hello wor");       // newest page first
//   auto item = commands::get_page_for_mention(db, page_id);   // nullopt: no such page
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "error/error.h"
#include "models/answers.h"

namespace velbrin::commands {

// A PageMentionItem by column name (id, date, page_number, what_matters_now, lineage_id, lineage_mode).
Result<models::PageMentionItem> read_page_mention_row(const db::Row& row);

// Command search_pages (db; query).
[[nodiscard]] Result<std::vector<models::PageSummary>> search_pages(db::DbHandle& db, std::string_view query);

// The mention columns of one page; absent when no page has the id (lock held by the caller).
[[nodiscard]] Result<std::optional<models::PageMentionItem>> load_page_mention_item(const db::Connection& conn,
                                                                                    std::string_view page_id);
[[nodiscard]] Result<std::optional<models::PageMentionItem>> read_page_for_mention(const db::Connection& conn,
                                                                                   std::string_view page_id);
// Command get_page_for_mention (db; pageId).
[[nodiscard]] Result<std::optional<models::PageMentionItem>> get_page_for_mention(db::DbHandle& db,
                                                                                  std::string_view page_id);

// The mention picker's search: notes or trail names containing the query, newest change first.
[[nodiscard]] Result<std::vector<models::PageMentionItem>> query_pages_for_mention(const db::Connection& conn,
                                                                                   std::string_view query,
                                                                                   std::int64_t limit);
// Command search_pages_for_mention (db; query, limit).
[[nodiscard]] Result<std::vector<models::PageMentionItem>> search_pages_for_mention(db::DbHandle& db,
                                                                                    std::string_view query,
                                                                                    std::int64_t limit);
// The pages whose documents mention the target, newest change first.
[[nodiscard]] Result<std::vector<models::PageMentionItem>> query_page_backlinks(const db::Connection& conn,
                                                                                std::string_view target_page_id);
// Command get_backlinks_for_page (db; pageId).
[[nodiscard]] Result<std::vector<models::PageMentionItem>> get_backlinks_for_page(db::DbHandle& db,
                                                                                  std::string_view target_page_id);
// Command load_page_content_for_modal (db; pageId): the document text, "" when NULL.
[[nodiscard]] Result<std::string> load_page_content_for_modal(db::DbHandle& db, std::string_view page_id);

}  // namespace velbrin::commands
