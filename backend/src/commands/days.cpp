/*
 * Finds, creates and lists pages by their date text. The creating commands pick the next number,
 * insert the row and emit an operation under one hold of the database lock, and the sync worker is
 * nudged only after that lock is released. Reading commands turn rows into pages, then add either
 * their lines or a summary. The thread list step touches no database: it works on pages and lookup
 * maps that its caller has already loaded.
 */
#include "commands/days.h"

#include "commands/document_walk.h"
#include "commands/shared.h"
#include "ids/uuid.h"
#include "op_log/emit.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::commands {
namespace {

// Answers one more than the highest number of the date, so gaps are not filled: pages 1, 2 and 5
// give 6, and a date without pages gives 1. The caller must keep the lock until its insert is
// done, or another call could be given the same number.
Result<std::int64_t> next_page_number(const db::Connection& conn, std::string_view date) {
  auto max = absent_if_no_rows(conn.query_row("SELECT COALESCE(MAX(page_number), 0) FROM pages WHERE date = ?",
                                              {date}, [](const db::Row& r) { return r.integer(0); }));
  if (!max) return fail(max.error());
  return max->value_or(0) + 1;
}

// Takes the lock itself, so the caller must have let go of its own guard first. If the lock is
// poisoned the nudge is skipped without an error, because the page is already there and the
// command should still answer it.
void nudge_if_unpoisoned(db::DbHandle& db, sync::config::WorkerSlot& slot) {
  auto guard = db.lock();
  if (!guard) return;
  sync::config::nudge_sync_worker(slot, guard->conn());
}

}  // namespace

// Uses the reentrant localtime_r, so no shared static buffer is involved. A date with a four-digit
// year takes ten characters, well inside the buffer; strftime answers 0 if the text does not fit,
// which would give an empty string.
std::string local_date_at(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

std::string local_today() { return time::today_local(); }

// The lookup and the insert share one hold of the lock, so a second call waits and then finds the
// page instead of creating another.
Result<models::PageWithLines> find_or_create_today_page(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                        const TodayFn& today_fn) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  // An empty function object means the system clock.
  const std::string today = today_fn ? today_fn() : time::today_local();
  const std::string now = time::now_rfc3339();
  // The result has two layers: a failure is a database error, while a success holding an empty
  // optional means that today has no page yet.
  auto found = absent_if_no_rows(conn.query_row("SELECT * FROM pages WHERE date = ? ORDER BY page_number DESC LIMIT 1",
                                                {today}, models::Page::from_row));
  if (!found) return fail(db_error_to_string(found.error()));
  // An existing page is answered as it is, open or closed, with nothing written and no operation
  // recorded.
  if (*found) return load_lines(conn, std::move(**found));
  auto number = next_page_number(conn, today);
  if (!number) return fail(db_error_to_string(number.error()));
  const std::string id = ids::new_uuid_v4();
  auto ins = conn.execute(
      "INSERT INTO pages (id, date, page_number, is_open, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?)",
      {id, today, *number, now, now});
  if (!ins) return fail(db_error_to_string(ins.error()));
  op_log::emit_page_blob(engine, conn, id, "get_or_create_today",
                         {{"date", today}, {"page_number", *number}, {"is_open", true}});
  // The row is read back rather than built by hand, so the answer also holds the values the schema
  // filled in.
  auto page = read_page(conn, id);
  if (!page) return fail(db_error_to_string(page.error()));
  return load_lines(conn, std::move(*page));
}

// The lock taken by the inner call is released when it returns, which lets the nudge take it
// again. The nudge also follows when the page was merely found; only a failure skips it.
Result<models::PageWithLines> get_or_create_today(db::DbHandle& db, op_log::OpLogEngine& engine,
                                                  sync::config::WorkerSlot& slot, const TodayFn& today) {
  auto page = find_or_create_today_page(db, engine, today);
  if (!page) return page;
  nudge_if_unpoisoned(db, slot);
  return page;
}

// The date is stored as given, without a check of its form. Unlike get_or_create_today, this adds
// a page even when the date already has some.
Result<models::PageWithLines> create_new_page(db::DbHandle& db, op_log::OpLogEngine& engine,
                                              sync::config::WorkerSlot& slot, std::string_view date) {
  // Declared outside the block so that the page outlives the guard, which has to be gone before
  // nudge_if_unpoisoned locks again.
  models::Page page;
  {
    auto guard = db.lock();
    if (!guard) return fail(poison_error_to_string(guard.error()));
    const auto& conn = guard->conn();
    const std::string now = time::now_rfc3339();
    auto number = next_page_number(conn, date);
    if (!number) return fail(db_error_to_string(number.error()));
    const std::string id = ids::new_uuid_v4();
    // is_open is not named here, so it takes the column's default.
    auto ins = conn.execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                            {id, date, *number, now, now});
    if (!ins) return fail(db_error_to_string(ins.error()));
    auto read = read_page(conn, id);
    if (!read) return fail(db_error_to_string(read.error()));
    op_log::emit_page_blob(engine, conn, id, "create_new_page", {{"date", std::string(date)}, {"page_number", *number}});
    page = std::move(*read);
  }
  nudge_if_unpoisoned(db, slot);
  return models::PageWithLines{std::move(page), {}, {}};
}

// An id takes precedence: when one is given, the date and number are not looked at, even if they
// disagree with it. Without an id both others are required, and the date is checked first, so a
// call with neither is told about the date.
Result<std::optional<models::PageWithLines>> get_page(db::DbHandle& db, const std::optional<std::string>& page_id,
                                                      const std::optional<std::string>& date,
                                                      const std::optional<std::int64_t>& page_number) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  Result<std::optional<models::Page>> page = std::optional<models::Page>{};
  if (page_id) {
    page = absent_if_no_rows(read_page(conn, *page_id));
  } else if (!date) {
    return fail("get_page: date required when page_id is null");
  } else if (!page_number) {
    return fail("get_page: page_number required when page_id is null");
  } else {
    page = absent_if_no_rows(conn.query_row("SELECT * FROM pages WHERE date = ? AND page_number = ?",
                                            {*date, *page_number}, models::Page::from_row));
  }
  if (!page) return fail(db_error_to_string(page.error()));
  // No match is a success with an empty optional, so callers can tell it from a database error.
  if (!*page) return std::optional<models::PageWithLines>{};
  auto loaded = load_lines(conn, std::move(**page));
  if (!loaded) return fail(db_error_to_string(loaded.error()));
  return std::optional<models::PageWithLines>(std::move(*loaded));
}

Result<std::int64_t> get_page_count_for_date(db::DbHandle& db, std::string_view date) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  auto n = guard->conn().query_row("SELECT COUNT(*) FROM pages WHERE date = ?", {date},
                                   [](const db::Row& r) { return r.integer(0); });
  if (!n) return fail(db_error_to_string(n.error()));
  return *n;
}

// Copies the page's own fields and takes the four others as arguments, since they come from other
// tables or from a caller that has no use for them.
models::PageSummary page_summary(const models::Page& p, std::vector<std::string> preview, std::int64_t line_count,
                                 std::int64_t pin_count, std::int64_t backlink_count) {
  models::PageSummary s;
  s.id = p.id;
  s.date = p.date;
  s.page_number = p.page_number;
  s.preview_lines = std::move(preview);
  s.what_matters_now = p.what_matters_now;
  s.what_shifted = p.what_shifted;
  s.what_shifted_complete = p.what_shifted_complete;
  s.is_open = p.is_open;
  s.parent_id = p.parent_id;
  s.lineage_id = p.lineage_id;
  s.line_count = line_count;
  s.created_at = p.created_at;
  s.content_json = p.content_json;
  s.pin_count = pin_count;
  s.backlink_count = backlink_count;
  s.updated_at = p.updated_at;
  return s;
}

// Passes 0 for pins and backlinks without counting them, so a 0 in this list does not mean that
// the page has none. Errors leave here already turned into text, which is why get_focuses_for_date
// hands them on unchanged.
Result<models::PageSummary> focus_list_summary(const db::Connection& conn, const models::Page& page) {
  auto preview = preview_lines(conn, page.id);
  if (!preview) return fail(db_error_to_string(preview.error()));
  auto count = conn.query_row("SELECT COUNT(*) FROM lines WHERE page_id = ?", {page.id},
                              [](const db::Row& r) { return r.integer(0); });
  if (!count) return fail(db_error_to_string(count.error()));
  return page_summary(page, std::move(*preview), *count, 0, 0);
}

Result<std::vector<models::PageSummary>> get_focuses_for_date(db::DbHandle& db, std::string_view date,
                                                              bool with_content) {
  auto guard = db.lock();
  if (!guard) return fail(poison_error_to_string(guard.error()));
  const auto& conn = guard->conn();
  auto pages = conn.query_map("SELECT * FROM pages WHERE date = ? ORDER BY page_number ASC", {date},
                              models::Page::from_row);
  if (!pages) return fail(db_error_to_string(pages.error()));
  std::vector<models::PageSummary> out;
  out.reserve(pages->size());
  for (auto& p : *pages) {
    // Must come before the summary is built, because the summary copies the document from the
    // page.
    if (!with_content) p.content_json.reset();
    auto s = focus_list_summary(conn, p);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// A negative `wanted` means no limit, and 0 gives an empty list. The order of the pages is kept,
// and a page missing from a lookup map counts as 0 or has an empty preview.
std::vector<models::PageSummary> build_thread_summaries(const std::vector<models::Page>& pages, std::int64_t wanted,
                                                        const ThreadLookups& lookups) {
  std::vector<models::PageSummary> out;
  if (wanted == 0) return out;
  auto get = [](const auto& map, const std::string& id, auto fallback) {
    auto it = map.find(id);
    return it == map.end() ? fallback : it->second;
  };
  for (const auto& p : pages) {
    const std::int64_t lines = get(lookups.line_count, p.id, std::int64_t{0});
    // One of four things keeps a page: a trail, at least one line, a focus line that is not blank,
    // or a document with content. A page with nothing but a what_shifted text is therefore
    // dropped.
    const bool blank = !p.lineage_id && lines < 1 && (!p.what_matters_now || text::is_blank(*p.what_matters_now)) &&
                       content_is_empty(p.content_json);
    if (blank) continue;
    out.push_back(page_summary(p, get(lookups.preview_lines, p.id, std::vector<std::string>{}), lines,
                               get(lookups.pin_count, p.id, std::int64_t{0}),
                               get(lookups.backlink_count, p.id, std::int64_t{0})));
    // Checked after a page is added, so dropped pages do not use up the limit: with `wanted` 2 and
    // the pages blank, kept, blank, kept, the loop ends at the fourth.
    if (wanted > 0 && static_cast<std::int64_t>(out.size()) >= wanted) break;
  }
  return out;
}

}  // namespace velbrin::commands
