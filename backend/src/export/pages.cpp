#include "export/pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <zip.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/statement_cache.h"
#include "export/output_file.h"

namespace velbrin::export_ {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaderSql =
    "SELECT id, date, page_number, what_matters_now, what_shifted, created_at FROM pages WHERE id = ?";
constexpr std::string_view kLinesSql = "SELECT position, text, state FROM lines WHERE page_id = ? ORDER BY position ASC";

// 1980-01-01 00:00:00 in the archive's DOS date and time fields: the earliest time a zip entry
// can carry, written in place of the time of the export so that archives of the same pages match.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
static_assert(kDosDate == 0x21);

Result<ExportPage> read_page_header_row(const db::Row& r) {
  ExportPage p;
  VELBRIN_TRY(id, r.text(0));
  VELBRIN_TRY(date, r.text(1));
  VELBRIN_TRY(number, r.integer(2));
  VELBRIN_TRY(wmn, r.opt_text(3));
  VELBRIN_TRY(ws, r.opt_text(4));
  VELBRIN_TRY(created, r.text(5));
  p.id = std::move(*id);
  p.date = std::move(*date);
  p.page_number = *number;
  p.what_matters_now = std::move(*wmn);
  p.what_shifted = std::move(*ws);
  p.created_at = std::move(*created);
  return p;
}

Result<ExportLine> map_line_row(const db::Row& r) {
  VELBRIN_TRY(position, r.integer(0));
  VELBRIN_TRY(text, r.text(1));
  VELBRIN_TRY(state, r.text(2));
  return ExportLine{*position, std::move(*text), std::move(*state)};
}

struct ListedPage {
  std::string id;
  std::string date;
  std::int64_t page_number;
};

bool is_calendar_shaped(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (d[i] < '0' || d[i] > '9') return false;
  }
  return true;
}

std::string zip_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

Result<std::string> render(const ExportPage& page, ExportFormat format) {
  switch (format) {
    case ExportFormat::Markdown: return markdown_of(page);
    case ExportFormat::Json: return json_of(page);
    case ExportFormat::Text: return text_of(page);
  }
  return text_of(page);
}

// One page as a source of the archive writer: rendered when the writer first asks about it
// (its size, then its bytes), and let go once the writer closed it.
struct LazyPage {
  const db::Connection* conn;
  std::string id;
  ExportFormat format;
  std::string text;
  std::size_t read_at;
  bool rendered;
  std::string* error;  // the first rendering failure, for the caller
  std::int64_t* closed;  // entries the writer finished so far, shared by every page
  db::ProgressReporter* progress;
  std::optional<std::size_t> size = std::nullopt;  // known once rendered; the writer asks again after closing
};

zip_int64_t lazy_page_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* page = static_cast<LazyPage*>(state);
  auto render_now = [&]() -> bool {
    if (page->rendered) return true;
    auto loaded = load_export_page(*page->conn, page->id);
    auto text = loaded ? render(*loaded, page->format) : Result<std::string>(fail(loaded.error()));
    if (!text) {
      if (page->error->empty()) *page->error = text.error().message;
      return false;
    }
    page->text = std::move(*text);
    page->size = page->text.size();
    page->rendered = true;
    return true;
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t) || (!page->size && !render_now())) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = *page->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
      if (!render_now()) return -1;
      page->read_at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t n = std::min<std::size_t>(len, page->text.size() - page->read_at);
      std::memcpy(data, page->text.data() + page->read_at, n);
      page->read_at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      page->text = std::string();
      page->rendered = false;
      page->progress->advance(++*page->closed);
      return 0;
    case ZIP_SOURCE_ERROR:
      // The writer's error pair: an internal error without a system error (the text is ours).
      if (len < 2 * sizeof(int)) return -1;
      static_cast<int*>(data)[0] = ZIP_ER_INTERNAL;
      static_cast<int*>(data)[1] = 0;
      return 2 * static_cast<zip_int64_t>(sizeof(int));
    case ZIP_SOURCE_FREE:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

// Both statements are prepared once per connection: an export of many pages runs them per page.
Result<ExportPage> load_export_page(const db::Connection& conn, std::string_view page_id) {
  auto page = db::cached_query_opt(conn, kHeaderSql, {page_id}, read_page_header_row);
  if (!page) return fail(fmt::format("failed to load page {}: {}", page_id, page.error().message));
  if (!*page) return fail(fmt::format("failed to load page {}: {}", page_id, db::kNoRows));
  ExportPage out = std::move(**page);
  auto lines = db::cached_for_each_row(conn, kLinesSql, {page_id}, [&](const db::Row& r) -> Result<void> {
    auto line = map_line_row(r);
    if (!line) return fail(line.error());
    out.lines.push_back(std::move(*line));
    return ok();
  });
  if (!lines) return fail(lines.error());
  return out;
}

std::string markdown_of(const ExportPage& p) {
  std::string out = fmt::format("# {} (page {})\n\n", p.date, p.page_number);
  if (p.what_matters_now && !p.what_matters_now->empty()) {
    out += "**what matters now:** " + *p.what_matters_now + "\n\n";
  }
  out += "---\n\n";
  for (const auto& l : p.lines) {
    if (l.state == "struck") {
      out += "~~" + l.text + "~~\n";
    } else if (l.state == "open") {
      out += l.text + " --\n";
    } else {
      out += l.text + "\n";
    }
  }
  if (p.what_shifted && !p.what_shifted->empty()) out += "\n---\n\n**what shifted:** " + *p.what_shifted + "\n";
  return out;
}

std::string text_of(const ExportPage& p) {
  std::string out;
  for (const auto& l : p.lines) out += l.text + "\n";
  return out;
}

Result<std::string> json_of(const ExportPage& p) {
  nlohmann::ordered_json o;
  o["id"] = p.id;
  o["date"] = p.date;
  o["page_number"] = p.page_number;
  o["what_matters_now"] = p.what_matters_now ? nlohmann::ordered_json(*p.what_matters_now) : nullptr;
  o["what_shifted"] = p.what_shifted ? nlohmann::ordered_json(*p.what_shifted) : nullptr;
  o["created_at"] = p.created_at;
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (const auto& l : p.lines) {
    nlohmann::ordered_json e;
    e["position"] = l.position;
    e["text"] = l.text;
    e["state"] = l.state;
    lines.push_back(std::move(e));
  }
  o["lines"] = std::move(lines);
  try {
    return o.dump(2);
  } catch (const std::exception& e) {
    return fail(std::string("json serialization error: ") + e.what());
  }
}

Result<std::string> render_markdown(const db::Connection& conn, std::string_view page_id) {
  VELBRIN_TRY(page, load_export_page(conn, page_id));
  return markdown_of(*page);
}

Result<std::string> render_json(const db::Connection& conn, std::string_view page_id) {
  VELBRIN_TRY(page, load_export_page(conn, page_id));
  return json_of(*page);
}

Result<std::string> render_text(const db::Connection& conn, std::string_view page_id) {
  VELBRIN_TRY(page, load_export_page(conn, page_id));
  return text_of(*page);
}

std::string entry_name(std::string_view date, std::int64_t page_number, ExportFormat format) {
  std::string safe(date);
  if (!is_calendar_shaped(date)) {
    for (char& c : safe) {
      if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    for (std::size_t at; (at = safe.find("..")) != std::string::npos;) safe.replace(at, 2, "_");
  }
  return fmt::format("{}-p{}.{}", safe, page_number, extension(format));
}

namespace {

Result<std::uint64_t> write_archive(const db::Connection& conn, ExportFormat format,
                                    const std::optional<std::string>& from, const std::optional<std::string>& to,
                                    const fs::path& output, const db::ProgressFn& progress_fn) {
  std::string sql = "SELECT id, date, page_number FROM pages WHERE 1=1";
  db::Params params;
  if (from) {
    sql += " AND date >= ?";
    params.emplace_back(*from);
  }
  if (to) {
    sql += " AND date <= ?";
    params.emplace_back(*to);
  }
  sql += " ORDER BY date, page_number";
  auto listed = conn.query_map(sql, params, [](const db::Row& r) -> Result<ListedPage> {
    VELBRIN_TRY(id, r.text(0));
    VELBRIN_TRY(date, r.text(1));
    VELBRIN_TRY(number, r.integer(2));
    return ListedPage{std::move(*id), std::move(*date), *number};
  });
  if (!listed) return fail(listed.error());
  db::ProgressReporter progress(progress_fn, static_cast<std::int64_t>(listed->size()));
  std::int64_t closed = 0;

  // The archive is built under a temporary name beside the output; only a finished archive takes
  // the chosen name.
  StagedOutput staged(output);
  {
    const int fd = ::open(staged.temp().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(std::string("failed to create zip file: ") + std::strerror(errno));
    ::close(fd);
  }
  int zerr = 0;
  zip_t* za = zip_open(staged.temp().c_str(), ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail("failed to create zip file: " + text);
  }
  auto abandon = [&](std::string text) -> Result<std::uint64_t> {
    zip_discard(za);
    return fail(std::move(text));
  };

  // Each entry's text is rendered only when the archive writer asks for it (one entry after the
  // other while the archive is finished), so memory holds one page's text at a time.
  std::vector<std::unique_ptr<LazyPage>> sources;
  sources.reserve(listed->size());
  std::string render_error;
  std::uint64_t written = 0;
  for (const auto& item : *listed) {
    const std::string name = entry_name(item.date, item.page_number, format);
    auto lazy = std::make_unique<LazyPage>(LazyPage{&conn, item.id, format, {}, 0, false, &render_error, &closed, &progress});
    zip_source_t* src = zip_source_function(za, lazy_page_source, lazy.get());
    if (!src) return abandon(fmt::format("zip write error for {}: {}", name, zip_error_text(za)));
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return abandon(fmt::format("zip entry error for {}: {}", name, zip_error_text(za)));
    }
    sources.push_back(std::move(lazy));
    const auto at = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za, at, kDosTime, kDosDate, 0) != 0) {
      return abandon(fmt::format("zip entry error for {}: {}", name, zip_error_text(za)));
    }
    ++written;
  }
  if (zip_close(za) != 0) {
    // A page that failed to render ends the export with the renderer's own text.
    if (!render_error.empty()) return abandon(render_error);
    return abandon("zip finalize error: " + zip_error_text(za));
  }
  // zip_close writes nothing for an archive without entries; an empty archive is still a file.
  if (written == 0) {
    static constexpr unsigned char kEmptyZip[22] = {0x50, 0x4b, 0x05, 0x06};
    const int fd = ::open(staged.temp().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(std::string("zip finalize error: ") + std::strerror(errno));
    const bool all = ::write(fd, kEmptyZip, sizeof kEmptyZip) == static_cast<ssize_t>(sizeof kEmptyZip);
    ::close(fd);
    if (!all) return fail("zip finalize error: short write");
  }
  if (int err = staged.publish(); err != 0) return fail(std::string("zip finalize error: ") + std::strerror(err));
  progress.finish();
  return written;
}

}  // namespace

Result<std::uint64_t> export_pages(const db::Connection& conn, ExportFormat format,
                                   const std::optional<std::string>& from, const std::optional<std::string>& to,
                                   const fs::path& output, const db::ProgressFn& progress) {
  if (conn.path().empty()) return fail(std::string(kUnlockFirst));
  if (is_open_database(conn, output)) {
    return fail("failed to create zip file: the chosen file is the open database");
  }
  // Every read of the export runs in one read transaction: the archive shows the pages as they
  // were at one moment, and the file lock is taken once instead of twice per page.
  Result<std::uint64_t> written = std::uint64_t{0};
  auto run = db::with_savepoint(conn, "export_pages", [&]() -> Result<void> {
    written = write_archive(conn, format, from, to, output, progress);
    if (!written) return fail(written.error());
    return ok();
  });
  if (!written) return written;
  if (!run) return fail(run.error());
  return written;
}

}  // namespace velbrin::export_
