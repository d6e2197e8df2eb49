#include "search/index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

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

namespace {

// One stored full-text row of a page: its row id, and whether it holds exactly the given text and
// notes ("IS", so a NULL note matches only NULL, never the empty text).
struct StoredRow {
  std::int64_t id;
  bool same;
};

// Runs a cached statement with the text bound as parameter `at` where it stands (SQLITE_STATIC: it
// outlives the step) rather than through Params, which would copy a text the size of the whole
// document twice; `row` is called for each row it answers.
template <class F>
Result<void> run_with_text(const db::Connection& conn, std::string_view sql, const db::Params& params, int at,
                           std::string_view text, F&& row) {
  auto st = db::cached_statement(conn, sql, params);
  if (!st) return fail(st.error());
  sqlite3_stmt* raw = (*st)->raw();
  // An empty view may have no data pointer, which would bind NULL instead of the empty text.
  const int rc = sqlite3_bind_text64(raw, at, text.data() ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8);
  struct Unbind {
    sqlite3_stmt* st;
    int at;
    ~Unbind() {
      (void)sqlite3_reset(st);
      (void)sqlite3_bind_null(st, at);
    }
  } unbind{raw, at};
  db::StatementLease lease(*st);
  if (rc != SQLITE_OK) return fail(conn.last_error());
  for (;;) {
    auto has = (*st)->step();
    if (!has) return fail(has.error());
    if (!*has) return ok();
    if (auto r = row((*st)->row()); !r) return fail(r.error());
  }
}

// The page's rows, each compared with the text and notes in place (never copied out of the row).
Result<std::vector<StoredRow>> stored_rows(const db::Connection& conn, std::string_view page_id, std::string_view text,
                                           const PageNotes& notes) {
  std::vector<StoredRow> rows;
  auto r = run_with_text(conn,
                         "SELECT id, c1 IS ?2 AND c2 IS ?3 AND c3 IS ?4 AND c4 IS ?5 FROM pages_fts_content WHERE c0 = ?1",
                         {page_id, db::Null{}, notes.what_matters_now, notes.what_shifted, notes.voice_memo_transcript},
                         2, text, [&](const db::Row& row) -> Result<void> {
                           auto id = row.integer(0);
                           if (!id) return fail(id.error());
                           auto same = row.boolean(1);
                           if (!same) return fail(same.error());
                           rows.push_back({*id, *same});
                           return ok();
                         });
  if (!r) return fail(r.error());
  return rows;
}

}  // namespace

void rewrite_page_row(const db::Connection& conn, std::string_view page_id, std::string_view text,
                      const PageNotes& notes) {
  // A row that already holds this text and these notes is left as it is: rewriting it would
  // tokenize the whole text twice to store the same row.
  // Otherwise the usual case, one row already there, is replaced under its own row id: the index then
  // records the change as one entry per term of the row instead of a deletion under the old id
  // plus an insertion under a new one, which about halves what the commit writes when most of the
  // text is unchanged (a note edit). Replacing by row id also opens no cursor on the table, which
  // would make the full-text engine prepare its row lookup again for the deletion. No row, or
  // several (a page indexed twice), takes the delete-then-insert path, which leaves exactly one.
  auto listed = stored_rows(conn, page_id, text, notes);
  if (listed && listed->size() == 1 && listed->front().same) return;
  std::vector<std::int64_t> rows;
  if (listed)
    for (const auto& r : *listed) rows.push_back(r.id);
  if (listed && rows.size() == 1) {
    auto replaced = run_with_text(conn,
                                  "INSERT OR REPLACE INTO pages_fts (rowid, page_id, content, what_matters_now, "
                                  "what_shifted, voice_memo_transcript) VALUES (?, ?, ?, ?, ?, ?)",
                                  {rows.front(), page_id, db::Null{}, notes.what_matters_now, notes.what_shifted,
                                   notes.voice_memo_transcript},
                                  3, text, [](const db::Row&) -> Result<void> { return ok(); });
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

// While a chunk holds the lock, its commit does not checkpoint the WAL: the rebuild does that in a
// hold of its own once the WAL has reached the connection's wal_autocheckpoint threshold, after
// writing the WAL to the disk without the lock. The connection's own checkpointing is set back
// before the chunk lets go of the lock.
class WalWatch {
 public:
  explicit WalWatch(const db::Connection& conn) : conn_(conn) {
    auto n = conn.query_row("PRAGMA wal_autocheckpoint", {}, [](const db::Row& r) { return r.integer(0); });
    if (!n || *n <= 0) return;
    threshold_ = *n;
    sqlite3_wal_hook(conn.raw(), &WalWatch::record, this);
  }
  ~WalWatch() {
    if (threshold_ > 0) sqlite3_wal_autocheckpoint(conn_.raw(), static_cast<int>(threshold_));
  }
  WalWatch(const WalWatch&) = delete;
  WalWatch& operator=(const WalWatch&) = delete;

  // The WAL's frame count after the last commit; 0 when the connection does not checkpoint.
  std::int64_t frames() const { return threshold_ > 0 ? frames_ : 0; }
  std::int64_t threshold() const { return threshold_; }

 private:
  static int record(void* self, sqlite3*, const char*, int frames) {
    static_cast<WalWatch*>(self)->frames_ = frames;
    return SQLITE_OK;
  }
  const db::Connection& conn_;
  std::int64_t threshold_ = 0;
  std::int64_t frames_ = 0;
};

// The full-text table's merge settings the rebuild changes inside each chunk and sets back, and
// which of them the table stores (the others have the engine's defaults).
struct MergeSettings {
  std::int64_t automerge = 4;
  std::int64_t crisismerge = 16;
  std::int64_t usermerge = 4;
  bool stored[3] = {true, true, true};
};
constexpr const char* kMergeKeys[3] = {"automerge", "crisismerge", "usermerge"};
constexpr std::int64_t kMaxCrisisMerge = 1999;  // the engine's largest
// The leaf pages one explicit merge step writes at most.
constexpr std::int64_t kMergeStepPages = 16;

Result<MergeSettings> read_merge_settings(const db::Connection& conn) {
  MergeSettings out;
  for (bool& s : out.stored) s = false;
  std::int64_t* values[3] = {&out.automerge, &out.crisismerge, &out.usermerge};
  auto r = db::cached_for_each_row(
      conn, "SELECT k, v FROM pages_fts_config WHERE k IN ('automerge', 'crisismerge', 'usermerge')", {},
      [&](const db::Row& r) -> Result<void> {
        auto k = r.text(0);
        auto v = r.integer(1);
        if (!k) return fail(k.error());
        if (!v) return fail(v.error());
        for (int i = 0; i < 3; ++i)
          if (*k == kMergeKeys[i]) {
            *values[i] = *v;
            out.stored[i] = true;
          }
        return ok();
      });
  if (!r) return fail(r.error());
  return out;
}

Result<void> set_merge_settings(const db::Connection& conn, const MergeSettings& m) {
  const std::int64_t values[3] = {m.automerge, m.crisismerge, m.usermerge};
  for (int i = 0; i < 3; ++i) {
    auto r = db::cached_run(conn, "INSERT INTO pages_fts (pages_fts, rank) VALUES (?, ?)", {kMergeKeys[i], values[i]});
    if (!r) return fail(r.error());
    // A setting the table did not store goes back to not being stored; the value just set is the
    // engine's default, so the connection's own copy of the settings agrees.
    if (!m.stored[i]) {
      auto d = db::cached_run(conn, "DELETE FROM pages_fts_config WHERE k = ?", {kMergeKeys[i]});
      if (!d) return fail(d.error());
    }
  }
  return ok();
}

// The settings a chunk works under: no merging after the write of the gathered terms, and merge
// steps that merge as many segments at once as the table's automerge would.
MergeSettings chunk_merge_settings(const MergeSettings& table) {
  MergeSettings m;
  m.automerge = 0;
  m.crisismerge = kMaxCrisisMerge;
  m.usermerge = std::clamp<std::int64_t>(table.automerge, 2, 16);
  return m;
}

// Where a chunked rebuild stands. It first walks the existing rows in row id order and rewrites
// each page's row where it stands, then walks the pages in id order for those that have no row.
// The full-text table writes the terms it gathers in one segment as long as the row ids it writes
// only grow; a row written below the last one makes it write out what it holds first. Deleting a
// page's row and inserting a new one, page after page, did exactly that, a segment per page (each
// followed by merging); in row id order a chunk writes one segment.
struct Cursor {
  std::int64_t after_row = 0;
  bool rows_done = false;
  std::string after_page;
  bool pages_done = false;
};

// One chunk: from the cursor, at most `pages` pages rewritten in one transaction until the
// limits are reached, then committed. Answers how many were written, whether the walk is done,
// and what each step of the hold cost.
struct ChunkResult {
  std::int64_t written = 0;
  bool finished = false;
  bool merge_pending = false;  // the last merge step still found work
  std::int64_t wal_frames = 0;     // the WAL's frames after the commit
  std::int64_t wal_threshold = 0;  // the connection's checkpoint threshold (0: none)
  ChunkSteps steps;
};

// The part of a hold's budget for the page rewrite with the write of its terms and its commit;
// the merge steps may take the hold to four fifths of the budget, the rest is a margin.
std::chrono::microseconds rewrite_share(const ChunkLimits& limits) {
  return std::chrono::duration_cast<std::chrono::microseconds>(limits.budget) * 3 / 5;
}

// The ids of pages a chunk looks at for a missing row, per read.
constexpr std::int64_t kScanAhead = 256;

Result<StoredPage> read_stored_page(const db::Row& r, int first) {
  auto id = r.text(first);
  auto c = r.opt_text(first + 1);
  auto w = r.opt_text(first + 2);
  auto s = r.opt_text(first + 3);
  auto v = r.opt_text(first + 4);
  if (!id) return fail(id.error());
  if (!c) return fail(c.error());
  if (!w) return fail(w.error());
  if (!s) return fail(s.error());
  if (!v) return fail(v.error());
  return StoredPage{*id, {*c, {*w, *s, *v}}};
}

Result<void> replace_row(const db::Connection& conn, std::int64_t rowid, const StoredPage& p) {
  auto r = db::cached_run(conn,
                          "INSERT OR REPLACE INTO pages_fts (rowid, page_id, content, what_matters_now, what_shifted, "
                          "voice_memo_transcript) VALUES (?, ?, ?, ?, ?, ?)",
                          {rowid, p.id, page_text(p.page.content_json), p.page.notes.what_matters_now,
                           p.page.notes.what_shifted, p.page.notes.voice_memo_transcript});
  if (!r) return fail(r.error());
  return ok();
}

Result<ChunkResult> rewrite_chunk(const db::Connection& conn, Cursor& cur, std::int64_t pages,
                                  const ChunkLimits& limits, const ChunkSizer& sizer, const MergeSettings& settings) {
  const auto start = Clock::now();
  RelaxedSync relaxed(conn);
  WalWatch wal(conn);
  if (auto b = conn.execute_batch("BEGIN IMMEDIATE"); !b) return fail(b.error());
  ChunkResult out;
  auto full = [&] {
    return out.written >= pages || (limits.max_pages > 0 && out.written >= limits.max_pages) ||
           Clock::now() - start + sizer.expected_commit(out.written) >= rewrite_share(limits);
  };
  auto body = [&]() -> Result<void> {
    // The existing rows: a page's first row is rewritten in place, any further row of the same
    // page removed, and a row whose page is gone left as it is.
    while (!cur.rows_done) {
      struct Row {
        std::int64_t rowid;
        bool first;
        std::optional<StoredPage> page;
      };
      std::vector<Row> rows;
      const std::int64_t ahead = std::max<std::int64_t>(1, std::min(kReadAhead, pages - out.written));
      auto read = db::cached_for_each_row(
          conn,
          "SELECT f.id, f.id = (SELECT MIN(g.id) FROM pages_fts_content g WHERE g.c0 = f.c0), p.id, p.content_json, "
          "p.what_matters_now, p.what_shifted, p.voice_memo_transcript FROM pages_fts_content f LEFT JOIN pages p ON "
          "p.id = f.c0 WHERE f.id > ? ORDER BY f.id LIMIT ?",
          {cur.after_row, ahead}, [&](const db::Row& r) -> Result<void> {
            auto rowid = r.integer(0);
            if (!rowid) return fail(rowid.error());
            Row row{*rowid, r.storage_class(1) == db::StorageClass::Integer && *r.integer(1) != 0, std::nullopt};
            if (r.storage_class(2) != db::StorageClass::Null) {
              auto p = read_stored_page(r, 2);
              if (!p) return fail(p.error());
              row.page = std::move(*p);
            }
            rows.push_back(std::move(row));
            return ok();
          });
      if (!read) return fail(read.error());
      for (const auto& row : rows) {
        if (row.page && row.first) {
          if (auto w = replace_row(conn, row.rowid, *row.page); !w) return fail(w.error());
          ++out.written;
        } else if (row.page) {
          if (auto d = db::cached_run(conn, "DELETE FROM pages_fts WHERE rowid = ?", {row.rowid}); !d)
            return fail(d.error());
        }
        cur.after_row = row.rowid;
        if (full()) return ok();
      }
      if (static_cast<std::int64_t>(rows.size()) < ahead) cur.rows_done = true;
    }
    // The pages that have no row yet: inserted, each under a new row id above all others.
    while (!cur.pages_done) {
      std::vector<std::pair<std::string, bool>> ids;
      auto read = db::cached_for_each_row(
          conn,
          "SELECT id, EXISTS (SELECT 1 FROM pages_fts_content f WHERE f.c0 = pages.id) FROM pages WHERE id > ? "
          "ORDER BY id LIMIT ?",
          {cur.after_page, kScanAhead}, [&](const db::Row& r) -> Result<void> {
            auto id = r.text(0);
            auto has = r.integer(1);
            if (!id) return fail(id.error());
            if (!has) return fail(has.error());
            ids.emplace_back(std::move(*id), *has != 0);
            return ok();
          });
      if (!read) return fail(read.error());
      for (const auto& [id, has_row] : ids) {
        if (!has_row) {
          auto page = read_indexed_page(conn, id);
          if (!page) return fail(page.error());
          if (*page) {
            if (auto i = insert_page_row(conn, id, page_text((*page)->content_json), (*page)->notes); !i)
              return fail(i.error());
            ++out.written;
          }
        }
        cur.after_page = id;
        if (!has_row && full()) return ok();
      }
      if (static_cast<std::int64_t>(ids.size()) < kScanAhead) {
        cur.pages_done = true;
      } else if (Clock::now() - start >= rewrite_share(limits)) {
        return ok();
      }
    }
    out.finished = true;
    return ok();
  };
  auto t = start;
  auto step = [&](std::chrono::microseconds& into) {
    const auto now = Clock::now();
    into = micros(now - t);
    t = now;
  };
  auto run = [&]() -> Result<void> {
    // No merging behind the chunk's back: the commit's write of the gathered terms would otherwise
    // be followed by merging sized by the index, not by the chunk. The chunk's own merge steps
    // merge as many segments at once as the table's automerge would. The settings are set back
    // before the commit, so they are never left changed, whatever happens to the process.
    if (auto m = set_merge_settings(conn, chunk_merge_settings(settings)); !m) return m;
    auto r = body();
    step(out.steps.rewrite);
    if (!r) return r;
    // A savepoint makes the table write the terms it holds now rather than inside the commit.
    if (auto f = conn.execute_batch("SAVEPOINT fts_flush; RELEASE fts_flush;"); !f) return f;
    step(out.steps.flush);
    // The merging, in small steps for what is left of the hold's budget.
    const auto merge_until = start + limits.budget * 4 / 5;
    out.merge_pending = true;
    while (Clock::now() < merge_until) {
      const auto before = sqlite3_total_changes64(conn.raw());
      if (auto m = conn.execute("INSERT INTO pages_fts (pages_fts, rank) VALUES ('merge', ?)", {kMergeStepPages}); !m)
        return fail(m.error());
      // A merge step that did nothing changes fewer than two rows.
      if (sqlite3_total_changes64(conn.raw()) - before < 2) {
        out.merge_pending = false;
        break;
      }
    }
    if (auto m = set_merge_settings(conn, settings); !m) return m;
    step(out.steps.merge);
    return ok();
  };
  if (auto r = run(); !r) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(r.error());
  }
  if (auto c = conn.execute_batch("COMMIT"); !c) {
    (void)conn.execute_batch("ROLLBACK");
    return fail(c.error());
  }
  step(out.steps.commit);
  out.wal_frames = wal.frames();
  out.wal_threshold = wal.threshold();
  return out;
}

// Writes the WAL file's data to the disk without the lock, so that the checkpoint after it, under
// the lock, finds little left to wait for.
void sync_wal_file(const std::string& db_path) {
  if (db_path.empty()) return;
  const int fd = ::open((db_path + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  ::close(fd);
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

Result<std::int64_t> rebuild_in_chunks(db::DbHandle& db, const ChunkLimits& limits, const ReindexProgressFn& progress,
                                       const ChunkObserver& observe) {
  std::int64_t total = 0;
  {
    auto g = db.lock();
    if (!g) return fail(g.error());
    auto n = g->conn().query_row("SELECT COUNT(*) FROM pages", {}, [](const db::Row& r) { return r.integer(0); });
    if (!n) return fail(n.error());
    total = *n;
  }
  if (progress) progress(0, total);
  ChunkSizer sizer(rewrite_share(limits));
  Cursor cur;
  std::int64_t done = 0;
  std::optional<MergeSettings> settings;
  auto held_since = Clock::now();
  auto report = [&](std::int64_t pages, ChunkSteps steps) {
    steps.held = micros(Clock::now() - held_since);
    if (observe) observe(pages, steps);
  };
  while (true) {
    ChunkResult chunk;
    std::string path;
    {
      auto g = db.lock();
      if (!g) return fail(g.error());
      held_since = Clock::now();
      const auto& conn = g->conn();
      if (!settings) {
        auto m = read_merge_settings(conn);
        if (!m) return fail(m.error());
        settings = *m;
      }
      auto c = rewrite_chunk(conn, cur, sizer.next(), limits, sizer, *settings);
      if (!c) return fail(c.error());
      chunk = *c;
      if (chunk.wal_threshold > 0 && chunk.wal_frames >= chunk.wal_threshold) path = conn.path();
    }
    const auto& st = chunk.steps;
    report(chunk.written, st);
    if (chunk.written > 0) sizer.measured(chunk.written, st.rewrite, st.flush + st.commit);
    if (chunk.wal_threshold > 0 && chunk.wal_frames >= chunk.wal_threshold) {
      sync_wal_file(path);
      auto g = db.lock();
      if (!g) return fail(g.error());
      held_since = Clock::now();
      const int rc = sqlite3_wal_checkpoint_v2(g->conn().raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) return fail(g->conn().last_error());
      ChunkSteps k;
      k.checkpoint = micros(Clock::now() - held_since);
      report(0, k);
    }
    done += chunk.written;
    // Pages added meanwhile raise the count; the last report always has done == total.
    if (!chunk.finished) total = std::max(total, done);
    if (progress && chunk.written > 0 && !chunk.finished) progress(done, total);
    if (chunk.finished && !chunk.merge_pending) {
      if (progress) progress(done, done);
      return done;
    }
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
