// The page full-text rows: one row of pages_fts per page, rewritten whole (delete, then insert).
//
//   search::reindex_page(guard.conn(), page_id);          // after a note changed outside the save
//   auto n = search::reindex_all_if_needed(guard.conn()); // once at start-up
//
// Every function runs inside the caller's hold of the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "error/error.h"

namespace velbrin::search {

// Presence of this setting (any value) means the index follows the current extraction rules.
inline constexpr std::string_view kReindexSettingKey = "fts_reindex_v2_block_titles";

// The three page notes the row copies.
struct PageNotes {
  std::optional<std::string> what_matters_now;
  std::optional<std::string> what_shifted;
  std::optional<std::string> voice_memo_transcript;
};

// The full-text rows of one page (bind the page id). page_id is an UNINDEXED column, so
// "WHERE page_id = ?" on pages_fts reads the whole table; the rows are found instead through the
// index that the schema keeps on the stored page ids of the table's content (c0 is page_id).
inline constexpr std::string_view kRowsOfPage = "rowid IN (SELECT id FROM pages_fts_content WHERE c0 = ?)";

// Removes the page's row ("DELETE FROM pages_fts WHERE page_id = ?", through kRowsOfPage).
[[nodiscard]] Result<void> delete_page_row(const db::Connection& conn, std::string_view page_id);
// "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) ..."
[[nodiscard]] Result<void> insert_page_row(const db::Connection& conn, std::string_view page_id, std::string_view text,
                                           const PageNotes& notes);

// Rewrites one page's row from the page as stored; a missing page changes nothing, failures are
// logged (target velbrin_lib::search) and never reported.
void reindex_page(const db::Connection& conn, std::string_view page_id);

// What a page's row is built from, as stored in pages.
struct IndexedPage {
  std::optional<std::string> content_json;
  PageNotes notes;
};
// The page's stored document and notes; absent when the page does not exist.
[[nodiscard]] Result<std::optional<IndexedPage>> read_indexed_page(const db::Connection& conn, std::string_view page_id);
// The second half of reindex_page: the row rewritten with text (page_text of the stored document,
// which a caller that has parsed it already passes in) and the stored notes; failures are logged.
void rewrite_page_row(const db::Connection& conn, std::string_view page_id, std::string_view text,
                      const PageNotes& notes);
// Rewrites every page's row; answers the number written or the first error's text.
[[nodiscard]] Result<std::int64_t> rebuild(const db::Connection& conn);
// Absent when the setting is present; else rebuilds, writes the setting "done" and answers the count.
[[nodiscard]] Result<std::optional<std::int64_t>> reindex_all_if_needed(const db::Connection& conn);

}  // namespace velbrin::search
