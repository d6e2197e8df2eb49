// The page export: every page of a date range rendered in one format and packed into one zip
// archive, one deflated entry per page at the archive's root named "<date>-p<number>.<ext>",
// each dated 1980-01-01 00:00:00, without zip64. Each file carries the page's notes, its lines
// and its document (the writing): in Markdown the document's blocks after the notes, in JSON the
// stored document under "content", in text the document's plain text before the lines.
//
//   auto n = export_::export_pages(g->conn(), ExportFormat::Markdown, "2024-05-01", std::nullopt,
//                                  "/home/me/pages.zip");      // pages written, or the error text
//
// The archive is built in a temporary file beside the output and renamed over it only once it is
// complete, so a failed export leaves nothing under the chosen name. The connection must be a
// real database file: the in-memory stand-in of a locked or failed launch is refused with
// kUnlockFirst, and so is an output that is the open database file itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/progress.h"
#include "db/sqlite.h"
#include "error/error.h"
#include "export/format.h"

namespace velbrin::export_ {

inline constexpr std::string_view kUnlockFirst = "unlock the app first";

struct ExportLine {
  std::int64_t position = 0;
  std::string text;
  std::string state;  // "open" and "struck" mean something to the renderers; all else is plain
};

struct ExportPage {
  std::string id;
  std::string date;
  std::int64_t page_number = 0;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> what_shifted;
  std::string created_at;
  std::vector<ExportLine> lines;  // ascending position
  std::optional<std::string> content_json;  // the page document as stored
};

// The page row and its lines. A page that cannot be read (also one that no longer exists) fails
// with "failed to load page <id>: <database text>"; a failing lines query with the database text.
[[nodiscard]] Result<ExportPage> load_export_page(const db::Connection& conn, std::string_view page_id);

// The three page files, each loaded from the database by id.
[[nodiscard]] Result<std::string> render_markdown(const db::Connection& conn, std::string_view page_id);
[[nodiscard]] Result<std::string> render_json(const db::Connection& conn, std::string_view page_id);
[[nodiscard]] Result<std::string> render_text(const db::Connection& conn, std::string_view page_id);

// The same renderings of a page already loaded.
std::string markdown_of(const ExportPage& page);
[[nodiscard]] Result<std::string> json_of(const ExportPage& page);
std::string text_of(const ExportPage& page);

// The archive entry name of a page: "<date>-p<number>.<ext>". A date of the form
// "dddd-dd-dd" is kept exactly; any other date (it may have come from another device) has its
// "/", "\" and ".." replaced, so no entry name can climb out of the folder it is unpacked into.
std::string entry_name(std::string_view date, std::int64_t page_number, ExportFormat format);
// Distinct names for an archive's entries: a name already handed out comes back with a number
// before its extension, "<name> (2).<ext>", "<name> (3).<ext>", ... (the first free one).
class EntryNames {
 public:
  std::string take(std::string name);

 private:
  std::unordered_set<std::string> taken_;
};

// Writes the archive of every page whose date lies within the bounds (each inclusive, compared as
// text, used only when given) to `output`; answers the number of entries written. Progress, when
// given, counts entries written of the pages listed, ending at the total once the archive is in place.
// The pages are read and rendered on a worker thread while the archive is written: until this
// returns, no other thread may use the connection (the caller holds it).
[[nodiscard]] Result<std::uint64_t> export_pages(const db::Connection& conn, ExportFormat format,
                                                 const std::optional<std::string>& from,
                                                 const std::optional<std::string>& to,
                                                 const std::filesystem::path& output,
                                                 const db::ProgressFn& progress = {});

}  // namespace velbrin::export_
