// The schema that the migrations leave, compared column by column, index by index and foreign key
// by foreign key with the data model as written down, plus the constraints the pragmas do not show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <sstream>

#include "db/migrations.h"
#include "db/open.h"

namespace velbrin::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Expected columns in a compact notation: "name TYPE [NN] [PK|PKn] [=default]".
std::string col(std::string_view notation) {
  // The tokens are split on whitespace, so a default in this notation cannot contain a space.
  // "state TEXT NN ='settled'" ends as state|TEXT|1|'settled'|0, with the SQL quotes kept because
  // the engine reports a default as it is written in SQL.
  std::istringstream in{std::string(notation)};
  std::string name, type, tok, dflt;
  in >> name >> type;
  // A flag that is left out means zero, so "id TEXT PK" expects notnull 0: SQLite does not report
  // NOT NULL for a text primary key unless the declaration says so. Such a column needs both
  // flags, as in "source_page_id TEXT NN PK".
  int notnull = 0, pk = 0;
  while (in >> tok) {
    // The bare "PK" has to be tested before the prefix "PK": with no digits after it, std::stoi
    // would get an empty string and throw. "PK2" gives 2, the column's place in a composite key,
    // and a composite key's first column is written as plain "PK".
    if (tok == "NN") notnull = 1;
    else if (tok == "PK") pk = 1;
    else if (tok.rfind("PK", 0) == 0) pk = std::stoi(tok.substr(2));
    else if (tok[0] == '=') dflt = tok.substr(1);
  }
  // Splitting on whitespace cannot yield an empty token, so "-" stands for a column without a
  // declared type, as in the rows for pages_fts.
  if (type == "-") type.clear();
  // This layout must stay the same, character for character, as the one actual_columns builds,
  // since the two are compared as plain strings.
  return name + "|" + type + "|" + std::to_string(notnull) + "|" + dflt + "|" + std::to_string(pk);
}

// Keeps the order of the notations. The order counts, because the comparison goes element by
// element against the declared column order.
std::vector<std::string> cols(std::initializer_list<std::string_view> notations) {
  std::vector<std::string> out;
  for (auto s : notations) out.push_back(col(s));
  return out;
}

std::vector<std::string> actual_columns(const Connection& c, const std::string& table) {
  auto rows = c.query_map("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?)",
                          {table}, [](const Row& r) -> Result<std::string> {
                            // The callback has to return something for each row, so a hidden
                            // column becomes an empty string and is dropped in the loop below. For
                            // pages_fts this removes the extra columns that the full-text engine
                            // adds itself.
                            if (*r.integer(5) != 0) return std::string();  // engine-hidden columns
                            // There are two layers here: whether the read worked, and whether the
                            // default is NULL. Without a default the field stays empty, which is
                            // what col() gives when there is no "=" token.
                            auto d = r.opt_text(3);
                            return *r.text(0) + "|" + *r.text(1) + "|" + std::to_string(*r.integer(2)) + "|" +
                                   (d && *d ? **d : "") + "|" + std::to_string(*r.integer(4));
                          });
  // A real column can't be mistaken for the empty marker, because its string holds at least the
  // four separators.
  std::vector<std::string> out;
  for (auto& s : *rows)
    if (!s.empty()) out.push_back(s);
  return out;
}

// Indexes as "name origin [unique] (col,col DESC) [WHERE ...]", sorted by name.
std::vector<std::string> actual_indexes(const Connection& c, const std::string& table) {
  // Sorting by name makes the result independent of the order in which the indexes were created,
  // so the expected lists are kept in the same byte order: idx_ names, then op_log_ names, then
  // sqlite_autoindex_ names.
  auto list = c.query_map("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?) ORDER BY name",
                          {table}, [&](const Row& r) -> Result<std::string> {
                            std::string name = *r.text(0);
                            // Origin is c for CREATE INDEX, u for a UNIQUE constraint and pk for a
                            // primary key. The second automatic index of pages therefore reads
                            // "sqlite_autoindex_pages_2 u unique (date,page_number)".
                            std::string s = name + " " + *r.text(2) + (*r.integer(1) ? " unique" : "") + " (";
                            // The filter key = 1 leaves out the rowid or other trailing columns
                            // that the engine stores in an index but that are no part of its key.
                            // Sorting by seqno keeps the key columns in the order that decides
                            // which lookups the index can serve.
                            auto keys = c.query_map(
                                "SELECT name, desc FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {name},
                                [](const Row& k) -> Result<std::string> {
                                  // An expression column has no name.
                                  const std::string col = k.storage_class(0) == db::StorageClass::Null ? "<expr>" : *k.text(0);
                                  // Only a descending column is marked, so "error_at_ms DESC"
                                  // differs from a plain "error_at_ms", and swapping the direction
                                  // in a script fails the comparison.
                                  return col + (*k.integer(1) ? " DESC" : "");
                                });
                            // The comma goes before each column but the first, without a space, so
                            // the expected strings must be written as (date,page_number).
                            for (size_t i = 0; i < keys->size(); ++i) s += (i ? "," : "") + (*keys)[i];
                            s += ")";
                            if (*r.integer(3)) {
                              auto sql = c.query_row("SELECT sql FROM sqlite_master WHERE name = ?", {name},
                                                     [](const Row& m) { return m.text(0); });
                              // The cut starts at the space before WHERE, which also separates it
                              // from the closing bracket. The script must write WHERE in capitals
                              // between single spaces; otherwise find() returns npos and substr()
                              // throws.
                              s += sql->substr(sql->find(" WHERE "));
                            }
                            return s;
                          });
  return *list;
}

// Foreign keys are ordered by the engine's own id and not by name, so the expected lists follow
// that numbering: shared_objects has source_page_id before lineage_id.
std::vector<std::string> actual_foreign_keys(const Connection& c, const std::string& table) {
  auto list = c.query_map(
      "SELECT \"from\", \"table\", \"to\", on_update, on_delete, match FROM pragma_foreign_key_list(?) ORDER BY id, seq",
      {table}, [](const Row& r) -> Result<std::string> {
        // The actions are part of the string, so a key on page_id reads "page_id->pages(id) NO
        // ACTION/NO ACTION/NONE", and adding a cascade to a script shows up as a difference.
        return *r.text(0) + "->" + *r.text(1) + "(" + *r.text(2) + ") " + *r.text(3) + "/" + *r.text(4) + "/" +
               *r.text(5);
      });
  return *list;
}

// What one table must look like, in the string forms made by the three actual_ functions. The
// lists are compared whole, so a surplus column, index or key fails just as a missing one does.
struct ExpectedTable {
  // In declaration order, which includes columns added later by ALTER TABLE at the end.
  std::vector<std::string> columns;
  // Sorted by name, with the automatic indexes of primary keys and UNIQUE constraints included. An
  // INTEGER primary key such as hlc_state.id has none, being the rowid itself.
  std::vector<std::string> indexes;
  // In the engine's id order; empty for page_refs and pin_refs, whose ids are not enforced as
  // references.
  std::vector<std::string> foreign_keys;
};

// Appends the update, delete and match settings that SQLite reports when a key declares none. With
// NO ACTION, deleting a page that a line still refers to is refused rather than passed on to the
// line.
std::string fk(std::string_view from_to) { return std::string(from_to) + " NO ACTION/NO ACTION/NONE"; }

// The expected model, built on the first call and then shared by reference between the tests. A
// migration that changes a table, an index or a key needs the matching change here.
const std::map<std::string, ExpectedTable>& expected_schema() {
  // The map's sorting matters: its keys are compared in order with own_tables(), which sorts by
  // name in SQL. Both compare bytes, so page_refs comes before pages ('_' sorts before 's') and
  // op_log before op_log_counts.
  static const std::map<std::string, ExpectedTable> schema = {
      {"pages",
       {cols({"id TEXT PK", "date TEXT NN", "page_number INTEGER NN", "context TEXT", "what_matters_now TEXT",
              "what_shifted TEXT", "what_shifted_complete INTEGER =0", "what_shifted_edited INTEGER =0",
              "voice_memo_path TEXT", "voice_memo_transcript TEXT", "created_at TEXT NN", "updated_at TEXT NN",
              "parent_id TEXT", "is_open INTEGER =1", "lineage_id TEXT", "content_json TEXT",
              "applied_hlc_ts INTEGER NN =0", "yjs_state BLOB", "hlc_content INTEGER NN =0",
              "hlc_focus INTEGER NN =0", "hlc_shifted INTEGER NN =0", "hlc_lineage INTEGER NN =0"}),
        {"idx_pages_date c (date,page_number)", "idx_pages_is_open c (is_open)",
         "idx_pages_lineage_id c (lineage_id)", "idx_pages_parent_id c (parent_id)",
         "sqlite_autoindex_pages_1 pk unique (id)", "sqlite_autoindex_pages_2 u unique (date,page_number)"},
        {fk("lineage_id->lineages(id)"), fk("parent_id->pages(id)")}}},
      {"lines",
       {cols({"id TEXT PK", "page_id TEXT NN", "position INTEGER NN", "text TEXT NN", "state TEXT NN ='settled'",
              "margin_mark INTEGER =0", "is_commitment INTEGER =0", "commitment_confirmed INTEGER =0",
              "commitment_closed INTEGER =0", "commitment_context TEXT", "pause_duration_ms INTEGER",
              "created_at TEXT NN"}),
        {"idx_lines_page_id c (page_id)", "idx_lines_position c (page_id,position)",
         "sqlite_autoindex_lines_1 pk unique (id)"},
        {fk("page_id->pages(id)")}}},
      {"pages_fts",
       {cols({"page_id -", "content -", "what_matters_now -", "what_shifted -", "voice_memo_transcript -"}), {}, {}}},
      {"settings",
       {cols({"key TEXT PK", "value TEXT NN", "applied_hlc_ts INTEGER NN =0"}),
        {"sqlite_autoindex_settings_1 pk unique (key)"},
        {}}},
      {"session_markers",
       {cols({"id TEXT PK", "page_id TEXT NN", "timestamp TEXT NN", "label TEXT"}),
        {"idx_session_markers_page_id c (page_id)", "sqlite_autoindex_session_markers_1 pk unique (id)"},
        {fk("page_id->pages(id)")}}},
      {"blocks",
       {cols({"id TEXT PK", "page_id TEXT NN", "block_type TEXT NN", "name TEXT", "position INTEGER NN",
              "is_shared INTEGER =0", "created_at TEXT NN"}),
        {"idx_blocks_page_id c (page_id)", "sqlite_autoindex_blocks_1 pk unique (id)"},
        {fk("page_id->pages(id)")}}},
      {"block_items",
       {cols({"id TEXT PK", "block_id TEXT NN", "text TEXT NN", "state TEXT NN ='open'", "position INTEGER NN",
              "created_at TEXT NN"}),
        {"idx_block_items_block_id c (block_id)", "sqlite_autoindex_block_items_1 pk unique (id)"},
        {fk("block_id->blocks(id)")}}},
      {"lineages",
       {cols({"id TEXT PK", "name TEXT NN", "created_at TEXT NN", "mode TEXT NN ='discrete'", "parent_id TEXT",
              "applied_hlc_ts INTEGER NN =0", "hlc_created INTEGER NN =0", "hlc_name INTEGER NN =0",
              "hlc_parent INTEGER NN =0"}),
        {"idx_lineages_parent_id c (parent_id)", "sqlite_autoindex_lineages_1 pk unique (id)",
         "sqlite_autoindex_lineages_2 u unique (name)"},
        {fk("parent_id->lineages(id)")}}},
      {"shared_objects",
       {cols({"id TEXT PK", "lineage_id TEXT", "source_page_id TEXT", "object_type TEXT NN", "title TEXT",
              "content TEXT NN", "status TEXT NN ='open'", "position INTEGER NN =0", "auto_insert INTEGER NN =0",
              "created_at TEXT NN", "updated_at TEXT NN", "applied_hlc_ts INTEGER NN =0",
              "diverged INTEGER NN =0", "hlc_created INTEGER NN =0", "hlc_scope INTEGER NN =0",
              "hlc_status INTEGER NN =0", "hlc_content INTEGER NN =0", "hlc_title INTEGER NN =0",
              "hlc_auto_insert INTEGER NN =0", "hlc_position INTEGER NN =0"}),
        {"idx_shared_objects_lineage c (lineage_id)", "idx_shared_objects_page c (source_page_id)",
         "sqlite_autoindex_shared_objects_1 pk unique (id)"},
        {fk("source_page_id->pages(id)"), fk("lineage_id->lineages(id)")}}},
      {"quellane_sessions",
       {cols({"id TEXT PK", "page_id TEXT NN", "intended_min INTEGER NN", "actual_sec INTEGER NN",
              "completed INTEGER NN =0", "started_at TEXT NN", "ended_at TEXT NN"}),
        {"idx_quellane_page_id c (page_id)", "idx_quellane_started_at c (started_at)",
         "sqlite_autoindex_quellane_sessions_1 pk unique (id)"},
        {fk("page_id->pages(id)")}}},
      {"page_refs",
       {cols({"source_page_id TEXT NN PK", "target_page_id TEXT NN PK2", "created_at TEXT NN"}),
        {"idx_page_refs_source c (source_page_id)", "idx_page_refs_target c (target_page_id)",
         "sqlite_autoindex_page_refs_1 pk unique (source_page_id,target_page_id)"},
        {}}},
      {"pin_refs",
       {cols({"source_page_id TEXT NN PK", "target_pin_id TEXT NN PK2", "created_at TEXT NN"}),
        {"idx_pin_refs_source c (source_page_id)", "idx_pin_refs_target c (target_pin_id)",
         "sqlite_autoindex_pin_refs_1 pk unique (source_page_id,target_pin_id)"},
        {}}},
      {"op_log",
       {cols({"op_id TEXT PK", "op_kind TEXT NN", "doc_id TEXT", "doc_id_ct BLOB", "stream_id INTEGER NN =0",
              "payload_blob BLOB NN", "ciphertext BLOB", "hlc_ts INTEGER NN", "device_id TEXT",
              "state TEXT NN ='local_only'", "user_seq INTEGER", "applied_at INTEGER NN", "created_at INTEGER NN",
              "merge_error TEXT", "epoch INTEGER NN =0", "merge_attempts INTEGER NN =0", "compacted INTEGER NN =0",
              "payload_op TEXT", "payload_page_id TEXT"}),
        {"idx_op_log_acknowledged_sealed c (state) WHERE ciphertext IS NOT NULL AND state IN ('committed', 'received')",
         "idx_op_log_page_blob_page c (payload_page_id,payload_op,hlc_ts) WHERE op_kind = 'page_blob' AND compacted = 0",
         "idx_op_log_page_yjs_page c (payload_page_id,hlc_ts) WHERE op_kind = 'page_yjs'",
         "idx_op_log_pin_op_pin c (<expr>,<expr>,hlc_ts) WHERE op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT))",
         "idx_op_log_pin_op_source c (<expr>,<expr>) WHERE op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT))",
         "idx_op_log_received_device c (device_id,created_at) WHERE state = 'received'",
         "idx_op_log_tombstone_lineage c (<expr>,<expr>,hlc_ts) WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT))",
         "idx_op_log_tombstone_page c (<expr>,<expr>,hlc_ts) WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT))",
         "idx_op_log_tombstone_pin c (<expr>,<expr>,hlc_ts) WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT))",
         "idx_op_log_tombstone_source c (<expr>,<expr>,hlc_ts) WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT))",
         "idx_op_log_unsent_field c (doc_id,op_kind,payload_op,hlc_ts) WHERE state = 'local_only' AND ciphertext IS NULL",
         "idx_op_log_user_seq c (user_seq) WHERE user_seq IS NOT NULL",
         "op_log_doc c (doc_id,hlc_ts)", "op_log_kind_hlc c (op_kind,hlc_ts)",
         "op_log_merge_error c (merge_error) WHERE merge_error IS NOT NULL",
         "op_log_state c (state) WHERE state != 'committed'", "sqlite_autoindex_op_log_1 pk unique (op_id)"},
        {}}},
      {"op_log_counts",
       {cols({"op_kind TEXT NN PK", "state TEXT NN PK2", "failed INTEGER NN PK3", "n INTEGER NN"}),
        {"sqlite_autoindex_op_log_counts_1 pk unique (op_kind,state,failed)"},
        {}}},
      {"op_log_meta",
       {cols({"key TEXT PK", "value TEXT NN"}), {"sqlite_autoindex_op_log_meta_1 pk unique (key)"}, {}}},
      {"hlc_state", {cols({"id INTEGER PK", "physical_ms INTEGER NN", "logical INTEGER NN"}), {}, {}}},
      {"sync_state",
       {cols({"id INTEGER PK", "relay_url TEXT", "user_id TEXT", "device_id TEXT", "enrolled_at_ms INTEGER",
              "last_seen_user_seq INTEGER NN =0", "enabled INTEGER NN =0", "last_sync_at_ms INTEGER",
              "last_error TEXT", "current_epoch INTEGER NN =0"}),
        {},
        {}}},
      {"sync_keys",
       {cols({"role TEXT PK", "key_data BLOB NN", "created_at INTEGER NN"}),
        {"sqlite_autoindex_sync_keys_1 pk unique (role)"},
        {}}},
      {"sync_error_history",
       {cols({"id INTEGER PK", "error_at_ms INTEGER NN", "error_kind TEXT NN", "error_message TEXT NN"}),
        {"sync_error_history_recent c (error_at_ms DESC)"},
        {}}},
      {"attachments",
       {cols({"blob_hash TEXT PK", "filename TEXT NN", "mime_type TEXT", "size_bytes INTEGER NN",
              "sync INTEGER NN =1", "has_local INTEGER NN =0", "created_at TEXT NN", "last_seen_at TEXT NN",
              "object_key TEXT", "object_epoch INTEGER", "gc_swept INTEGER NN =0",
              "upload_attempts INTEGER NN =0", "upload_retry_at_ms INTEGER NN =0"}),
        {"attachments_has_local c (has_local)", "sqlite_autoindex_attachments_1 pk unique (blob_hash)"},
        {}}},
  };
  return schema;
}

// The tables the system owns: everything but the engine's bookkeeping (sqlite_sequence and the
// full-text shadow tables).
std::vector<std::string> own_tables(const Connection& c) {
  // An underscore is a wildcard in LIKE, so it is escaped to mean itself. The second pattern asks
  // for an underscore after pages_fts, which drops shadow tables such as pages_fts_content but
  // keeps pages_fts, a virtual table that sqlite_master also lists as type 'table'.
  return *c.query_map(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND name NOT LIKE 'pages\\_fts\\_%' ESCAPE '\\' ORDER BY name",
      {}, [](const Row& r) { return r.text(0); });
}

// Gives each caller a private in-memory database that has been through run_migrations, so rows
// written by one test are not seen by another.
Connection fresh() {
  auto c = open_in_memory_with_schema();
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not compile
  // in a function that returns a Connection.
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

TEST(Schema, EveryTableMatchesTheDataModel) {
  Connection c = fresh();
  std::vector<std::string> names;
  // Walking the map yields the names already sorted, as own_tables() returns them.
  for (const auto& [name, _] : expected_schema()) names.push_back(name);
  // Compares the complete list, so a table that a script creates without an entry in
  // expected_schema() fails here, before the loop that visits just the expected tables.
  EXPECT_THAT(own_tables(c), ElementsAreArray(names));
  for (const auto& [table, want] : expected_schema()) {
    // The compared strings do not say which table they belong to; the trace adds its name to a
    // failure message.
    SCOPED_TRACE(table);
    EXPECT_THAT(actual_columns(c, table), ElementsAreArray(want.columns));
    EXPECT_THAT(actual_indexes(c, table), ElementsAreArray(want.indexes));
    EXPECT_THAT(actual_foreign_keys(c, table), ElementsAreArray(want.foreign_keys));
  }
  auto fts = c.query_row("SELECT sql FROM sqlite_master WHERE name = 'pages_fts'", {},
                         [](const Row& r) { return r.text(0); });
  EXPECT_THAT(*fts, HasSubstr("USING fts5("));
  EXPECT_THAT(*fts, HasSubstr("page_id UNINDEXED"));
  // The lookups that would otherwise read a whole table seek through their indexes.
  for (const char* lookup :
       {"SELECT id FROM pages_fts_content WHERE c0 = 'p'",  // the full-text row of one page
        "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'tombstone' AND json_valid(CAST(payload_blob AS TEXT)) AND "
        "json_extract(CAST(payload_blob AS TEXT), '$.op') = 'delete_pin' AND json_extract(CAST(payload_blob AS TEXT), '$.pin_id') = 'x'",
        // a received page change for a page this device does not have: the page's own operations,
        // compacted ones left out
        "SELECT MAX(hlc_ts) FROM op_log WHERE op_kind = 'page_blob' AND payload_op IN ('save_page_content', "
        "'save_trail_content', 'backfill_page_initial_state') AND payload_page_id = 'p' AND compacted = 0",
        "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.date') FROM op_log WHERE op_kind = 'page_blob' AND "
        "payload_page_id = 'p' AND payload_op IN ('get_or_create_today','create_new_page',"
        "'backfill_page_initial_state') AND compacted = 0 ORDER BY +hlc_ts ASC LIMIT 1",
        "SELECT hlc_ts FROM op_log WHERE op_kind = 'page_blob' AND payload_op = 'update_what_matters_now' AND "
        "payload_page_id = 'p' AND compacted = 0 AND hlc_ts > 0 ORDER BY hlc_ts DESC LIMIT 1",
        // a living document made anew from its own updates, and the earlier unsent save of a field
        "SELECT hlc_ts FROM op_log WHERE op_kind = 'page_yjs' AND payload_page_id = 'p' AND hlc_ts >= 0 "
        "ORDER BY hlc_ts, op_id",
        "SELECT op_id FROM op_log WHERE doc_id = 'p' AND op_kind = 'page_blob' AND payload_op = 'save_page_content' "
        "AND state = 'local_only' AND ciphertext IS NULL ORDER BY hlc_ts, op_id",
        // a pin's first creation, and the newest pin taken from a page after a stamp (on the stamp
        // alone these walked every pin operation through the kind's stamp index)
        "SELECT json_extract(CAST(payload_blob AS TEXT), '$.fields.source_page_id'), hlc_ts FROM op_log WHERE "
        "op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT)) AND json_extract(CAST(payload_blob AS TEXT), "
        "'$.pin_id') = 'x' AND json_extract(CAST(payload_blob AS TEXT), '$.op') IN ('create_pin', 'backfill_create_pin') "
        "ORDER BY +hlc_ts, op_id LIMIT 1",
        "SELECT MAX(+hlc_ts) FROM op_log WHERE op_kind = 'pin_op' AND json_valid(CAST(payload_blob AS TEXT)) AND "
        "json_extract(CAST(payload_blob AS TEXT), '$.fields.source_page_id') = 'p' AND "
        "json_extract(CAST(payload_blob AS TEXT), '$.op') IN ('create_pin', 'backfill_create_pin') AND +hlc_ts > 5"}) {
    // EXPLAIN QUERY PLAN describes the plan without running the query, so empty tables are enough;
    // its fourth column holds the description. The unary + on hlc_ts in some lookups keeps that
    // term from being matched to an index, which leaves the choice to the other conditions.
    auto plan = c.query_map(std::string("EXPLAIN QUERY PLAN ") + lookup, {}, [](const Row& r) { return r.text(3); });
    ASSERT_TRUE(plan);
    // Guards the access to the first row below.
    ASSERT_FALSE(plan->empty());
    // Checked apart from the index name because the text may read "USING INDEX" or "USING COVERING
    // INDEX".
    EXPECT_THAT((*plan)[0], HasSubstr("USING ")) << lookup;
    // The idx_ prefix is what makes this strict. Falling back on op_log_kind_hlc, which also
    // starts with op_kind, or on an automatic index would not match. The first lookup also shows
    // an index on pages_fts_content, a shadow table that the comparison above leaves out.
    EXPECT_THAT((*plan)[0], HasSubstr("INDEX idx_")) << lookup;
  }
  // No view; the only triggers are those that keep the operation counts and the compacted count,
  // the one that drops a compacted row made unsent again and the one that fills the key columns.
  auto others = c.query_map("SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('view', 'trigger') ORDER BY name", {},
                            [](const Row& r) { return r.text(0); });
  // The type is part of each string and the list must match exactly, so a new view would appear as
  // an extra "view ..." entry and fail, as would a trigger that is added, renamed or dropped.
  EXPECT_THAT(*others, ElementsAre("trigger op_log_compacted_count", "trigger op_log_compacted_count_delete",
                                   "trigger op_log_compacted_unsent", "trigger op_log_counts_delete",
                                   "trigger op_log_counts_insert", "trigger op_log_counts_update",
                                   "trigger op_log_key_columns"));
}

TEST(Schema, ThereAreThirtyScriptsInOrder) {
  auto scripts = migration_scripts();
  // Fatal, because the loop below indexes the scripts up to kMigrationCount. The constant is also
  // what record_schema_version() writes into the file and the limit above which
  // check_schema_version() refuses one, so it has to grow with each script added.
  ASSERT_EQ(static_cast<int>(scripts.size()), kMigrationCount);
  // Versions count from one while the span counts from zero: scripts[0] must be version 1. A gap,
  // a duplicate or two swapped scripts breaks the equality.
  for (int i = 0; i < kMigrationCount; ++i) EXPECT_EQ(scripts[static_cast<size_t>(i)].version, i + 1);
  EXPECT_EQ(scripts[0].name, "0001_initial");
}

// Every launch runs the scripts again: on a current file they must stop without rewriting the
// schema or passing over the log (a rebuilt index or a recount costs seconds on a long log).
TEST(Schema, RunningTheScriptsOnACurrentFileRebuildsNothing) {
  Connection c = fresh();
  // One operation in the log, so that the insert trigger leaves a count row for the UPDATE below
  // to falsify.
  ASSERT_TRUE(c.execute("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
                        "VALUES ('a', 'page_blob', X'7B7D', 1, 'local_only', 0, 0)"));
  // a count the triggers did not write: only a recount over the log would put it right
  ASSERT_TRUE(c.execute("UPDATE op_log_counts SET n = 7"));
  // SQLite raises schema_version with each change to the schema, even when an index is dropped and
  // created again in the same form. It is not user_version, which holds the migration count.
  auto cookie = [&] { return *c.query_row("PRAGMA schema_version", {}, [](const Row& r) { return r.integer(0); }); };
  const auto before = cookie();
  // The recorded version does not make run_migrations() skip anything: each script is executed
  // again, and one that stops at "already exists" or "duplicate column" counts as done.
  ASSERT_TRUE(run_migrations(c));
  EXPECT_EQ(cookie(), before);
  // The wrong 7 has to survive. A recount over the log would bring the sum back to 1, the number
  // of operations in it.
  EXPECT_EQ(*c.query_row("SELECT SUM(n) FROM op_log_counts", {}, [](const Row& r) { return r.integer(0); }), 7);
}

// A file from before the key columns (the first 39 scripts, on a real file) holding rows of every
// shape the log keeps: the upgrade fills payload_op and payload_page_id from each payload (NULL
// where it is not JSON or the member is no text), and rows written afterwards by plain SQL (the
// pull, tools) get them from the trigger. Debian's sqlite3 reads the file back and finds no row
// whose columns differ from its payload, and the three indexes over the columns read no payload.
TEST(Schema, TheKeyColumnsUpgradeFillsThemFromEveryPayload) {
  // The process id in the name keeps test runs at the same time apart. A real file is needed since
  // the database is closed, opened again and then read by another program.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velbrin_schema_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "lodrane.db").string();
  // One log row to store and the two key columns expected for it.
  struct Case {
    const char* kind;
    const char* payload;  // the bytes stored; "T:" stores the rest as TEXT rather than a BLOB
    const char* op;       // what payload_op must hold (nullptr: NULL)
    const char* page;     // what payload_page_id must hold
  };
  // Rows stored before the upgrade. Besides the usual kinds they hold a payload that is not JSON,
  // one whose members are a number and an object, one that is an array, and one stored as TEXT;
  // all but the last of these must give NULL in both columns.
  const Case before[] = {
      {"page_blob", R"({"fields":{"content_json":"{}"},"hlc_ts":1,"op":"save_page_content","page_id":"p1"})",
       "save_page_content", "p1"},
      {"page_yjs", R"({"fields":{"update":"AQID"},"op":"yjs_update","page_id":"p1"})", "yjs_update", "p1"},
      {"pin_op", R"({"fields":{"source_page_id":"p1"},"op":"create_pin","pin_id":"x"})", "create_pin", nullptr},
      {"tombstone", R"({"op":"delete_page","page_id":"p2"})", "delete_page", "p2"},
      {"attachment_blob", R"({"blob_hash":"h","size_bytes":4})", nullptr, nullptr},
      {"page_blob", "{not json", nullptr, nullptr},
      {"page_blob", R"({"op":5,"page_id":{"a":1}})", nullptr, nullptr},
      {"page_blob", R"(["op","page_id"])", nullptr, nullptr},
      {"page_blob", R"(T:{"op":"update_what_shifted","page_id":"p3"})", "update_what_shifted", "p3"},
  };
  // Rows stored after the upgrade, when the trigger has to fill the columns. The last has an op
  // but no page_id, so the two columns are seen to be filled independently.
  const Case after[] = {
      {"page_blob", R"({"op":"save_trail_content","page_id":"p4"})", "save_trail_content", "p4"},
      {"page_blob", "not json either", nullptr, nullptr},
      {"tombstone", R"({"op":"delete_pin","pin_id":"y"})", "delete_pin", nullptr},
  };
  // Shared by both rounds of inserts, so op_id stays unique and hlc_ts keeps rising: the nine
  // earlier rows get 1 to 9 and the three later ones 10 to 12.
  int n = 0;
  // Names neither key column in its INSERT, so their values can come only from the upgrade or the
  // trigger. A failed ASSERT in here ends the lambda, not the test around it.
  auto insert = [&](const Connection& c, const Case& k) {
    const std::string_view bytes(k.payload);
    const bool text = bytes.starts_with("T:");
    const std::string body(text ? bytes.substr(2) : bytes);
    // The column has BLOB affinity, so the value keeps the storage class it was bound with. That
    // is why the scripts and queries cast the payload to TEXT before handing it to a JSON
    // function.
    Param payload = text ? Param(body) : Param(Blob(body.begin(), body.end()));
    // The elements of a braced list are evaluated from left to right, so ++n in the first takes
    // effect before n is read in the last: the first row gets "op1" and stamp 1. Moving the
    // parameters around would break that pairing.
    ASSERT_TRUE(c.execute("INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
                          "VALUES (?, ?, ?, ?, 'received', 0, 0)",
                          {"op" + std::to_string(++n), k.kind, std::move(payload), n}));
  };
  {
    auto c = Connection::open(file, OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c);
    // Executed directly, since run_migrations() would apply the later scripts too. The tolerance
    // for "already exists" does not apply here: on an empty file each script must run without any
    // error.
    for (const auto& script : migration_scripts().first(39)) ASSERT_TRUE(c->execute_batch(script.sql)) << script.name;
    // Marks the file as being at version 39, which check_schema_version() accepts because it is
    // not above kMigrationCount.
    ASSERT_TRUE(c->execute_batch("PRAGMA user_version = 39;"));
    // Must come before the upgrade; afterwards the trigger would fill the columns and the
    // upgrade's own pass over old rows would go untested.
    for (const auto& k : before) insert(*c, k);
  }
  auto c = Connection::open(file, OpenMode::ReadWrite);
  ASSERT_TRUE(c);
  // Goes through the whole list again, the first 39 scripts included, as on any file opened by the
  // program.
  ASSERT_TRUE(run_migrations(*c));
  for (const auto& k : after) insert(*c, k);
  std::vector<std::string> want;
  // Uses the word NULL for a missing value, as the query below does, so that NULL and an empty
  // text stay distinct. Earlier rows come first, to match the order by hlc_ts.
  for (const auto cases : {std::span<const Case>(before), std::span<const Case>(after)})
    for (const auto& k : cases) want.push_back(std::string(k.op ? k.op : "NULL") + "|" + (k.page ? k.page : "NULL"));
  // Joining with || gives NULL as soon as one side is NULL, so each column goes through coalesce
  // first; otherwise a row with one missing key would lose the other as well.
  auto got = c->query_map("SELECT coalesce(payload_op, 'NULL') || '|' || coalesce(payload_page_id, 'NULL') FROM op_log "
                          "ORDER BY hlc_ts",
                          {}, [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAreArray(want));
  // An index whose definition mentions json drops out of the result, so the exact list below shows
  // both that the three exist and that they are built on plain columns.
  auto indexes = c->query_map(
      "SELECT name FROM sqlite_master WHERE name IN ('idx_op_log_page_blob_page', 'idx_op_log_page_yjs_page', "
      "'idx_op_log_unsent_field') AND sql NOT LIKE '%json%' ORDER BY name",
      {}, [](const Row& r) { return r.text(0); });
  EXPECT_THAT(*indexes, ElementsAre("idx_op_log_page_blob_page", "idx_op_log_page_yjs_page", "idx_op_log_unsent_field"));
  // Lets go of the connection before the outside program opens the file; c holds no database from
  // here on.
  c = Connection();
  // The SQL sits in double quotes for the shell, so it may contain no double quote, and '$.op'
  // survives because a dollar sign before a dot is not expanded. IS NOT treats NULL as a value,
  // where != would skip rows in which one side is NULL. json_valid comes first because json_type
  // raises an error on malformed text.
  const std::string cmd =
      "/usr/bin/sqlite3 -readonly -batch -noheader '" + file +
      "' \"PRAGMA integrity_check; SELECT COUNT(*) FROM op_log WHERE payload_op IS NOT (CASE WHEN json_valid(CAST(payload_blob AS "
      "TEXT)) AND json_type(CAST(payload_blob AS TEXT), '$.op') = 'text' THEN json_extract(CAST(payload_blob AS TEXT), "
      "'$.op') END) OR payload_page_id IS NOT (CASE WHEN json_valid(CAST(payload_blob AS TEXT)) AND "
      "json_type(CAST(payload_blob AS TEXT), '$.page_id') = 'text' THEN json_extract(CAST(payload_blob AS TEXT), "
      "'$.page_id') END)\" 2>&1";
  // Collects errors as well, thanks to 2>&1. If the program cannot be started, the output does not
  // match and the comparison below fails.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // First the integrity check's single line, then the number of rows whose columns differ from
  // their payload.
  EXPECT_EQ(out, "ok\n0\n");
  std::filesystem::remove_all(dir);
}

// Constraints that no pragma lists: each statement must fail with the engine's text.
TEST(Schema, ConstraintsRefuseBadRows) {
  Connection c = fresh();
  // The page comes before the line because foreign keys are enforced on insert. The two reference
  // rows name a page and a pin that do not exist, which is accepted as those tables declare no
  // foreign keys.
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p1', '2024-01-01', 1, 't', 't');"
      "INSERT INTO lineages (id, name, created_at) VALUES ('l1', 'trail', 't');"
      "INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('x1', 'p1', 0, 'a', 't');"
      "INSERT INTO page_refs VALUES ('p1', 'p2', 't');"
      "INSERT INTO pin_refs VALUES ('p1', 'pin', 't');"));
  // One statement and its expected outcome.
  struct Case {
    const char* sql;
    const char* error;  // nullptr: must succeed
  };
  // The order matters, as all statements run on the same database. Deleting p1 fails while line x1
  // refers to it, then x1 is deleted, and the same delete succeeds although page_refs and pin_refs
  // still name p1. The row s1 shows that source_page_id accepts NULL.
  const Case cases[] = {
      {"INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
       "VALUES ('o1', 'k', x'00', 1, 'lost', 0, 0)",
       "CHECK constraint failed: state IN ('local_only','pending_upload','committed','received')"},
      {"INSERT INTO hlc_state (id, physical_ms, logical) VALUES (2, 0, 0)", "CHECK constraint failed: id = 1"},
      {"INSERT INTO sync_state (id) VALUES (2)", "CHECK constraint failed: id = 1"},
      {"INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p2', '2024-01-01', 1, 't', 't')",
       "UNIQUE constraint failed: pages.date, pages.page_number"},
      {"INSERT INTO lineages (id, name, created_at) VALUES ('l2', 'trail', 't')",
       "UNIQUE constraint failed: lineages.name"},
      {"INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('x2', 'nope', 0, 'a', 't')",
       "FOREIGN KEY constraint failed"},
      {"DELETE FROM pages WHERE id = 'p1'", "FOREIGN KEY constraint failed"},
      {"INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) "
       "VALUES ('s1', NULL, 'pin', 'c', 't', 't')",
       nullptr},
      {"DELETE FROM lines WHERE id = 'x1'", nullptr},
      // page_refs and pin_refs rows never block a delete.
      {"DELETE FROM pages WHERE id = 'p1'", nullptr},
  };
  for (const Case& k : cases) {
    // Names the statement in a failure message, since several cases share the same error text.
    SCOPED_TRACE(k.sql);
    auto r = c.execute(k.sql);
    if (k.error) {
      // Fatal, because the next line reads the error, which a successful result does not have.
      ASSERT_FALSE(r);
      // The whole message must match. For a CHECK constraint it repeats the condition as the
      // script spells it, so even a changed space between the listed states would show here.
      EXPECT_EQ(r.error().message, k.error);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
}

TEST(Schema, InMemoryStandInAnswersQueries) {
  Connection c = fresh();
  for (const auto& [table, _] : expected_schema()) {
    // The name is joined into the SQL because a table name cannot be a bound parameter; it comes
    // from expected_schema(), not from outside.
    auto n = c.query_row("SELECT count(*) FROM " + table, {}, [](const Row& r) { return r.integer(0); });
    ASSERT_TRUE(n) << table << ": " << n.error().message;
    // Zero in each table also shows that the migrations leave no rows of their own, not even in
    // hlc_state, sync_state or op_log_meta. Code that reads these must cope with a missing row.
    EXPECT_EQ(*n, 0);
  }
  // The variant without migrations: its sqlite_master is empty, so a caller has to create whatever
  // tables it needs.
  auto bare = open_in_memory();
  ASSERT_TRUE(bare);
  auto n = bare->query_row("SELECT count(*) FROM sqlite_master", {}, [](const Row& r) { return r.integer(0); });
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace velbrin::db
