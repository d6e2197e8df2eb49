// The page full-text rows: one row of pages_fts per page, rewritten whole (delete, then insert).
//
//   search::reindex_page(guard.conn(), page_id);          // after a note changed outside the save
//   auto n = search::reindex_all_if_needed(guard.conn()); // in the caller's one hold of the lock
//   auto m = search::reindex_all_if_needed_in_chunks(handle, {}, progress);  // at start-up
//
// Every function on a connection runs inside the caller's hold of the database lock; the chunked
// forms take and release the lock themselves, once per chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"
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
// A page's one row that holds this text and these notes already is left untouched.
void rewrite_page_row(const db::Connection& conn, std::string_view page_id, std::string_view text,
                      const PageNotes& notes);
// Rewrites every page's row; answers the number written or the first error's text.
[[nodiscard]] Result<std::int64_t> rebuild(const db::Connection& conn);
// Absent when the setting is present; else rebuilds, writes the setting "done" and answers the count.
[[nodiscard]] Result<std::optional<std::int64_t>> reindex_all_if_needed(const db::Connection& conn);

// How much one chunk of a chunked rebuild may do while it holds the lock. The budget is the whole
// hold: three fifths of it for the rewrite with the write of its terms and its commit (each chunk
// sized by a ChunkSizer from what the chunks before it cost, and stopped once its rewrite plus the
// commit it is expected to need reaches that share, checked after each page), then merge steps up
// to four fifths. The WAL checkpoint is a hold of its own. max_pages caps the count (0: no limit).
struct ChunkLimits {
  std::chrono::milliseconds budget{40};
  std::int64_t max_pages = 0;
};

// The page count of the next chunk from the measured cost of those before it. The cost of a chunk
// of n pages is about a fixed part (the commit's fixed work) plus n times a page's share (the
// rewrite, and the index segment and WAL frames the commit writes for it); sizing the next chunk as
// budget / (cost of the last / its pages) settles where a whole chunk costs the budget. The
// per-page cost is smoothed over the chunks, a chunk grows at most to twice the last count (a
// cheap chunk says little about a larger one) and shrinks at once after an expensive one.
class ChunkSizer {
 public:
  static constexpr std::int64_t kFirstPages = 8;
  explicit ChunkSizer(std::chrono::microseconds budget) : budget_(budget) {}
  // Pages for the next chunk, at least 1.
  std::int64_t next() const { return next_; }
  // The commit's expected cost for a chunk of `pages` pages, from the chunks measured so far.
  std::chrono::microseconds expected_commit(std::int64_t pages) const;
  // What the last chunk of `pages` pages cost: its rewrite and its commit with the checkpoint.
  void measured(std::int64_t pages, std::chrono::microseconds work, std::chrono::microseconds commit);

 private:
  std::chrono::microseconds budget_;
  std::int64_t next_ = kFirstPages;
  double per_page_us_ = 0;         // whole cost per page, smoothed
  double commit_per_page_us_ = 0;  // the commit's share per page, smoothed
};
// Called after every chunk, and once before the first: pages rewritten so far, and the number of
// pages to rewrite (counted at the start; the last call answers done == total).
using ReindexProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// What each step of one hold of the lock cost: the page rewrite (with the transaction's start),
// the full-text table's write of the terms it gathered, the segment merging the chunk does in
// small steps, the commit, and the WAL checkpoint (a hold of its own); held is the whole hold.
struct ChunkSteps {
  std::chrono::microseconds held{0};
  std::chrono::microseconds rewrite{0};
  std::chrono::microseconds flush{0};
  std::chrono::microseconds merge{0};
  std::chrono::microseconds commit{0};
  std::chrono::microseconds checkpoint{0};
  std::chrono::microseconds total() const { return rewrite + flush + merge + commit + checkpoint; }
};
// Called after every hold of the lock with the pages it wrote and its steps (benchmarks, diagnostics).
using ChunkObserver = std::function<void(std::int64_t pages, const ChunkSteps& steps)>;

// The same rewrite as rebuild, one transaction per chunk: every page's row rewritten in place in
// row id order, then rows for the pages that had none, then merge steps until the index has
// nothing left to merge. The lock is released between chunks, so commands run meanwhile (a page
// they change is indexed by their own write).
// Answers the number of pages written or the first error's text (the chunks done stay).
[[nodiscard]] Result<std::int64_t> rebuild_in_chunks(db::DbHandle& db, const ChunkLimits& limits,
                                                     const ReindexProgressFn& progress,
                                                     const ChunkObserver& observe = {});
// reindex_all_if_needed by chunks: absent when the setting is present, else rebuild_in_chunks and
// then the setting "done".
[[nodiscard]] Result<std::optional<std::int64_t>> reindex_all_if_needed_in_chunks(db::DbHandle& db,
                                                                                  const ChunkLimits& limits,
                                                                                  const ReindexProgressFn& progress);

// The state of the re-index the front end can show: shared between the thread that runs it and
// the command that reads it.
struct ReindexProgress {
  bool running = false;
  std::int64_t done = 0;
  std::int64_t total = 0;

  bool operator==(const ReindexProgress&) const = default;
};
class ReindexStatus {
 public:
  void set(const ReindexProgress& p) {
    std::lock_guard lk(mu_);
    progress_ = p;
  }
  ReindexProgress get() const {
    std::lock_guard lk(mu_);
    return progress_;
  }

 private:
  mutable std::mutex mu_;
  ReindexProgress progress_;
};

}  // namespace velbrin::search
