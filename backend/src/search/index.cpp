#include "search/index.h"

#include <string>
#include <vector>

#include "logging/log.h"
#include "search/plain_text.h"

namespace velbrin::search {

Result<void> delete_page_row(const db::Connection& conn, std::string_view page_id) {
  auto r = conn.execute("DELETE FROM pages_fts WHERE " + std::string(kRowsOfPage), {page_id});
  if (!r) return fail(r.error());
  return ok();
}

Result<void> insert_page_row(const db::Connection& conn, std::string_view page_id, std::string_view text,
                             const PageNotes& notes) {
  auto r = conn.execute(
      "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) "
      "VALUES (?, ?, ?, ?, ?)",
      {page_id, text, notes.what_matters_now, notes.what_shifted, notes.voice_memo_transcript});
  if (!r) return fail(r.error());
  return ok();
}

void reindex_page(const db::Connection& conn, std::string_view page_id) {
  struct Stored {
    std::optional<std::string> content_json;
    PageNotes notes;
  };
  auto row = conn.query_row(
      "SELECT content_json, what_matters_now, what_shifted, voice_memo_transcript FROM pages WHERE id = ?", {page_id},
      [](const db::Row& r) -> Result<Stored> {
        auto c = r.opt_text(0);
        auto w = r.opt_text(1);
        auto s = r.opt_text(2);
        auto v = r.opt_text(3);
        if (!c) return fail(c.error());
        if (!w) return fail(w.error());
        if (!s) return fail(s.error());
        if (!v) return fail(v.error());
        return Stored{*c, {*w, *s, *v}};
      });
  if (!row) return;
  auto log = logging::logger("velbrin_lib::search");
  if (auto d = delete_page_row(conn, page_id); !d) {
    log->warn("fts: could not clear the row for page {}: {}", page_id, d.error().message);
    return;
  }
  if (auto i = insert_page_row(conn, page_id, page_text(row->content_json), row->notes); !i) {
    log->warn("fts: could not reindex page {}: {}", page_id, i.error().message);
  }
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

Result<std::optional<std::int64_t>> reindex_all_if_needed(const db::Connection& conn) {
  auto present = conn.query_row("SELECT value FROM settings WHERE key = ?", {kReindexSettingKey},
                                [](const db::Row&) -> Result<bool> { return true; });
  if (present) return std::optional<std::int64_t>{};
  auto n = rebuild(conn);
  if (!n) return fail(n.error());
  auto w = conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {kReindexSettingKey, "done"});
  if (!w) return fail(w.error());
  return std::optional<std::int64_t>(*n);
}

}  // namespace velbrin::search
