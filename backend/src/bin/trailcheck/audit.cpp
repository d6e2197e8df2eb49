#include "audit.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database.h"
#include "source.h"

namespace trailcheck {

namespace {

// Operations received from another device carry no doc_id: their document id travels only inside
// the payload ("page_id", "lineage_id", "pin_id"). Every match of a row to its operations therefore
// takes either. A payload that is not JSON names no document (json_valid guards json_extract, which
// would fail the whole statement on it). The payload ids are gathered once by an uncorrelated
// subquery, so the checks stay linear in the size of op_log.
constexpr const char* kOrphanPages =
    "SELECT COUNT(*) FROM pages p\n"
    "         WHERE NOT EXISTS (SELECT 1 FROM op_log WHERE doc_id = p.id)\n"
    "           AND p.id NOT IN (SELECT payload_id FROM (\n"
    "                 SELECT CASE WHEN json_valid(CAST(payload_blob AS TEXT))\n"
    "                             THEN json_extract(CAST(payload_blob AS TEXT), '$.page_id') END AS payload_id\n"
    "                 FROM op_log) WHERE payload_id IS NOT NULL)";

// The same on a file whose rows carry the payload's page id in a column of their own (schema 40
// on): no payload is parsed.
constexpr const char* kOrphanPagesByColumn =
    "SELECT COUNT(*) FROM pages p\n"
    "         WHERE NOT EXISTS (SELECT 1 FROM op_log WHERE doc_id = p.id)\n"
    "           AND p.id NOT IN (SELECT payload_page_id FROM op_log WHERE payload_page_id IS NOT NULL)";

constexpr const char* kOrphanLineages =
    "SELECT COUNT(*) FROM lineages l\n"
    "         WHERE NOT EXISTS (SELECT 1 FROM op_log WHERE doc_id = l.id)\n"
    "           AND l.id NOT IN (SELECT payload_id FROM (\n"
    "                 SELECT CASE WHEN json_valid(CAST(payload_blob AS TEXT))\n"
    "                             THEN json_extract(CAST(payload_blob AS TEXT), '$.lineage_id') END AS payload_id\n"
    "                 FROM op_log) WHERE payload_id IS NOT NULL)";

constexpr const char* kOrphanPins =
    "SELECT COUNT(*) FROM shared_objects p\n"
    "         WHERE NOT EXISTS (SELECT 1 FROM op_log WHERE doc_id = p.id)\n"
    "           AND p.id NOT IN (SELECT payload_id FROM (\n"
    "                 SELECT CASE WHEN json_valid(CAST(payload_blob AS TEXT))\n"
    "                             THEN json_extract(CAST(payload_blob AS TEXT), '$.pin_id') END AS payload_id\n"
    "                 FROM op_log) WHERE payload_id IS NOT NULL)";

// Each page with the payload of its newest page_blob operation (highest hlc_ts), matched by doc_id
// or by the payload's "page_id", in the table's own order. The newest operation per page is found in
// one pass over op_log (SQLite takes the bare op_rowid from the row that holds max(hlc_ts)); only the
// winning payloads are read.
#define TRAILCHECK_CONTENT_REPLAY(payload_page_id)                                  \
  "WITH page_blobs(page_id, hlc_ts, op_rowid) AS (\n"                               \
  "         SELECT doc_id, hlc_ts, rowid FROM op_log\n"                             \
  "          WHERE op_kind = 'page_blob' AND doc_id IS NOT NULL\n"                  \
  "         UNION ALL\n"                                                            \
  "         SELECT " payload_page_id ", hlc_ts, rowid FROM op_log\n"                \
  "          WHERE op_kind = 'page_blob'),\n"                                       \
  "       latest(page_id, hlc_ts, op_rowid) AS (\n"                                 \
  "         SELECT page_id, max(hlc_ts), op_rowid FROM page_blobs\n"                \
  "          WHERE page_id IS NOT NULL GROUP BY page_id)\n"                         \
  "SELECT p.id, p.content_json,\n"                                                  \
  "       (SELECT payload_blob FROM op_log WHERE rowid = latest.op_rowid) AS latest_blob\n" \
  "  FROM pages p LEFT JOIN latest ON latest.page_id = p.id\n"                      \
  " ORDER BY p.rowid"
constexpr const char* kContentReplay = TRAILCHECK_CONTENT_REPLAY(
    "CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN json_extract(CAST(payload_blob AS TEXT), '$.page_id') END");
constexpr const char* kContentReplayByColumn = TRAILCHECK_CONTENT_REPLAY("payload_page_id");
#undef TRAILCHECK_CONTENT_REPLAY

// Whether the rows carry the payload's page id in a column (schema 40 on). A file from before has
// only the payload to read it from; the answers are the same either way.
bool has_page_id_column(const Database& db) {
  Query q(db, "SELECT COUNT(*) FROM pragma_table_info('op_log') WHERE name = 'payload_page_id'");
  std::int64_t n = 0;
  return q.single_integer(&n) && n > 0;
}

constexpr int kListedDivergences = 3;
constexpr size_t kKindWidth = 14;

struct KindCount {
  std::string kind;
  std::int64_t count;
};

struct ReplayRow {
  std::string page_id;
  std::optional<std::string> content_json;
  std::optional<std::vector<unsigned char>> latest_blob;
};

// The report is written as it is built; a failure text goes to err only after out has been flushed,
// so on one terminal the failure follows the part of the report already printed.
class Printer {
 public:
  Printer(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  void line(const std::string& s) { std::fwrite(s.data(), 1, s.size(), out_); }
  int failed(const std::string& prefix, const std::string& text) {
    std::fflush(out_);
    const std::string s = prefix + text + "\n";
    std::fwrite(s.data(), 1, s.size(), err_);
    std::fflush(err_);
    return kExitFailed;
  }
  void finish() { std::fflush(out_); }

 private:
  std::FILE* out_;
  std::FILE* err_;
};

std::string labelled(const char* label, std::int64_t n) {
  std::string s = "  ";
  s += label;
  s.resize(11, ' ');
  return s + std::to_string(n) + "\n";
}

std::string kind_line(const KindCount& k) {
  std::string name = k.kind;
  if (name.size() < kKindWidth) name.resize(kKindWidth, ' ');
  return "  " + name + " " + std::to_string(k.count) + "\n";
}

// The "content_json" string of a page_blob payload, when the payload is a JSON object whose
// "fields" object holds one; anything else is not a content record and is left out of the replay.
std::optional<std::string> recorded_content(const std::vector<unsigned char>& payload) {
  const auto doc = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto fields = doc.find("fields");
  if (fields == doc.end() || !fields->is_object()) return std::nullopt;
  const auto content = fields->find("content_json");
  if (content == fields->end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

}  // namespace

int run_audit(const std::string& path, std::FILE* out, std::FILE* err) {
  Printer print(out, err);
  std::string open_error;
  // Declared first so that the connection is closed before a private copy is removed.
  const auto source = Source::prepare(path, &open_error);
  if (!source) return print.failed("failed to open " + path + ": ", open_error);
  const auto db = Database::open_read_only(source->engine_path(), &open_error);
  if (!db) return print.failed("failed to open " + path + ": ", open_error);
  {
    // A version that cannot be read (an encrypted file, say) is left to the counts to report.
    Query q(*db, "PRAGMA user_version");
    std::int64_t version = 0;
    if (q.single_integer(&version) && version > kNewestSchemaVersion)
      return print.failed("failed to open " + path + ": ", kNewerVersion);
  }

  // Everything the first block shows is read before any of it is printed.
  const char* const kCounts[] = {
      "SELECT COUNT(*) FROM pages",    "SELECT COUNT(*) FROM lineages", "SELECT COUNT(*) FROM shared_objects",
      "SELECT COUNT(*) FROM settings", "SELECT COUNT(*) FROM op_log",
  };
  std::int64_t counts[5] = {};
  for (int i = 0; i < 5; ++i) {
    Query q(*db, kCounts[i]);
    if (!q.single_integer(&counts[i])) return print.failed("audit failed: ", q.error());
  }
  const auto [pages, lineages, pins, settings, op_total] = counts;

  std::vector<KindCount> kinds;
  {
    Query q(*db, "SELECT op_kind, COUNT(*) FROM op_log GROUP BY op_kind ORDER BY op_kind");
    while (q.next()) {
      KindCount k;
      if (!q.text(0, &k.kind) || !q.integer(1, &k.count)) break;
      kinds.push_back(std::move(k));
    }
    if (q.failed()) return print.failed("audit failed: ", q.error());
  }

  // The backfill flag and the clock are informative: a missing row and a failed read look alike.
  std::optional<std::string> backfill;
  {
    Query q(*db, "SELECT value FROM op_log_meta WHERE key = 'backfill_complete'");
    std::string v;
    if (q.next() && q.text(0, &v)) backfill = std::move(v);
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> clock;
  {
    Query q(*db, "SELECT physical_ms, logical FROM hlc_state WHERE id = 1");
    std::int64_t physical = 0, logical = 0;
    if (q.next() && q.integer(0, &physical) && q.integer(1, &logical)) clock.emplace(physical, logical);
  }

  print.line("=== velbrin trailcheck ===\n");
  print.line("source DB: " + path + "\n");
  print.line("\n");
  print.line("source rows:\n");
  print.line(labelled("pages", pages));
  print.line(labelled("lineages", lineages));
  print.line(labelled("pins", pins));
  print.line(labelled("settings", settings));
  print.line("\n");
  print.line("op_log: " + std::to_string(op_total) + " total rows\n");
  for (const auto& k : kinds) print.line(kind_line(k));
  print.line("\n");
  print.line("backfill_complete: " + (backfill ? *backfill : std::string("(unset)")) + "\n");
  if (clock) {
    print.line("hlc_state: physical_ms=" + std::to_string(clock->first) +
               " logical=" + std::to_string(clock->second) + "\n");
  } else {
    print.line("hlc_state: (not yet emitted)\n");
  }
  print.line("\n");

  std::vector<std::string> warnings;
  const bool by_column = has_page_id_column(*db);
  const struct {
    const char* sql;
    const char* warning;
  } kOrphanChecks[] = {
      {by_column ? kOrphanPagesByColumn : kOrphanPages, " pages have no op_log entry — silent-engine gap"},
      {kOrphanLineages, " lineages have no op_log entry"},
      {kOrphanPins, " pins have no op_log entry"},
  };
  for (const auto& check : kOrphanChecks) {
    Query q(*db, check.sql);
    std::int64_t n = 0;
    if (!q.single_integer(&n)) return print.failed("audit failed: ", q.error());
    if (n > 0) warnings.push_back(std::to_string(n) + check.warning);
  }

  std::vector<ReplayRow> rows;
  {
    Query q(*db, by_column ? kContentReplayByColumn : kContentReplay);
    while (q.next()) {
      ReplayRow r;
      if (!q.text(0, &r.page_id) || !q.optional_text(1, &r.content_json) || !q.optional_blob(2, &r.latest_blob)) break;
      rows.push_back(std::move(r));
    }
    if (q.failed()) return print.failed("audit failed: ", q.error());
  }
  std::int64_t compared = 0;
  std::int64_t divergences = 0;
  for (const auto& r : rows) {
    if (!r.latest_blob) continue;
    const auto recorded = recorded_content(*r.latest_blob);
    if (!recorded) continue;
    ++compared;
    if (r.content_json.value_or(std::string()) != *recorded) {
      ++divergences;
      if (divergences <= kListedDivergences) {
        warnings.push_back("page " + r.page_id + " content_json diverges from latest page_blob op");
      }
    }
  }
  print.line("content replay: " + std::to_string(compared) + " pages compared, " + std::to_string(divergences) +
             " divergences\n");
  if (divergences > kListedDivergences) {
    warnings.push_back(std::to_string(divergences - kListedDivergences) +
                       " additional content_json divergences (only first 3 listed)");
  }

  print.line("\n");
  if (warnings.empty()) {
    print.line("health: ok\n");
    print.finish();
    return kExitHealthy;
  }
  print.line("health: WARN\n");
  for (const auto& w : warnings) print.line("  ! " + w + "\n");
  print.finish();
  return kExitWarnings;
}

}  // namespace trailcheck
