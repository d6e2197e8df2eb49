#include "sync/merge/page_insert.h"

#include <chrono>

#include "sync/merge/gates.h"
#include "sync/merge/page_refresh.h"
#include "sync/merge/statements.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::sync::merge {
namespace {

bool carries_value(const std::optional<std::string>& v) { return v && !text::is_blank(*v); }

}  // namespace

Result<std::int64_t> next_page_number(const db::Connection& conn, std::string_view date) {
  auto max = query_opt(conn, "SELECT MAX(page_number) FROM pages WHERE date = ?", {date},
                       [](const db::Row& r) { return r.opt_integer(0); });
  if (!max) return fail(max.error());
  if (!*max || !**max) return 1;
  return ***max + 1;
}

std::optional<std::string> hlc_to_rfc3339(std::int64_t stamp) {
  if (stamp <= 0) return std::nullopt;
  const std::int64_t ms = stamp >> 16;
  return time::format_rfc3339(time::SysNanos(std::chrono::milliseconds(ms)));
}

namespace {

// A page brought back after its deletion holds only what is newer than the deletion: its empty
// fields start at the deletion's stamp, so a change made before the deletion that arrives later
// stays out, as it does on a device that received the two in order.
std::int64_t revived_field_floor(const db::Connection& conn, std::string_view page_id) {
  return latest_delete_page_tombstone(conn, page_id).value_or(0);
}

}  // namespace

Result<void> insert_page_from_op(const db::Connection& conn, const PageFromOp& page, std::int64_t stamp,
                                 std::string_view now) {
  auto exists = query_opt(conn, "SELECT id FROM pages WHERE id = ?", {page.id}, [](const db::Row& r) { return r.text(0); });
  if (!exists) return fail(exists.error());
  if (*exists) return ok();
  if (create_refused_by_tombstone(conn, kPageTombstones, page.id, stamp)) return ok();

  std::int64_t number = page.page_number;
  auto taken = query_opt(conn, "SELECT id FROM pages WHERE date = ? AND page_number = ?", {page.date, number},
                         [](const db::Row& r) { return r.text(0); });
  if (!taken) return fail(taken.error());
  if (*taken) {
    auto next = next_page_number(conn, page.date);
    if (!next) return fail(next.error());
    number = *next;
  }
  const std::string created = hlc_to_rfc3339(stamp).value_or(std::string(now));
  const std::int64_t floor = revived_field_floor(conn, page.id);
  auto field_stamp = [&](bool has) { return has ? stamp : floor; };
  auto n = run(conn,
               "INSERT INTO pages (id, date, page_number, lineage_id, content_json, what_matters_now, what_shifted, "
               "what_shifted_complete, created_at, updated_at, applied_hlc_ts, hlc_content, hlc_focus, hlc_shifted, "
               "hlc_lineage) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {page.id, page.date, number, page.lineage_id, page.content_json, page.what_matters_now,
                page.what_shifted, std::int64_t{carries_value(page.what_shifted) ? 1 : 0}, created, now, stamp, field_stamp(carries_value(page.content_json)),
                field_stamp(carries_value(page.what_matters_now)), field_stamp(carries_value(page.what_shifted)),
                field_stamp(page.lineage_id.has_value())});
  if (!n) return fail(n.error());
  return ok();
}

Result<void> ensure_placeholder_page(const db::Connection& conn, std::string_view page_id, std::int64_t stamp) {
  // An existing page needs nothing; asking first spares the tombstone lookup on every field update.
  auto exists = query_opt(conn, "SELECT id FROM pages WHERE id = ?", {page_id}, [](const db::Row& r) { return r.text(0); });
  if (!exists) return fail(exists.error());
  if (*exists) return ok();
  if (create_refused_by_tombstone(conn, kPageTombstones, page_id, stamp)) return ok();
  // A page whose creation is known here (one brought back after its deletion) keeps its day.
  const auto created = first_create_op_fields(conn, page_id);
  const std::string date = created ? created->first : time::today_local();
  auto number = next_page_number(conn, date);
  if (!number) return fail(number.error());
  const std::string now = time::now_rfc3339();
  const std::int64_t floor = revived_field_floor(conn, page_id);
  auto n = run(conn,
               "INSERT OR IGNORE INTO pages (id, date, page_number, created_at, updated_at, applied_hlc_ts, hlc_content, "
               "hlc_focus, hlc_shifted, hlc_lineage) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?6, ?6, ?6)",
               {page_id, date, *number, now, stamp, floor});
  if (!n) return fail(n.error());
  return ok();
}

}  // namespace velbrin::sync::merge
