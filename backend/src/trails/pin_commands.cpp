/*
 * Stores pins as database rows and finds them again by scope, by id or by text. A command takes
 * the database lock, writes, and returns the database's message if a statement fails, so a failed
 * write reaches neither the operation log nor the sync worker. The four update commands go through
 * update_pin, which adds the timestamp and the id around their own parameters. The lookups build
 * their SQL from the macros below and share row readers, so column names, placeholder numbers and
 * readers have to be changed together.
 */
#include "trails/pin_commands.h"

#include <nlohmann/json.hpp>

#include "commands/shared.h"
#include "ids/uuid.h"
#include "op_log/emit.h"
#include "op_log/op_kind.h"
#include "op_log/record.h"
#include "text/white_space.h"
#include "time/time.h"

namespace velbrin::trails {

using commands::absent_if_no_rows;
using commands::db_error_to_string;
using commands::poison_error_to_string;

namespace {

using Conn = db::Connection;

// The trail chain from ?1 upward: UNION drops a trail met twice, so a cycle in the stored rows
// ends the recursion, and the LIMIT bounds a long chain the same way the ancestor walk does.
#define VELBRIN_TRAIL_CHAIN                                                                 \
  "WITH RECURSIVE chain(id) AS (SELECT ?1 UNION SELECT l.parent_id FROM lineages l "        \
  "JOIN chain c ON l.id = c.id WHERE l.parent_id IS NOT NULL LIMIT 1001) "

// The LEFT JOIN keeps pins whose source page is not found; their source_page_lineage_id is then
// NULL. That column is the page's trail, which can differ from the pin's own lineage_id. The text
// ends in a space so that a WHERE can follow directly.
#define VELBRIN_PIN_COLUMNS                                                                 \
  "SELECT so.id, so.lineage_id, so.source_page_id, so.object_type, so.title, so.content, "  \
  "so.status, so.position, so.auto_insert, so.diverged, so.created_at, so.updated_at, "     \
  "p.lineage_id AS source_page_lineage_id FROM shared_objects so "                          \
  "LEFT JOIN pages p ON p.id = so.source_page_id "

// Starts with a space because it is pasted straight after a WHERE clause. Pins of equal position,
// which occur when several trails are listed together, fall back to their creation time.
#define VELBRIN_PIN_ORDER " ORDER BY so.object_type, so.position ASC, so.created_at ASC"

// Turns an absent value into an explicit JSON null, so the key stays in the recorded fields and a
// cleared title or a global scope can be told from a field that was not part of the change.
nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// Builds the item from columns looked up by name, so each SELECT passed to it must yield these
// names, including the alias lineage_name. The first column that cannot be read fails the row with
// its error; the fields are moved into the item only after all six reads succeeded.
Result<models::PinReferenceItem> read_reference(const db::Row& r) {
  models::PinReferenceItem item;
  auto id = r.text("id");
  if (!id) return fail(id.error());
  auto title = r.opt_text("title");
  if (!title) return fail(title.error());
  auto content = r.opt_text("content");
  if (!content) return fail(content.error());
  auto updated = r.text("updated_at");
  if (!updated) return fail(updated.error());
  auto lineage = r.opt_text("lineage_id");
  if (!lineage) return fail(lineage.error());
  auto name = r.opt_text("lineage_name");
  if (!name) return fail(name.error());
  item.id = std::move(*id);
  item.title = std::move(*title);
  item.content = std::move(*content);
  item.updated_at = std::move(*updated);
  item.lineage_id = std::move(*lineage);
  // The name is NULL both for a global pin and for a pin whose lineage_id finds no row in the LEFT
  // JOIN. In the second case the label says global while lineage_id still holds the stored id.
  item.scope_label = name->value_or(std::string(kGlobalScopeLabel));
  return item;
}

// One update of a pin row and its pin_op, recorded whether or not a row matched.
Result<void> update_pin(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                        std::string_view id, std::string_view sql, db::Params params, std::string_view sub_op,
                        nlohmann::json fields) {
  // This hold lasts until the function returns, so no other holder of the lock can come between
  // the update, its operation and the nudge.
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // The timestamp goes in front and the id at the end, so the caller's SQL must set updated_at
  // with its first placeholder and compare the id with its last. For update_pin_content, {content,
  // title} becomes {now, content, title, id}.
  params.insert(params.begin(), db::Param(time::now_rfc3339()));
  params.emplace_back(id);
  // Only an error ends the call here. The number of changed rows is not looked at, so an id
  // without a row still goes on to be recorded.
  if (auto r = g->conn().execute(sql, params); !r) return fail(db_error_to_string(r.error()));
  op_log::emit_pin_op(engine, g->conn(), id, sub_op, std::move(fields));
  sync::config::nudge_sync_worker(slot, g->conn());
  return ok();
}

}  // namespace

Result<models::SharedObject> create_pin(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                        const std::optional<std::string>& lineage_id, std::string_view source_page_id,
                                        std::string_view object_type, std::string_view content,
                                        const std::optional<std::string>& title) {
  // Declared outside the block so that the pin outlives the first hold of the lock.
  models::SharedObject made;
  {
    // Reading the highest position and inserting the row happen under one hold; otherwise two
    // creations through this handle could read the same maximum and store the same position.
    auto g = db.lock();
    if (!g) return fail(poison_error_to_string(g.error()));
    const Conn& c = g->conn();
    const std::string id = ids::new_uuid_v4();
    const std::string now = time::now_rfc3339();
    // "lineage_id IS ?" matches NULL to NULL, so one statement numbers global and trail pins alike.
    auto last = c.query_row(
        "SELECT COALESCE(MAX(position), 0) FROM shared_objects WHERE lineage_id IS ? AND object_type = ?",
        {lineage_id, object_type}, [](const db::Row& r) { return r.integer(0); });
    if (!last) return fail(db_error_to_string(last.error()));
    // Positions start at 1, since COALESCE turns the NULL maximum of an empty group into 0. With
    // positions 1 and 3 stored the next pin gets 4: gaps left by deleted pins are not filled.
    const std::int64_t position = *last + 1;
    // One timestamp is bound twice, so a new pin has equal created_at and updated_at. The columns
    // auto_insert and diverged are not named here and take the table's defaults.
    auto ins = c.execute(
        "INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, status, position, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'open', ?, ?, ?)",
        {id, lineage_id, source_page_id, object_type, title, content, position, now, now});
    if (!ins) return fail(db_error_to_string(ins.error()));
    // Reads the row back so that the returned pin also carries the values the table filled in.
    // There is no join with pages in this query, so it does not supply the source page's trail.
    auto row = c.query_row("SELECT * FROM shared_objects WHERE id = ?", {id}, models::SharedObject::from_row);
    if (!row) return fail(db_error_to_string(row.error()));
    made = std::move(*row);
    // Recorded after the insert and the read have both succeeded. The computed position is among
    // the fields, as the caller never passed one.
    op_log::emit_pin_op(engine, c, id, "create_pin",
                        {{"lineage_id", opt_json(lineage_id)},
                         {"source_page_id", std::string(source_page_id)},
                         {"object_type", std::string(object_type)},
                         {"content", std::string(content)},
                         {"title", opt_json(title)},
                         {"position", position}});
  }
  // The block above has released the lock, so it is taken again here. If that fails the nudge is
  // skipped and the call still succeeds, because the pin is already stored and recorded.
  if (auto g = db.lock()) sync::config::nudge_sync_worker(slot, g->conn());
  return made;
}

Result<void> delete_pin(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                        std::string_view id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  auto del = g->conn().execute("DELETE FROM shared_objects WHERE id = ?", {id});
  if (!del) return fail(db_error_to_string(del.error()));
  // Unlike update_pin, this depends on the row count: deleting an id that has no row succeeds
  // without a tombstone and without a nudge.
  if (*del > 0) {
    op_log::apply_silently(engine, g->conn(),
                           op_log::NewOp{std::string(op_log::kTombstone), std::string(id),
                                         nlohmann::json{{"op", "delete_pin"}, {"pin_id", std::string(id)}}, 0});
    sync::config::nudge_sync_worker(slot, g->conn());
  }
  return ok();
}

// Gives each id its 1-based place in the list. An id without a row uses up a number but changes
// nothing, and of a repeated id the last place stays: {c, x, a, c} with no row x leaves a at 3 and
// c at 4. Pins not in the list keep their positions.
Result<void> reorder_pins(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                          const std::vector<std::string>& ids) {
  {
    auto g = db.lock();
    if (!g) return fail(poison_error_to_string(g.error()));
    const Conn& c = g->conn();
    const std::string now = time::now_rfc3339();
    // SQLite takes no lock at a deferred BEGIN; the first UPDATE asks for the write lock, so a
    // refusal shows up inside run and not here.
    if (auto b = c.execute_batch("BEGIN DEFERRED"); !b) return fail(db_error_to_string(b.error()));
    // Gathers the updates and the COMMIT into one result, so a failure of either is handled by the
    // single ROLLBACK below.
    auto run = [&]() -> Result<void> {
      std::int64_t place = 0;
      for (const auto& id : ids) {
        ++place;
        if (auto r = c.execute("UPDATE shared_objects SET position = ?, updated_at = ? WHERE id = ?", {place, now, id});
            !r)
          return fail(r.error());
      }
      return c.execute_batch("COMMIT");
    };
    // Without the rollback the connection would stay inside the transaction and the next BEGIN
    // would fail. Its own result is dropped so that the caller sees the error that caused it.
    if (auto r = run(); !r) {
      (void)c.execute_batch("ROLLBACK");
      return fail(db_error_to_string(r.error()));
    }
  }
  // Reached only after the COMMIT, so an order that was rolled back leaves no operation behind.
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // The list is recorded as it was given, with repeated and unknown ids, because the positions
  // follow from the place in it. The operation has no document id, as it concerns several pins at
  // once.
  nlohmann::json payload{{"op", "reorder_pins"}, {"ids", ids}};
  op_log::apply_silently(engine, g->conn(), op_log::NewOp{"pin_op", std::nullopt, std::move(payload), 0});
  sync::config::nudge_sync_worker(slot, g->conn());
  return ok();
}

// With a trail, returns the pins of that trail and its ancestors but no global ones; without a
// trail, returns the global pins alone. Pins of different trails are mixed by type and position,
// not grouped by trail. An unknown trail gives an empty list, since the chain then holds just the
// id that was asked for.
Result<std::vector<models::SharedObject>> get_pins(db::DbHandle& db, const std::optional<std::string>& lineage_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  auto rows = lineage_id
                  ? g->conn().query_map(VELBRIN_TRAIL_CHAIN VELBRIN_PIN_COLUMNS
                                        "WHERE so.lineage_id IN (SELECT id FROM chain)" VELBRIN_PIN_ORDER,
                                        {*lineage_id}, models::SharedObject::from_joined_row)
                  : g->conn().query_map(VELBRIN_PIN_COLUMNS "WHERE so.lineage_id IS NULL" VELBRIN_PIN_ORDER, {},
                                        models::SharedObject::from_joined_row);
  if (!rows) return fail(db_error_to_string(rows.error()));
  return *rows;
}

// An absent lineage_id makes the pin global. The position is left as it was, so it may equal that
// of a pin already in the new scope, in which case created_at decides their order.
Result<void> update_pin_scope(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                              std::string_view id, const std::optional<std::string>& lineage_id) {
  return update_pin(db, engine, slot, id, "UPDATE shared_objects SET updated_at = ?, lineage_id = ? WHERE id = ?",
                    {lineage_id}, "update_pin_scope", {{"lineage_id", opt_json(lineage_id)}});
}

// The status is passed on without a check against known values. The value 'orphaned' takes the pin
// out of the mention search and the carry-forward list, while get_pins still returns it.
Result<void> update_pin_status(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                               std::string_view id, std::string_view status) {
  return update_pin(db, engine, slot, id, "UPDATE shared_objects SET updated_at = ?, status = ? WHERE id = ?",
                    {status}, "update_pin_status", {{"status", std::string(status)}});
}

// Content and title are always written together: an absent title clears the stored one, so a
// caller who changes only the content must pass the current title again.
Result<void> update_pin_content(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                std::string_view id, std::string_view content,
                                const std::optional<std::string>& title) {
  return update_pin(db, engine, slot, id,
                    "UPDATE shared_objects SET updated_at = ?, content = ?, title = ? WHERE id = ?", {content, title},
                    "update_pin_content", {{"content", std::string(content)}, {"title", opt_json(title)}});
}

// The column gets 1 or 0, and get_carry_forward_pins compares it with 1; the recorded field is a
// JSON boolean.
Result<void> update_pin_auto_insert(db::DbHandle& db, op_log::OpLogEngine& engine, sync::config::WorkerSlot& slot,
                                    std::string_view id, bool auto_insert) {
  return update_pin(db, engine, slot, id, "UPDATE shared_objects SET updated_at = ?, auto_insert = ? WHERE id = ?",
                    {auto_insert ? 1 : 0}, "update_pin_auto_insert", {{"auto_insert", auto_insert}});
}

Result<void> resolve_pin_divergence(db::DbHandle& db, std::string_view pin_id, std::string_view action,
                                    const std::optional<std::string>& new_content) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // A placeholder value so that both branches can assign to one result; the branches that reach
  // the check below have replaced it.
  Result<std::int64_t> r = std::int64_t{0};
  if (action == "keep") {
    r = g->conn().execute("UPDATE shared_objects SET diverged = 0 WHERE id = ?", {pin_id});
  } else if (action == "update") {
    // Checked before any write, so a refused update leaves both the content and the flag alone.
    if (!new_content) return fail("new_content required for update");
    r = g->conn().execute("UPDATE shared_objects SET content = ?, diverged = 0, updated_at = ? WHERE id = ?",
                          {*new_content, time::now_rfc3339(), pin_id});
  } else {
    return fail("unknown action: " + std::string(action));
  }
  // The row count is not examined, so resolving a pin that does not exist succeeds and changes
  // nothing.
  if (!r) return fail(db_error_to_string(r.error()));
  return ok();
}

// Lists the pages that refer to the pin, most recently updated first. The inner join drops
// references whose page row is gone, while the LEFT JOIN keeps pages without a trail and gives
// them a null mode.
Result<std::vector<models::PageMentionItem>> get_backlinks_for_pin(db::DbHandle& db, std::string_view pin_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  auto rows = g->conn().query_map(
      "SELECT p.id, p.date, p.page_number, p.what_matters_now, p.lineage_id, l.mode AS lineage_mode "
      "FROM pin_refs r JOIN pages p ON p.id = r.source_page_id LEFT JOIN lineages l ON l.id = p.lineage_id "
      "WHERE r.target_pin_id = ? ORDER BY p.updated_at DESC",
      {pin_id}, [](const db::Row& r) -> Result<models::PageMentionItem> {
        // The columns are read by index, 0 to 5, so this order is tied to the SELECT list above;
        // adding a column in the middle shifts the numbers after it.
        models::PageMentionItem item;
        auto id = r.text(0);
        if (!id) return fail(id.error());
        auto date = r.text(1);
        if (!date) return fail(date.error());
        auto number = r.integer(2);
        if (!number) return fail(number.error());
        auto wmn = r.opt_text(3);
        if (!wmn) return fail(wmn.error());
        auto lineage = r.opt_text(4);
        if (!lineage) return fail(lineage.error());
        auto mode = r.opt_text(5);
        if (!mode) return fail(mode.error());
        item.page_id = std::move(*id);
        item.date = std::move(*date);
        item.page_number = *number;
        item.what_matters_now = std::move(*wmn);
        item.lineage_id = std::move(*lineage);
        item.lineage_mode = std::move(*mode);
        return item;
      });
  if (!rows) return fail(db_error_to_string(rows.error()));
  return *rows;
}

Result<std::optional<models::PinReferenceItem>> get_pin_for_reference(db::DbHandle& db, std::string_view pin_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // A missing pin is a normal answer here: it becomes a success holding an empty optional, and
  // other database errors stay errors. Status is not filtered, so an orphaned pin can still be
  // shown where it is referenced.
  auto row = absent_if_no_rows(g->conn().query_row(
      "SELECT so.id, so.title, so.content, so.updated_at, so.lineage_id, l.name AS lineage_name "
      "FROM shared_objects so LEFT JOIN lineages l ON l.id = so.lineage_id WHERE so.id = ?1",
      {pin_id}, read_reference));
  if (!row) return fail(db_error_to_string(row.error()));
  return *row;
}

// Takes pins of exactly this trail, neither its ancestors' nor the global ones. A closed pin is
// still carried; only the orphaned status excludes one that has auto_insert set.
Result<std::vector<models::SharedObject>> get_carry_forward_pins(db::DbHandle& db, std::string_view lineage_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  auto rows = g->conn().query_map(VELBRIN_PIN_COLUMNS
                                  "WHERE so.lineage_id = ?1 AND so.auto_insert = 1 AND so.status != 'orphaned'"
                                  VELBRIN_PIN_ORDER,
                                  {lineage_id}, models::SharedObject::from_joined_row);
  if (!rows) return fail(db_error_to_string(rows.error()));
  return *rows;
}

Result<std::vector<models::PinReferenceItem>> search_pins_for_mention(db::DbHandle& db, std::string_view query,
                                                                      std::int64_t limit,
                                                                      const std::optional<std::string>& lineage_id) {
  auto g = db.lock();
  if (!g) return fail(poison_error_to_string(g.error()));
  // The trimmed text is also bound by itself, for the test against ''. The pattern of an empty
  // query is "%%", which would miss a pin whose title and content are both NULL, as LIKE gives
  // NULL for NULL.
  const std::string q(text::trim(query));
  // The characters % and _ in the query are not escaped and act as LIKE wildcards, so "0%s" finds
  // "100% sure".
  const std::string pattern = "%" + q + "%";
  // A limit of 0 or -3 becomes 50. SQLite reads a negative LIMIT as no limit at all, so it must
  // not get through. Larger limits are used as given.
  const std::int64_t cap = limit > 0 ? limit : kDefaultMentionLimit;
  constexpr auto kSelect =
      "SELECT so.id, so.title, so.content, so.updated_at, so.lineage_id, l.name AS lineage_name "
      "FROM shared_objects so LEFT JOIN lineages l ON l.id = so.lineage_id ";
  // With a trail the search covers its chain and the global pins; without one it covers pins of
  // every scope, unlike get_pins. The chain takes ?1 in the first form, so query, pattern and
  // limit are ?2 to ?4 there and ?1 to ?3 in the second; the parameter lists follow these numbers.
  auto rows =
      lineage_id
          ? g->conn().query_map(std::string(VELBRIN_TRAIL_CHAIN) + kSelect +
                                    "WHERE (so.lineage_id IS NULL OR so.lineage_id IN (SELECT id FROM chain)) "
                                    "AND so.status != 'orphaned' "
                                    "AND (?2 = '' OR so.title LIKE ?3 OR so.content LIKE ?3) "
                                    "ORDER BY so.updated_at DESC LIMIT ?4",
                                {*lineage_id, q, pattern, cap}, read_reference)
          : g->conn().query_map(std::string(kSelect) +
                                    "WHERE so.status != 'orphaned' "
                                    "AND (?1 = '' OR so.title LIKE ?2 OR so.content LIKE ?2) "
                                    "ORDER BY so.updated_at DESC LIMIT ?3",
                                {q, pattern, cap}, read_reference);
  if (!rows) return fail(db_error_to_string(rows.error()));
  return *rows;
}

}  // namespace velbrin::trails
