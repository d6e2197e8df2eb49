#include "search/index.h"

#include <algorithm>
#include <string>
#include <vector>

#include "logging/log.h"
#include "search/plain_text.h"
#include "db/statement_cache.h"

namespace velbrin::search {

// The row statements run once per save or merged operation, so they come from the connection's
// statement cache.
Result<void> delete_page_row(const db::Connection& conn, std::string_view page_id) {
  static const std::string sql = "DELETE FROM pages_fts WHERE " + std::string(kRowsOfPage);
  auto r = db::cached_run(conn, sql, {page_id});
  if (!r) return fail(r.error());
  return ok();
}

Result<void> insert_page_row(const db::Connection& conn, std::string_view page_id, std::string_view text,
                             const PageNotes& notes) {
  auto r = db::cached_run(conn,
                      "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
                      "VALUES (?, ?, ?, ?, ?)",
                      {page_id, text, notes.what_matters_now, notes.what_shifted, notes.voice_memo_transcript});
  if (!r) return fail(r.error());
  return ok();
}

Result<std::optional<IndexedPage>> read_indexed_page(const db::Connection& conn, std::string_view page_id) {
  return db::cached_query_opt(
      conn, "SELECT content_json, what_matters_now, what_shifted, voice_memo_transcript FROM pages WHERE id = ?",
      {page_id}, [](const db::Row& r) -> Result<IndexedPage> {
        auto c = r.opt_text(0);
        auto w = r.opt_text(1);
        auto s = r.opt_text(2);
        auto v = r.opt_text(3);
        if (!c) return fail(c.error());
        if (!w) return fail(w.error());
        if (!s) return fail(s.error());
        if (!v) return fail(v.error());
        return IndexedPage{*c, {*w, *s, *v}};
      });
}

void rewrite_page_row(const db::Connection& conn, std::string_view page_id, std::string_view text,
                      const PageNotes& notes) {
  // The usual case, one row already there, is replaced under its own row id: the index then
  // records the change as one entry per term of the row instead of a deletion under the old id
  // plus an insertion under a new one, which about halves what the commit writes when most of the
  // text is unchanged (a note edit). Replacing by row id also opens no cursor on the table, which
  // would make the full-text engine prepare its row lookup again for the deletion. No row, or
  // several (a page indexed twice), takes the delete-then-insert path, which leaves exactly one.
  std::vector<std::int64_t> rows;
  auto listed = db::cached_for_each_row(conn, "SELECT id FROM pages_fts_content WHERE c0 = ?", {page_id},
                                    [&](const db::Row& r) -> Result<void> {
                                      auto id = r.integer(0);
                                      if (!id) return fail(id.error());
                                      rows.push_back(*id);
                                      return ok();
                                    });
  if (listed && rows.size() == 1) {
    auto replaced = db::cached_run(conn,
                               "INSERT OR REPLACE INTO pages_fts (rowid, page_id, content, what_matters_now, "
                               "what_shifted, voice_memo_transcript) VALUES (?, ?, ?, ?, ?, ?)",
                               {rows.front(), page_id, text, notes.what_matters_now, notes.what_shifted,
                                notes.voice_memo_transcript});
    if (replaced) return;
  }
  auto log = logging::logger("velbrin_lib::search");
  // A page seen to have no row (a new page) needs no deletion first.
  const bool none = listed && rows.empty();
  if (auto d = none ? Result<void>{} : delete_page_row(conn, page_id); !d) {
    log->warn("fts: could not clear the row for page {}: {}", page_id, d.error().message);
    return;
  }
  if (auto i = insert_page_row(conn, page_id, text, notes); !i) {
    log->warn("fts: could not reindex page {}: {}", page_id, i.error().message);
  }
}

void reindex_page(const db::Connection& conn, std::string_view page_id) {
  auto row = read_indexed_page(conn, page_id);
  if (!row || !*row) return;
  rewrite_page_row(conn, page_id, page_text((*row)->content_json), (*row)->notes);
}

Result<std::int64_t> rebuild(const db::Connection& conn) {
  struct Stored {
    std::string id;
    std::optional<std::string> content_json;
    PageNotes notes;
  };
  auto rows = conn.query_map(
      "SELECT id, content_json, what_matters_now, what_shifted, voice_memo_transcript FROM pages", {},
      [](const db::Row& r) -> Result<Stored> {
        auto id = r.text(0);
        auto c = r.opt_text(1);
        auto w = r.opt_text(2);
        auto s = r.opt_text(3);
        auto v = r.opt_text(4);
        if (!id) return fail(id.error());
        if (!c) return fail(c.error());
        if (!w) return fail(w.error());
        if (!s) return fail(s.error());
        if (!v) return fail(v.error());
        return Stored{*id, *c, {*w, *s, *v}};
      });
  if (!rows) return fail(rows.error());
  std::int64_t written = 0;
  for (const auto& p : *rows) {
    if (auto d = delete_page_row(conn, p.id); !d) return fail(d.error());
    if (auto i = insert_page_row(conn, p.id, page_text(p.content_json), p.notes); !i) return fail(i.error());
    ++written;
  }
  return written;
}

namespace {

bool reindex_setting_present(const db::Connection& conn) {
  auto present = conn.query_row("SELECT value FROM settings WHERE key = ?", {kReindexSettingKey},
                                [](const db::Row&) -> Result<bool> { return true; });
  return static_cast<bool>(present);
}

Result<void> write_reindex_setting(const db::Connection& conn) {
  auto w = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {kReindexSettingKey, "done"});
  if (!w) return fail(w.error());
  return ok();
}

struct StoredPage {
  std::string id;
  IndexedPage page;
};

// The pages a chunk reads ahead; those the chunk leaves are read again by the next one.
constexpr std::int64_t kReadAhead = 32;

using Clock = std::chrono::steady_clock;
std::chrono::microseconds micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d); }

// The rebuild's chunks commit without waiting for the disk (synchronous=NORMAL: in WAL mode the
// file stays consistent, and a crash can lose only the newest commits, which the next launch's
// rebuild writes again, since the setting that marks the rebuild done is written after them). The
// level the connection had is set back before each chunk lets go of the lock, so every other
// write keeps its own durability.
class RelaxedSync {
 public:
  explicit RelaxedSync(const db::Connection& conn) : conn_(conn) {
    auto level = conn.query_row("PRAGMA synchronous", {}, [](const db::Row& r) { return r.integer(0); });
    if (!level || *level <= 1) return;
    if (!conn.execute_batch("PRAGMA synchronous=NORMAL")) return;
    level_ = *level;
  }
  ~RelaxedSync() {
    if (level_ > 1) (void)conn_.execute_batch("PRAGMA synchronous=" + std::to_string(level_));
  }
  RelaxedSync(const RelaxedSync&) = delete;
  RelaxedSync& operator=(const RelaxedSync&) = delete;

 private:
  const db::Connection& conn_;
  std::int64_t level_ = 0;
};

// One chunk: the pages after `after` in id order, at most `pages` of them, rewritten in one
// transaction until the limits are reached, then committed (a commit that crosses the WAL's
// threshold also checkpoints it). Answers how many were written, whether the table is exhausted,
// and what the rewrite and the commit cost.
struct ChunkResult {
  std::int64_t written = 0;
  bool finished = false;
  std::chrono::microseconds work{0};
  std::chrono::microseconds commit{0};
};
Result<ChunkResult> rewrite_chunk(const db::Connection& conn, std::string& after, std::int64_t pages,
                                  const ChunkLimits& limits, const ChunkSizer& sizer) {
  const auto start = Clock::now();
  RelaxedSync relaxed(conn);
  if (auto b = conn.execute_batch("BEGIN IMMEDIATE"); !b) return fail(b.error());
  ChunkResult out;
  auto body = [&]() -> Result<void> {
    while (true) {
      const std::int64_t ahead = std::min(kReadAhead, pages - out.written);
      auto rows = conn.query_map(
          "SELECT id, content_json, what_matters_now, what_shifted, voice_memo_transcript FROM pages WHERE id > ? "
          "ORDER BY id LIMIT ?",
          {after, ahead}, [](const db::Row& r) -> Result<StoredPage> {
            auto id = r.text(0);
            auto c = r.opt_text(1);
            auto w = r.opt_text(2);
            auto s = r.opt_text(3);
            auto v = r.opt_text(4);
            if (!id) return fail(id.error());
            if (!c) return fail(c.error());
            if (!w) return fail(w.error());
            if (!s) return fail(s.error());
            if (!v) return fail(v.error());
            return StoredPage{*id, {*c, {*w, *s, *v}}};
          });
      if (!rows) return fail(rows.error());
      for (const auto& p : *rows) {
        if (auto d = delete_page_row(conn, p.id); !d) return fail(d.error());
        if (auto i = insert_page_row(conn, p.id, page_text(p.page.content_json), p.page.notes); !i)
          return fail(i.error());
        after = p.id;
        ++out.written;
        if (out.written >= pages || (limits.max_pages > 0 && out.written >= limits.max_pages) ||
            Clock::now() - start + sizer.expected_commit(out.written) >= limits.budget)
          return ok();
      }
      if (static_cast<std::int64_t>(rows->size()) < ahead) {
        out.finished = true;
        return ok();
      }
    }
  };
  if (auto r = body(); !r) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(r.error());
  }
  const auto committing = Clock::now();
  out.work = micros(committing - start);
  if (auto c = conn.execute_batch("COMMIT"); !c) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(c.error());
  }
  out.commit = micros(Clock::now() - committing);
  return out;
}

}  // namespace

std::chrono::microseconds ChunkSizer::expected_commit(std::int64_t pages) const {
  return std::chrono::microseconds(static_cast<std::int64_t>(commit_per_page_us_ * static_cast<double>(pages)));
}

void ChunkSizer::measured(std::int64_t pages, std::chrono::microseconds work, std::chrono::microseconds commit) {
  if (pages <= 0) return;
  const double n = static_cast<double>(pages);
  const double per_page = static_cast<double>((work + commit).count()) / n;
  const double commit_per_page = static_cast<double>(commit.count()) / n;
  // Smoothed, except that a dearer chunk counts in full at once: the next hold must not overrun.
  per_page_us_ = per_page_us_ == 0 || per_page > per_page_us_ ? per_page : (per_page_us_ + per_page) / 2;
  commit_per_page_us_ = commit_per_page_us_ == 0 || commit_per_page > commit_per_page_us_
                            ? commit_per_page
                            : (commit_per_page_us_ + commit_per_page) / 2;
  const double fit = per_page_us_ > 0 ? static_cast<double>(budget_.count()) / per_page_us_ : 2 * n;
  next_ = std::max<std::int64_t>(1, std::min<std::int64_t>(2 * pages, static_cast<std::int64_t>(fit)));
}

Result<std::int64_t> rebuild_in_chunks(db::DbHandle& db, const ChunkLimits& limits, const ReindexProgressFn& progress) {
  std::int64_t total = 0;
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    auto n = g->conn().query_row("SELECT COUNT(*) FROM pages", {}, [](const db::Row& r) { return r.integer(0); });
    if (!n) return fail(n.error());
    total = *n;
  }
  if (progress) progress(0, total);
  ChunkSizer sizer(limits.budget);
  std::string after;
  std::int64_t done = 0;
  while (true) {
    ChunkResult chunk;
    {
      auto g = db.lock();
      if (!g) return fail(g.error());
      auto c = rewrite_chunk(g->conn(), after, sizer.next(), limits, sizer);
      if (!c) return fail(c.error());
      chunk = *c;
    }
    sizer.measured(chunk.written, chunk.work, chunk.commit);
    done += chunk.written;
    // Pages added meanwhile raise the count; the last report always has done == total.
    total = chunk.finished ? done : std::max(total, done);
    if (progress && (chunk.written > 0 || chunk.finished)) progress(done, total);
    if (chunk.finished) return done;
  }
}

Result<std::optional<std::int64_t>> reindex_all_if_needed_in_chunks(db::DbHandle& db, const ChunkLimits& limits,
                                                                   const ReindexProgressFn& progress) {
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    if (reindex_setting_present(g->conn())) return std::optional<std::int64_t>{};
  }
  auto n = rebuild_in_chunks(db, limits, progress);
  if (!n) return fail(n.error());
  auto g = db.lock();
  if (!g) return fail(g.error());
  if (auto w = write_reindex_setting(g->conn()); !w) return fail(w.error());
  return std::optional<std::int64_t>(*n);
}

Result<std::optional<std::int64_t>> reindex_all_if_needed(const db::Connection& conn) {
  if (reindex_setting_present(conn)) return std::optional<std::int64_t>{};
  auto n = rebuild(conn);
  if (!n) return fail(n.error());
  if (auto w = write_reindex_setting(conn); !w) return fail(w.error());
  return std::optional<std::int64_t>(*n);
}

}  // namespace velbrin::search
