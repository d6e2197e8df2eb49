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
#include "export/js_values.h"
#include "export/markdown.h"
#include "export/output_file.h"
#include "export/render_ahead.h"
#include "export/stored_document.h"
#include "search/plain_text.h"
#include "text/white_space.h"

namespace velbrin::export_ {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaderSql =
    "SELECT id, date, page_number, what_matters_now, what_shifted, created_at, content_json FROM pages WHERE id = ?";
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
  VELBRIN_TRY(content, r.opt_text(6));
  p.id = std::move(*id);
  p.date = std::move(*date);
  p.page_number = *number;
  p.what_matters_now = std::move(*wmn);
  p.what_shifted = std::move(*ws);
  p.created_at = std::move(*created);
  p.content_json = std::move(*content);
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

void append_markdown(std::string& out, const ExportPage& p, doc::Tree& tree) {
  // Room for most pages at once: the notes, the lines and the document's text are seldom longer
  // than their stored form.
  auto size = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  std::size_t room = 128 + p.date.size() + size(p.what_matters_now) + size(p.what_shifted) + size(p.content_json);
  for (const auto& l : p.lines) room += l.text.size() + 4;
  out.reserve(out.size() + room);
  out += fmt::format("# {} (page {})\n\n", p.date, p.page_number);
  if (p.what_matters_now && !p.what_matters_now->empty()) {
    out += "**what matters now:** ";
    out += *p.what_matters_now;
    out += "\n\n";
  }
  out += "---\n\n";
  for (const auto& l : p.lines) {
    if (l.state == "struck") {
      out += "~~";
      out += l.text;
      out += "~~\n";
    } else {
      out += l.text;
      out += l.state == "open" ? " --\n" : "\n";
    }
  }
  if (p.what_shifted && !p.what_shifted->empty()) {
    out += "\n---\n\n**what shifted:** ";
    out += *p.what_shifted;
    out += "\n";
  }
  // The writing: the document's blocks, one empty line after the notes and lines.
  if (!p.content_json) return;
  const StoredDocument stored = read_stored_document(*p.content_json, tree);
  append_page_markdown(out, stored, tree, p.id, *p.content_json, out.ends_with("\n\n") ? "" : "\n");
}

Result<std::string> render(const ExportPage& page, ExportFormat format, doc::Tree& tree) {
  switch (format) {
    case ExportFormat::Markdown: {
      std::string out;
      append_markdown(out, page, tree);
      return out;
    }
    case ExportFormat::Json: return json_of(page);
    case ExportFormat::Text: return text_of(page);
  }
  return text_of(page);
}

// One page as a source of the archive writer: its text taken when the writer first asks about
// it (its size, then its bytes), and let go once the writer closed it. The texts are rendered a
// few pages ahead (RenderAhead) while the writer deflates the pages before.
struct LazyPage {
  RenderAhead* ahead;
  std::size_t index;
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
    // A page is taken once, and the writer does not open a page again after closing it; if it
    // did, it would fail with its own error.
    if (page->size) return false;
    // Nothing may be thrown through the archive writer, which calls this: take() throws nothing.
    Result<std::string> text = page->ahead->take(page->index);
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
      // Swapped out, not assigned: assigning an empty string keeps the old one's memory.
      std::string().swap(page->text);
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
  doc::Tree tree;
  std::string out;
  append_markdown(out, p, tree);
  return out;
}

namespace {

// The document's plain text, as the search index holds it (the text of its nodes, block titles,
// file names and image texts, in document order, one piece per line), except that the texts of
// one textblock (a paragraph with a bold word in it) stay on one line, hard breaks included.
std::string plain_text(const nlohmann::json& doc) {
  std::string out, line;
  auto end_line = [&] {
    if (text::is_blank(line)) {
      line.clear();
      return;
    }
    if (!out.empty()) out.push_back('\n');
    out += line;
    line.clear();
  };
  struct Step {
    const nlohmann::json* node;
    bool closes;  // the end of a textblock's content
  };
  std::vector<Step> stack{{&doc, false}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.closes) {
      end_line();
      continue;
    }
    const nlohmann::json& v = *step.node;
    if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({&*it, false});
      continue;
    }
    if (!v.is_object()) continue;
    if (auto t = v.find("text"); t != v.end() && t->is_string()) line += t->get_ref<const std::string&>();
    if (auto t = v.find("type"); t != v.end() && t->is_string() && *t == "hardBreak") line.push_back('\n');
    if (auto a = v.find("attrs"); a != v.end() && a->is_object()) {
      for (const char* key : {"blockTitle", "filename", "alt"}) {
        auto f = a->find(key);
        if (f == a->end() || !f->is_string()) continue;
        const std::string_view piece = text::trim(f->get_ref<const std::string&>());
        if (piece.empty()) continue;
        end_line();
        line = piece;
        end_line();
      }
    }
    auto c = v.find("content");
    if (c == v.end() || !c->is_array()) continue;
    bool textblock = false;
    for (const auto& child : *c) textblock = textblock || (child.is_object() && child.contains("text"));
    if (textblock) {
      end_line();
      stack.push_back({nullptr, true});
    }
    for (auto it = c->rbegin(); it != c->rend(); ++it) stack.push_back({&*it, false});
  }
  end_line();
  return out;
}

// The document's plain text followed by a line feed; a stored document that cannot be read gives
// its stored text.
std::string document_text(const std::optional<std::string>& content_json) {
  if (!content_json || js::trim(*content_json).empty()) return "";
  const std::string& stored = *content_json;
  auto as_stored = [&] { return stored.ends_with('\n') ? stored : stored + "\n"; };
  if (search::json_nesting_exceeds(stored, search::kMaxDocumentDepth)) return as_stored();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(stored, nullptr, false);
  } catch (const std::exception&) {
    return as_stored();
  }
  if (doc.is_discarded()) return as_stored();
  if (std::string text = plain_text(doc); !text.empty()) return text + "\n";
  // A document without text is a blank page; other JSON is kept as stored when it holds words.
  if (auto type = doc.find("type"); doc.is_object() && type != doc.end() && type->is_string()) return "";
  std::vector<const nlohmann::json*> stack{&doc};
  while (!stack.empty()) {
    const nlohmann::json& v = *stack.back();
    stack.pop_back();
    if (v.is_string() && !js::trim(v.get_ref<const std::string&>()).empty()) return as_stored();
    if (v.is_structured())
      for (const auto& e : v) stack.push_back(&e);
  }
  return "";
}

// The stored document as a JSON value, as read (member order kept); text that is not JSON stays
// the text it is, so nothing of it is lost.
nlohmann::ordered_json stored_content(const std::optional<std::string>& content_json) {
  if (!content_json) return nullptr;
  if (!search::json_nesting_exceeds(*content_json, search::kMaxDocumentDepth)) {
    try {
      auto doc = nlohmann::ordered_json::parse(*content_json, nullptr, false);
      if (!doc.is_discarded()) return doc;
    } catch (const std::exception&) {
    }
  }
  return *content_json;
}

}  // namespace

std::string text_of(const ExportPage& p) {
  std::string out = document_text(p.content_json);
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
  o["content"] = stored_content(p.content_json);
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

std::string EntryNames::take(std::string name) {
  if (taken_.insert(name).second) return name;
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = std::string_view(name).substr(0, dot);
  const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (taken_.insert(candidate).second) return candidate;
  }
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

  // Each entry's text is rendered on a worker a few pages ahead of the archive writer, which
  // deflates the pages before them meanwhile; memory holds those few pages' texts. From here until
  // `ahead` is gone the connection is the worker's: nothing else here touches it.
  std::string render_error;
  doc::Tree tree;  // what each document is read into, reused for every page
  auto render_page = [&](std::size_t i) -> Result<std::string> {
    const std::string& id = (*listed)[i].id;
    try {
      auto loaded = load_export_page(conn, id);
      if (!loaded) return fail(loaded.error());
      return render(*loaded, format, tree);
    } catch (const std::exception& e) {
      return fail(fmt::format("failed to render page {}: {}", id, e.what()));
    }
  };
  // The sources point at it; the archive writer is closed or discarded before it goes.
  RenderAhead ahead(listed->size(), render_page);
  std::vector<std::unique_ptr<LazyPage>> sources;
  sources.reserve(listed->size());
  std::uint64_t written = 0;
  // Dates that differ only in what entry_name replaces would name one entry twice, which the
  // archive refuses: a repeated name gets a number.
  EntryNames names;
  for (const auto& item : *listed) {
    const std::string name = names.take(entry_name(item.date, item.page_number, format));
    auto lazy = std::make_unique<LazyPage>(LazyPage{&ahead, sources.size(), {}, 0, false, &render_error, &closed, &progress});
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
