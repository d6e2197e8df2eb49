/*
 * Reads an export's lineages, pages and pins from the database into plain records and turns them
 * into JSON. Each listing query is paired with a row mapper that reads its columns by position, so
 * a SELECT list and its mapper must change together. A full listing and an index listing share one
 * path under a single database lock and differ in whether page texts are loaded; that choice
 * travels in the data, so both JSON writers leave out the text key for an index. Page texts can
 * also be fetched separately by id. The first failing query or row ends a listing with an error
 * that names the stage, and no partial data is returned.
 */
#include "trail_export/records.h"

#include <string>

#include "json/write.h"

namespace velbrin::trail_export {

namespace {

// Root lineages come first, but deeper ones are sorted by parent id and not by depth, so a child
// can precede its own parent when that parent has a parent too.
constexpr std::string_view kLineagesSql =
    "SELECT id, name, mode, parent_id, created_at FROM lineages ORDER BY parent_id ASC NULLS FIRST, name ASC";
// The text must stay the last column: the index mapper reads columns 0 to 6 of this query as well,
// and map_page_row then takes column 7.
constexpr std::string_view kPagesSql =
    "SELECT id, date, page_number, lineage_id, what_matters_now, created_at, updated_at, content_json FROM pages "
    "ORDER BY date ASC, page_number ASC";
constexpr std::string_view kIndexPagesSql =
    "SELECT id, date, page_number, lineage_id, what_matters_now, created_at, updated_at FROM pages "
    "ORDER BY date ASC, page_number ASC";
constexpr std::string_view kPageTextSql = "SELECT content_json FROM pages WHERE id = ?";
// The exact complement of the filter in kPinsSql, so each shared object is either listed as a pin
// or counted here.
constexpr std::string_view kOrphanSql = "SELECT COUNT(*) FROM shared_objects WHERE source_page_id IS NULL";
// The filter on source_page_id is why map_pin_row can read column 2 as a required text. Pins with
// equal positions come in no fixed order.
constexpr std::string_view kPinsSql =
    "SELECT id, lineage_id, source_page_id, object_type, title, content, position, auto_insert, created_at, updated_at "
    "FROM shared_objects WHERE source_page_id IS NOT NULL ORDER BY position ASC";

// An absent value becomes an explicit JSON null, so its key is still present in the object.
Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// Runs one listing query with the failure texts of its three stages.
template <typename T, typename F>
Result<std::vector<T>> collect(const db::Connection& conn, std::string_view sql, std::string_view what, F&& map) {
  // The error text tells which stage failed, for example "prepare pages: ..." for bad SQL and
  // "collect pages: ..." for a failed step or row mapping. An empty table gives an empty vector,
  // and a failure midway drops the rows gathered so far.
  auto st = conn.prepare(sql);
  if (!st) return fail(fmt_prefix("prepare ", what, st.error()));
  if (auto b = st->bind_all({}); !b) return fail(fmt_prefix("query ", what, b.error()));
  std::vector<T> out;
  for (;;) {
    auto has = st->step();
    if (!has) return fail(fmt_prefix("collect ", what, has.error()));
    if (!*has) break;
    auto v = map(st->row());
    if (!v) return fail(fmt_prefix("collect ", what, v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// The stage brings its own trailing space: "query " and "pins" with the message "x" give "query
// pins: x".
std::string fmt_prefix(std::string_view stage, std::string_view what, const Error& e) {
  return std::string(stage) + std::string(what) + ": " + e.message;
}

Value TrailExportLineage::to_json() const {
  Value o;
  o["id"] = id;
  o["name"] = name;
  o["mode"] = mode;
  o["parent_id"] = opt(parent_id);
  o["created_at"] = created_at;
  return o;
}

Value TrailExportPage::to_json(bool with_text) const {
  Value o;
  o["id"] = id;
  o["date"] = date;
  o["page_number"] = page_number;
  o["lineage_id"] = opt(lineage_id);
  o["what_matters_now"] = opt(what_matters_now);
  // Without texts the key is left out instead of being null, so a reader can tell a text that was
  // not loaded from a page that has none.
  if (with_text) o["content_json"] = opt(content_json);
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

Value TrailExportPin::to_json() const {
  Value o;
  o["id"] = id;
  o["lineage_id"] = opt(lineage_id);
  o["source_page_id"] = source_page_id;
  o["object_type"] = object_type;
  o["title"] = opt(title);
  o["content"] = content;
  o["position"] = position;
  o["auto_insert"] = auto_insert;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

Value TrailExportData::to_json() const {
  Value o;
  // Each list is set to an array before its loop, so an export without entries still carries the
  // key with an empty array.
  o["lineages"] = Value::array();
  for (const auto& l : lineages) o["lineages"].push_back(l.to_json());
  o["pages"] = Value::array();
  for (const auto& p : pages) o["pages"].push_back(p.to_json(with_texts));
  o["pins"] = Value::array();
  for (const auto& p : pins) o["pins"].push_back(p.to_json());
  o["skipped_orphan_pin_count"] = skipped_orphan_pin_count;
  return o;
}

namespace {

// A text as dump_compact writes it.
void put_text(std::string& out, const std::string& s) { out += json::dump_compact(Value(s)); }

void put_opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    put_text(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

// Builds the text directly, without a JSON object for each page. The page keys are spelled out by
// hand here, so a field added to or removed from TrailExportPage::to_json must be changed here as
// well.
std::string TrailExportData::to_json_text() const {
  // The trails and pins as their values write them (there are few); the pages field by field.
  std::string out = R"({"lineages":[)";
  for (std::size_t i = 0; i < lineages.size(); ++i) {
    if (i > 0) out += ',';
    out += json::dump_compact(lineages[i].to_json());
  }
  out += R"(],"pages":[)";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const TrailExportPage& p = pages[i];
    if (i > 0) out += ',';
    out += R"({"id":)";
    put_text(out, p.id);
    out += R"(,"date":)";
    put_text(out, p.date);
    out += R"(,"page_number":)";
    out += std::to_string(p.page_number);
    out += R"(,"lineage_id":)";
    put_opt_text(out, p.lineage_id);
    out += R"(,"what_matters_now":)";
    put_opt_text(out, p.what_matters_now);
    if (with_texts) {
      out += R"(,"content_json":)";
      put_opt_text(out, p.content_json);
    }
    out += R"(,"created_at":)";
    put_text(out, p.created_at);
    out += R"(,"updated_at":)";
    put_text(out, p.updated_at);
    out += '}';
  }
  out += R"(],"pins":[)";
  for (std::size_t i = 0; i < pins.size(); ++i) {
    if (i > 0) out += ',';
    out += json::dump_compact(pins[i].to_json());
  }
  out += R"(],"skipped_orphan_pin_count":)";
  out += std::to_string(skipped_orphan_pin_count);
  out += '}';
  return out;
}

// Columns are read in the order of kLineagesSql, and every read is checked before any value is
// moved into the record.
Result<TrailExportLineage> map_lineage_row(const db::Row& r) {
  TrailExportLineage l;
  VELBRIN_TRY(id, r.text(0));
  VELBRIN_TRY(name, r.text(1));
  VELBRIN_TRY(mode, r.text(2));
  VELBRIN_TRY(parent, r.opt_text(3));
  VELBRIN_TRY(created, r.text(4));
  l.id = std::move(*id);
  l.name = std::move(*name);
  l.mode = std::move(*mode);
  l.parent_id = std::move(*parent);
  l.created_at = std::move(*created);
  return l;
}

// A page of the index: the page row without its text.
Result<TrailExportPage> map_index_page_row(const db::Row& r) {
  TrailExportPage p;
  VELBRIN_TRY(id, r.text(0));
  VELBRIN_TRY(date, r.text(1));
  VELBRIN_TRY(number, r.integer(2));
  VELBRIN_TRY(lineage, r.opt_text(3));
  VELBRIN_TRY(wmn, r.opt_text(4));
  VELBRIN_TRY(created, r.text(5));
  VELBRIN_TRY(updated, r.text(6));
  p.id = std::move(*id);
  p.date = std::move(*date);
  p.page_number = *number;
  p.lineage_id = std::move(*lineage);
  p.what_matters_now = std::move(*wmn);
  p.created_at = std::move(*created);
  p.updated_at = std::move(*updated);
  return p;
}

// A whole page row: the index's columns, then the text.
Result<TrailExportPage> map_page_row(const db::Row& r) {
  // Works only on rows of kPagesSql, since the index query has no column 7.
  VELBRIN_TRY(p, map_index_page_row(r));
  VELBRIN_TRY(content, r.opt_text(7));
  p->content_json = std::move(*content);
  return std::move(*p);
}

Result<TrailExportPin> map_pin_row(const db::Row& r) {
  TrailExportPin p;
  VELBRIN_TRY(id, r.text(0));
  VELBRIN_TRY(lineage, r.opt_text(1));
  VELBRIN_TRY(source, r.text(2));
  VELBRIN_TRY(type, r.text(3));
  VELBRIN_TRY(title, r.opt_text(4));
  VELBRIN_TRY(content, r.text(5));
  VELBRIN_TRY(position, r.integer(6));
  VELBRIN_TRY(created, r.text(8));
  VELBRIN_TRY(updated, r.text(9));
  p.id = std::move(*id);
  p.lineage_id = std::move(*lineage);
  p.source_page_id = std::move(*source);
  p.object_type = std::move(*type);
  p.title = std::move(*title);
  p.content = std::move(*content);
  p.position = *position;
  // Read apart from the other columns: a flag that cannot be read as an integer counts as false
  // instead of failing the whole listing. Any nonzero number, such as 2, counts as true.
  auto flag = r.integer(7);
  p.auto_insert = flag && *flag != 0;
  p.created_at = std::move(*created);
  p.updated_at = std::move(*updated);
  return p;
}

Result<std::int64_t> count_orphan_pins(const db::Connection& conn) {
  auto n = conn.query_row(kOrphanSql, {}, [](const db::Row& r) { return r.integer(0); });
  if (!n) return fail("count orphan pins: " + n.error().message);
  return n;
}

namespace {

// The records under one lock; the pages with their texts or, for the index, without.
Result<TrailExportData> list_records(db::DbHandle& db, bool with_texts) {
  // The guard lives until the function returns, so the four queries run under one hold of the lock
  // and the orphan count matches the pins listed.
  VELBRIN_TRY(g, db.lock());
  const db::Connection& c = g->conn();
  TrailExportData d;
  d.with_texts = with_texts;
  VELBRIN_TRY(lineages, collect<TrailExportLineage>(c, kLineagesSql, "lineages", map_lineage_row));
  // The query and its mapper are chosen as a pair; map_page_row on the index query would ask for a
  // column that is not selected.
  VELBRIN_TRY(pages, with_texts ? collect<TrailExportPage>(c, kPagesSql, "pages", map_page_row)
                                : collect<TrailExportPage>(c, kIndexPagesSql, "pages", map_index_page_row));
  VELBRIN_TRY(orphans, count_orphan_pins(c));
  VELBRIN_TRY(pins, collect<TrailExportPin>(c, kPinsSql, "pins", map_pin_row));
  d.lineages = std::move(*lineages);
  d.pages = std::move(*pages);
  d.skipped_orphan_pin_count = *orphans;
  d.pins = std::move(*pins);
  return d;
}

}  // namespace

Result<TrailExportData> export_trail_folder_list_data(db::DbHandle& db) { return list_records(db, true); }

Result<TrailExportData> export_trail_folder_list_index(db::DbHandle& db) { return list_records(db, false); }

// The answer lines up with the ids by position: for a known, an unknown and a known id it holds a
// text, an empty entry and a text. A repeated id gets its text again. A page that is gone and a
// page whose text is NULL both give an empty entry, so callers cannot tell them apart here.
Result<std::vector<std::optional<std::string>>> export_trail_folder_page_texts(db::DbHandle& db,
                                                                              const std::vector<std::string>& ids) {
  VELBRIN_TRY(g, db.lock());
  auto st = g->conn().prepare(kPageTextSql);
  if (!st) return fail(fmt_prefix("prepare ", "page texts", st.error()));
  std::vector<std::optional<std::string>> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // One prepared statement serves all ids. Resetting at the top of the loop also covers the path
    // that continues early after an unknown id, so each bind starts on a fresh statement.
    if (auto r = st->reset(); !r) return fail(fmt_prefix("collect ", "page texts", r.error()));
    if (auto b = st->bind_all({id}); !b) return fail(fmt_prefix("query ", "page texts", b.error()));
    auto has = st->step();
    if (!has) return fail(fmt_prefix("collect ", "page texts", has.error()));
    if (!*has) {
      out.emplace_back();
      continue;
    }
    auto text = st->row().opt_text(0);
    if (!text) return fail(fmt_prefix("collect ", "page texts", text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace velbrin::trail_export
