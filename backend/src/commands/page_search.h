// Finding pages: the full-text search of the search box, the mention picker's lookups, the
// backlinks of a page and the document read of the page preview.
//
//   auto hits = commands::search_pages(db, "hello wor");       // newest page first, every match
//   auto page = commands::search_pages_window(db, "hel", 0, 50); // the first 50, with snippets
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

// One result of the search box: the page's summary without its document (content_json absent)
// and a short extract of the indexed text around the first match, in "snippet".
struct SearchHit {
  models::PageSummary summary;
  std::string snippet;

  nlohmann::ordered_json to_json() const;
  bool operator==(const SearchHit&) const = default;
};

// The results the search box asks for at once, and the longest extract, in words.
inline constexpr std::int64_t kSearchPageSize = 50;
inline constexpr int kSnippetWords = 16;

// Results offset .. offset + limit - 1 of search_pages, in the same order and with the same
// summaries but without documents, each with its snippet. A window past the last match is empty;
// limit < 1 means kSearchPageSize, offset < 0 means 0. The pages outside the window are never read.
[[nodiscard]] Result<std::vector<SearchHit>> search_pages_window(db::DbHandle& db, std::string_view query,
                                                                 std::int64_t offset, std::int64_t limit);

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
