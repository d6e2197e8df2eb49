// The merge on a real database: each case merges its setup operations, then one operation, and
// checks the outcome and what the tables hold afterwards.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "attachments/blob_store.h"
#include "encoding/base64.h"
#include "encoding/hex.h"
#include "op_log/test_db.h"
#include "sync/yjs/apply_update.h"
#include "sync/merge/test_support.h"
#include "time/time.h"

namespace velbrin::sync::merge {
namespace {

using testing::MergeDb;

// Lies outside the 0 to 4 of MergeOutcome, so a case that wants a MergeError cannot be mistaken
// for one that wants an outcome. run_cases compares against it before it looks into the result.
constexpr int kError = -1;
// Handed to LogCapture in the log test, where it is copied into a std::string because a
// string_view does not convert to one by itself.
constexpr std::string_view kMergeLog = "velbrin_lib::sync::merge";  // the merge ends in a MergeError

// One operation as it reaches apply_remote_op: the kind picks the handler and the payload is the
// JSON text.
struct Op {
  std::string kind;
  // Kept as text rather than as a parsed tree, so that a case can send what no JSON value could
  // hold, such as "{not json" or an object with the same key twice.
  std::string payload;
};

// One row of a table that run_cases works through. The last member has a default, so most rows
// stop after probe_want and name setup_sql only when operations alone cannot bring about the state
// they need.
struct Case {
  std::string name;
  // Merged in order before the operation under test. These payloads are parsed on the way in, so
  // they must be well-formed JSON; broken text belongs in op.
  std::vector<Op> before;
  Op op;
  // The number of a MergeOutcome (0 applied, 1 unknown kind, 2 unknown sub-operation, 3 held, 4
  // skipped) or kError.
  int want;
  std::string probe;  // one text: the table state that matters
  std::string probe_want;
  // Reaches states the setup operations do not give: an op_log row whose payload is not JSON, an
  // operation that is recorded but was not merged, or an attachment already marked as swept.
  std::string setup_sql = "";  // run after the setup operations
};

// Builds the payload shape in which the values sit in a nested "fields" object. The pieces are
// joined without escaping, so ids must hold no quotes or backslashes and fields must be a complete
// JSON value, braces included.
std::string with_fields(const std::string& sub_op, const std::string& id_key, const std::string& id,
                        const std::string& fields, int stamp) {
  // With "save_line", "page_id", "p1", "{}" and 200 this gives
  // {"op":"save_line","page_id":"p1","fields":{},"hlc_ts":200}.
  return R"({"op":")" + sub_op + R"(",")" + id_key + R"(":")" + id + R"(","fields":)" + fields + R"(,"hlc_ts":)" +
         std::to_string(stamp) + "}";
}
// Builds the flat shape, with the keys beside "op" instead of under "fields"; tombstones and
// settings use it. The keys argument is a bare list such as "page_id":"p1", without braces or
// outer commas. It must not be empty, since two commas would then meet and the payload would no
// longer parse.
std::string top(const std::string& sub_op, const std::string& keys, int stamp) {
  return R"({"op":")" + sub_op + R"(",)" + keys + R"(,"hlc_ts":)" + std::to_string(stamp) + "}";
}

// Page operations apart from Yjs updates travel under one kind and differ by the sub-operation. A
// sub-operation the merge does not know can be passed as well, which is how the "save_line" case
// gets its outcome 2.
Op page(const std::string& sub_op, const std::string& id, const std::string& fields, int stamp) {
  return {"page_blob", with_fields(sub_op, "page_id", id, fields, stamp)};
}
// The default date is the one spelled out in the expected strings, so changing it here breaks many
// cases at once. Only the case that needs a page on the current day passes another.
Op create_page(const std::string& id, int number, int stamp, const std::string& date = "2026-03-01") {
  return page("create_new_page", id, R"({"date":")" + date + R"(","page_number":)" + std::to_string(number) + "}", stamp);
}
// A document with one paragraph of text, escaped to sit inside a JSON string.
std::string doc(const std::string& text) {
  // The backslashes are meant to stay in the raw literal: parsing the payload removes them and
  // leaves content_json as a string that is itself JSON. The text lands at
  // content[0].content[0].text, the path kContent reads, and must hold no quotes of its own.
  return R"({\"content\":[{\"content\":[{\"text\":\")" + text + R"(\",\"type\":\"text\"}],\"type\":\"paragraph\"}],\"type\":\"doc\"})";
}
// The quotes around doc() make content_json a string, not an object. apply_remote_op checks the
// nesting depth of such a string separately, after the payload itself has been parsed.
Op save(const std::string& id, const std::string& text, int stamp) {
  return page("save_page_content", id, R"({"content_json":")" + doc(text) + R"("})", stamp);
}
// An empty text is a real value here: it clears the line, which the probe then shows as "-".
Op focus(const std::string& id, const std::string& text, int stamp) {
  return page("update_what_matters_now", id, R"({"text":")" + text + R"("})", stamp);
}
// Takes raw keys because the tombstones name their ids differently: "page_id", "pin_id",
// "lineage_id" with an optional "target_lineage_id", or "source_id" with "target_id" for a fold.
Op tomb(const std::string& sub_op, const std::string& keys, int stamp) { return {"tombstone", top(sub_op, keys, stamp)}; }
// Serves operations on a single pin. A reorder names several pins in a top-level "ids" array and
// has no "pin_id", so those cases write their payload out in full.
Op pin(const std::string& sub_op, const std::string& id, const std::string& fields, int stamp) {
  return {"pin_op", with_fields(sub_op, "pin_id", id, fields, stamp)};
}
// The content is derived from the id ("c-a" for pin a), so a probe shows at once whether a later
// operation replaced it. The extra text is added inside the fields object and must therefore begin
// with a comma, as in ,"source_page_id":"p1".
Op create_pin(const std::string& id, int stamp, const std::string& extra = "") {
  return pin("create_pin", id, R"({"object_type":"note","content":"c-)" + id + R"(")" + extra + "}", stamp);
}
Op trail(const std::string& sub_op, const std::string& id, const std::string& fields, int stamp) {
  return {"lineage_op", with_fields(sub_op, "lineage_id", id, fields, stamp)};
}
// Follows the same rule as create_pin: extra goes behind the name inside the fields object and
// starts with its own comma, for example ,"parent_id":"t0".
Op create_trail(const std::string& id, const std::string& name, int stamp, const std::string& extra = "") {
  return trail("create_lineage", id, R"({"name":")" + name + R"(")" + extra + "}", stamp);
}
// The value is raw JSON, so a string needs its own quotes ("dark" with the quotes included), while
// a bare null asks for the removal of the setting.
Op setting(const std::string& key, const std::string& value_json, int stamp) {
  return {"setting_op", top("set", R"("key":")" + key + R"(","value":)" + value_json, stamp)};
}

// Runs a table of cases and checks both the outcome and the stored state. An ASSERT that fails in
// here returns from this function, so the remaining rows of the table are not run; a failed EXPECT
// lets them go on.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each row, so cases do not see each other's pages, pins or tombstones and
    // can reuse the ids p1, a and t1.
    MergeDb db;
    for (const auto& b : c.before) {
      auto r = db.apply(b.kind, nlohmann::json::parse(b.payload));
      // Only a MergeError fails the setup. The outcome is deliberately left open, because some
      // cases need a setup operation that is itself held, such as a save for a page that has not
      // been created.
      ASSERT_TRUE(r) << "setup " << b.payload << ": " << r.error().message;
    }
    // Runs after the setup operations because it may change rows they made: the swept-attachment
    // case updates the row its setup operation has just inserted.
    if (!c.setup_sql.empty()) {
      ASSERT_TRUE(db.conn.execute_batch(c.setup_sql));
    }
    // Sent as raw text, unlike the setup, so that the merge's own parsing and its refusals are
    // part of what is tested.
    auto r = db.apply_text(c.op.kind, c.op.payload);
    // The error case does not return early: the probe below still runs and shows that rolling back
    // the savepoint left nothing of the failed operation in the tables.
    if (c.want == kError) {
      EXPECT_FALSE(r) << "outcome " << (r ? int(*r) : -1);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(int(*r), c.want);
    }
    // Checked whatever the outcome was. For a held or skipped operation this is the important
    // half, since the right number with a half-written row would still be wrong.
    EXPECT_EQ(db.text(c.probe), c.probe_want) << c.probe;
  }
}

// Lists pages as id|date|number|focus line|trail, ordered by id and separated by spaces. The inner
// IFNULLs are needed because joining text with NULL gives NULL and group_concat passes over NULLs,
// so a page without a focus line would vanish from the list. The outer one turns an empty table
// into an empty string.
const std::string kPages =
    "SELECT IFNULL(group_concat(id || '|' || date || '|' || page_number || '|' || IFNULL(what_matters_now, '-') || "
    "'|' || IFNULL(lineage_id, '-'), ' '), '') FROM (SELECT * FROM pages ORDER BY id)";
// Shows the text of p1 with the stamp of its content, such as "new@200". Content that was never
// saved makes the whole expression NULL. Like kPages it has no closing semicolon, so larger probes
// can use it as a subquery in parentheses.
const std::string kContent = "SELECT json_extract(content_json, '$.content[0].content[0].text') || '@' || hlc_content "
                             "FROM pages WHERE id = 'p1'";

// Ties are settled differently by field, and the tables fix this. At equal stamps a second save
// loses (200 against 200 gives 4), while a second focus line applies. A creation is refused only
// by a strictly newer delete: 101 refuses 100, but 100 does not. That refusal reports 0 for a
// page, where a pin or a trail reports 4.
TEST(MergePages, PageOperations) {
  // A placeholder page, made when a focus line or trail assignment comes before its page, is dated
  // with the local day, so the expected text has to be built at run time. It takes the next free
  // number of that day: with p0 already holding 1, p1 becomes 2.
  const std::string today = time::today_local();
  // The backfill case ends in four stamps run together: content 100, focus 100, reflection 0 and
  // trail 100 read as "1001000100", the 0 showing that a field the payload did not send gets no
  // stamp. In the taken-slot case p3 asks for number 1, finds 1 and 2 in use and gets 3. A save
  // for a missing page is held with 3 when nothing is known of the page, but dropped with 4 when a
  // newer delete explains its absence.
  run_cases({
      {"creation inserts", {}, create_page("p1", 1, 100), 0, kPages, "p1|2026-03-01|1|-|-"},
      {"creation twice changes nothing", {create_page("p1", 1, 100)}, page("get_or_create_today", "p1",
       R"({"date":"2026-04-01","page_number":5})", 200), 0, kPages, "p1|2026-03-01|1|-|-"},
      {"creation into a taken slot takes the next number", {create_page("p1", 1, 100), create_page("p2", 2, 100)},
       create_page("p3", 1, 100), 0, kPages, "p1|2026-03-01|1|-|- p2|2026-03-01|2|-|- p3|2026-03-01|3|-|-"},
      {"creation without a number", {}, page("create_new_page", "p1", R"({"date":"2026-03-01"})", 100), 3, kPages, ""},
      {"creation with a fractional number", {}, page("create_new_page", "p1",
       R"({"date":"2026-03-01","page_number":1.0})", 100), 3, kPages, ""},
      {"creation older than a delete is refused", {tomb("delete_page", R"("page_id":"p1")", 101)},
       create_page("p1", 1, 100), 0, kPages, ""},
      {"creation older than a delete is refused past a tombstone that is not JSON",
       {tomb("delete_page", R"("page_id":"p1")", 101)}, create_page("p1", 1, 100), 0, kPages, "",
       "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
       "VALUES ('bad', 'tombstone', CAST('not json' AS BLOB), 1, 'received', 0, 0)"},
      {"creation as new as a delete is not refused", {tomb("delete_page", R"("page_id":"p1")", 100)},
       create_page("p1", 1, 100), 0, kPages, "p1|2026-03-01|1|-|-"},
      {"backfill brings its fields", {create_trail("t1", "Work", 50)}, page("backfill_page_initial_state", "p1",
       R"({"date":"2026-02-02","page_number":4,"lineage_id":"t1","what_matters_now":"aim","content_json":")" +
       doc("hi") + R"("})", 100), 0, "SELECT (" + kPages + ") || '#' || (SELECT hlc_content || hlc_focus || hlc_shifted || hlc_lineage"
       " FROM pages)", "p1|2026-02-02|4|aim|t1#1001000100"},
      {"backfill with nothing defaults", {}, page("backfill_page_initial_state", "p1", "{}", 100), 0, kPages,
       "p1|1970-01-01|1|-|-"},

      {"newer save applies", {create_page("p1", 1, 100)}, save("p1", "new", 200), 0, kContent, "new@200"},
      {"save as new as the content loses", {create_page("p1", 1, 100), save("p1", "first", 200)},
       save("p1", "second", 200), 4, kContent, "first@200"},
      {"older save loses", {create_page("p1", 1, 100), save("p1", "first", 200)}, save("p1", "old", 150), 4, kContent,
       "first@200"},
      {"save without content", {create_page("p1", 1, 100)}, page("save_page_content", "p1", R"({"content_json":7})", 200),
       3, kContent, "NULL"},
      {"save for a page not here yet", {}, save("p1", "x", 200), 3, kPages, ""},
      {"save after a blank sweep elsewhere re-creates the page",
       {create_page("p1", 7, 100), focus("p1", "aim", 120), tomb("cleanup_orphan_page", R"("page_id":"p1")", 130)},
       save("p1", "back", 140), 0, "SELECT (" + kPages + ") || '#' || (SELECT hlc_focus FROM pages)", "p1|2026-03-01|7|aim|-#120"},
      {"a blank save does not rescue a swept page",
       {create_page("p1", 7, 100), tomb("cleanup_orphan_page", R"("page_id":"p1")", 130)},
       page("save_page_content", "p1", R"({"content_json":"{\"type\":\"doc\",\"content\":[]}"})", 140), 3, kPages, ""},
      {"save newer than the delete re-creates the page",
       {create_page("p1", 7, 100), tomb("delete_page", R"("page_id":"p1")", 130)}, save("p1", "after", 140), 0, kContent,
       "after@140"},
      // The pull keeps a payload that is not JSON (given up, never merged); the page's history is
      // still read past it.
      {"save newer than the delete re-creates the page past a page operation that is not JSON",
       {create_page("p1", 7, 100), tomb("delete_page", R"("page_id":"p1")", 130)}, save("p1", "after", 140), 0, kContent,
       "after@140",
       "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, state, applied_at, created_at) "
       "VALUES ('bad', 'page_blob', CAST('not json' AS BLOB), 1, 'received', 0, 0)"},
      {"save older than the delete loses to it", {create_page("p1", 7, 100), tomb("delete_page", R"("page_id":"p1")", 130)},
       save("p1", "before", 120), 4, kPages, ""},
      {"a superseded save does not re-create",
       {create_page("p1", 7, 100), save("p1", "newest", 150), tomb("delete_page", R"("page_id":"p1")", 160)},
       save("p1", "older", 140), 4, kPages, ""},
      {"a save whose page has not come yet stays held", {save("p1", "newest", 150)}, save("p1", "older", 140), 3, kPages,
       ""},

      {"focus line as new as the field applies again", {create_page("p1", 1, 100), focus("p1", "a", 200)},
       focus("p1", "b", 200), 0, kPages, "p1|2026-03-01|1|b|-"},
      {"older focus line loses", {create_page("p1", 1, 100), focus("p1", "a", 200)}, focus("p1", "b", 150), 4, kPages,
       "p1|2026-03-01|1|a|-"},
      {"focus line for a missing page makes a placeholder", {create_page("p0", 1, 100, today)}, focus("p1", "aim", 200),
       0, kPages, "p0|" + today + "|1|-|- p1|" + today + "|2|aim|-"},
      {"a newer delete prevents the placeholder", {tomb("delete_page", R"("page_id":"p1")", 300)}, focus("p1", "aim", 200),
       4, kPages, ""},
      {"empty focus text clears the line", {create_page("p1", 1, 100), focus("p1", "a", 200)}, focus("p1", "", 300), 0,
       kPages, "p1|2026-03-01|1|-|-"},
      {"reflection has its own stamp", {create_page("p1", 1, 100), focus("p1", "a", 300)},
       page("update_what_shifted", "p1", R"({"text":"moved"})", 200), 0,
       "SELECT what_shifted || hlc_shifted || what_matters_now FROM pages", "moved200a"},
      // The finished flag follows the merged note as it does on the writing device.
      {"a merged reflection is finished", {create_page("p1", 1, 100)},
       page("update_what_shifted", "p1", R"({"text":"moved"})", 200), 0,
       "SELECT what_shifted || what_shifted_complete FROM pages", "moved1"},
      {"a cleared reflection is unfinished",
       {create_page("p1", 1, 100), page("update_what_shifted", "p1", R"({"text":"moved"})", 200)},
       page("update_what_shifted", "p1", R"({"text":null})", 300), 0,
       "SELECT IFNULL(what_shifted, '-') || what_shifted_complete FROM pages", "-0"},
      {"trail assignment", {create_page("p1", 1, 100), create_trail("t1", "Work", 100)},
       page("set_focus_lineage", "p1", R"({"lineage_id":"t1"})", 200), 0, kPages, "p1|2026-03-01|1|-|t1"},
      {"older trail assignment loses",
       {create_page("p1", 1, 100), create_trail("t1", "Work", 100), page("set_focus_lineage", "p1", R"({"lineage_id":"t1"})", 200)},
       page("set_focus_lineage", "p1", "{}", 199), 4, kPages, "p1|2026-03-01|1|-|t1"},
      {"trail assignment to a trail not here yet fails and writes nothing", {create_page("p1", 1, 100)},
       page("set_focus_lineage", "p1", R"({"lineage_id":"t9"})", 200), kError, kPages, "p1|2026-03-01|1|-|-"},
      {"trail assignment for a missing page makes a placeholder", {create_trail("t1", "Work", 100)},
       page("set_focus_lineage", "p1", R"({"lineage_id":"t1"})", 200), 0, kPages, "p1|" + today + "|1|-|t1"},
      {"line operations are not merged", {create_page("p1", 1, 100)}, page("save_line", "p1", "{}", 200), 2, kPages,
       "p1|2026-03-01|1|-|-"},
      {"page operation without id", {}, {"page_blob", R"({"op":"create_new_page","hlc_ts":1})"}, 3, kPages, ""},
      {"payload without stamp still sets a fresh focus line", {create_page("p1", 1, 100)},
       {"page_blob", R"({"op":"update_what_matters_now","page_id":"p1","fields":{"text":"z"}})"}, 0, kPages,
       "p1|2026-03-01|1|z|-"},
  });
}

// Deletion and sweep follow different rules. A deletion removes what is older than itself and
// leaves the rest, so focus at 150, save at 300 and deletion at 200 end as a page with the text
// but no focus line. A sweep is only a guess that the page is blank: a focus line or a pin
// pointing at the page refuses it with 4, even when both are older than the sweep.
TEST(MergePages, Tombstones) {
  // The leading comma lets this be passed as the extra text of create_pin.
  const std::string pin_on_p1 = R"(,"source_page_id":"p1")";
  // The first probe reads "0orphaned-": no pages left, the pin orphaned, its source page cleared.
  // Cases with setup_sql put an operation into op_log without merging it, to show that a page
  // brought back is rebuilt from the recorded operations. That is why a save at 300 can return
  // with a reflection stamped 400. A pin made at 300 and deleted at 400 still outweighs a page
  // deletion at 200, and the page then carries 300.
  run_cases({
      {"delete removes the page with its pins detached", {create_page("p1", 1, 100), create_pin("a", 100, pin_on_p1)},
       tomb("delete_page", R"("page_id":"p1")", 200), 0,
       "SELECT (SELECT COUNT(*) FROM pages) || status || IFNULL(source_page_id, '-') FROM shared_objects", "0orphaned-"},
      // A deletion and changes made after it: wherever the deletion arrives, the page ends holding
      // only what is newer than the deletion.
      {"a late deletion empties what predates it", {create_page("p1", 1, 100), focus("p1", "aim", 150), save("p1", "x", 300)},
       tomb("delete_page", R"("page_id":"p1")", 200), 0, "SELECT (" + kPages + ") || ' ' || (" + kContent + ")", "p1|2026-03-01|1|-|- x@300"},
      {"a focus from before the deletion stays out of the page brought back",
       {create_page("p1", 1, 100), tomb("delete_page", R"("page_id":"p1")", 200), save("p1", "x", 300)},
       focus("p1", "aim", 150), 4, kPages, "p1|2026-03-01|1|-|-"},
      {"a save after the deletion brings the page back without the older focus",
       {create_page("p1", 1, 100), focus("p1", "aim", 150), tomb("delete_page", R"("page_id":"p1")", 200)},
       save("p1", "x", 300), 0, kPages, "p1|2026-03-01|1|-|-"},
      // Two devices can stamp a deletion and a change of the page alike; the deletion only removes
      // what is older, so the change outlives it in either order of arrival.
      {"a save stamped like the deletion brings the page back", {create_page("p1", 1, 100), tomb("delete_page", R"("page_id":"p1")", 200)},
       save("p1", "x", 200), 0, "SELECT (" + kPages + ") || ' ' || (" + kContent + ")", "p1|2026-03-01|1|aim|- x@200",
       "INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, state, applied_at, created_at) VALUES "
       "('tied', 'page_blob', 'p1', CAST('{\"fields\":{\"text\":\"aim\"},\"hlc_ts\":200,\"op\":"
       "\"update_what_matters_now\",\"page_id\":\"p1\"}' AS BLOB), 200, 'received', 0, 0);"},
      {"a deletion stamped like the save keeps the page", {create_page("p1", 1, 100), focus("p1", "aim", 200), save("p1", "x", 200)},
       tomb("delete_page", R"("page_id":"p1")", 200), 0, "SELECT (" + kPages + ") || ' ' || (" + kContent + ")",
       "p1|2026-03-01|1|aim|- x@200"},
      {"a pin made after the deletion brings the page back on its day",
       {create_page("p1", 1, 100), tomb("delete_page", R"("page_id":"p1")", 200)},
       pin("create_pin", "a", R"({"object_type":"note","content":"c","source_page_id":"p1"})", 300), 0,
       "SELECT (" + kPages + ") || ' ' || (SELECT source_page_id || '|' || status FROM shared_objects)",
       "p1|2026-03-01|1|-|- p1|open"},
      // A device that received the deletion records a reflection on the page (the command writes
      // no row then); a later save brings the page back, with that reflection, as elsewhere.
      {"a reflection recorded here while the page was gone comes back with it",
       {create_page("p1", 1, 100), tomb("delete_page", R"("page_id":"p1")", 200)}, save("p1", "x", 300), 0,
       "SELECT what_shifted || '|' || what_shifted_complete || '|' || hlc_shifted || '|' || applied_hlc_ts FROM pages",
       "calmer|1|400|400",
       "INSERT INTO op_log (op_id, op_kind, doc_id, payload_blob, hlc_ts, state, applied_at, created_at) VALUES "
       "('here', 'page_blob', 'p1', CAST('{\"fields\":{\"text\":\"calmer\"},\"hlc_ts\":400,\"op\":"
       "\"update_what_shifted\",\"page_id\":\"p1\"}' AS BLOB), 400, 'local_only', 0, 0);"},
      {"a pin made before the deletion arrives orphaned",
       {create_page("p1", 1, 100), tomb("delete_page", R"("page_id":"p1")", 200)},
       pin("create_pin", "a", R"({"object_type":"note","content":"c","source_page_id":"p1"})", 150), 0,
       "SELECT (SELECT COUNT(*) FROM pages) || ' ' || IFNULL(source_page_id, '-') || '|' || status FROM shared_objects",
       "0 -|orphaned"},
      // A pin made after the deletion and deleted since still counts as a change of the page
      // newer than the deletion, whichever of the three arrives last.
      {"a pin made after the deletion and deleted since brings the page back",
       {create_page("p1", 1, 100), tomb("delete_page", R"("page_id":"p1")", 200), tomb("delete_pin", R"("pin_id":"a")", 400)},
       create_pin("a", 300, pin_on_p1), 4, "SELECT (" + kPages + ") || ' ' || applied_hlc_ts FROM pages",
       "p1|2026-03-01|1|-|- 300"},
      {"a deletion older than a pin made and deleted since keeps the page",
       {create_page("p1", 1, 100), create_pin("a", 300, pin_on_p1), tomb("delete_pin", R"("pin_id":"a")", 400)},
       tomb("delete_page", R"("page_id":"p1")", 200), 0, "SELECT (" + kPages + ") || ' ' || applied_hlc_ts FROM pages",
       "p1|2026-03-01|1|-|- 300"},
      {"delete of a page never seen", {}, tomb("delete_page", R"("page_id":"p1")", 200), 0, kPages, ""},
      {"sweep removes a blank page", {create_page("p1", 1, 100)}, tomb("cleanup_orphan_page", R"("page_id":"p1")", 200),
       0, kPages, ""},
      {"sweep refuses a page with a focus line", {create_page("p1", 1, 100), focus("p1", "aim", 150)},
       tomb("cleanup_orphan_page", R"("page_id":"p1")", 200), 4, kPages, "p1|2026-03-01|1|aim|-"},
      {"sweep refuses a page a pin still points at", {create_page("p1", 1, 100), create_pin("a", 100, pin_on_p1)},
       tomb("cleanup_orphan_page", R"("page_id":"p1")", 200), 4, kPages, "p1|2026-03-01|1|-|-"},
      {"sweep of a missing page", {}, tomb("cleanup_orphan_page", R"("page_id":"p1")", 200), 0, kPages, ""},
      {"sweep older than the page keeps it", {create_page("p1", 1, 300)}, tomb("cleanup_orphan_page", R"("page_id":"p1")", 200),
       0, kPages, "p1|2026-03-01|1|-|-"},
      {"unknown tombstone", {}, tomb("delete_everything", R"("page_id":"p1")", 200), 2, kPages, ""},
      {"tombstone without id", {create_page("p1", 1, 100)}, tomb("delete_page", R"("id":"p1")", 200), 3, kPages,
       "p1|2026-03-01|1|-|-"},
  });
}

// A document holding the pinned block of pin a (or not), and a reference to attachment h.
Op save_doc(const std::string& id, const std::string& nodes, int stamp) {
  // Puts the nodes straight into the root's content array, so they must already be escaped like
  // the constants below, and separated by commas if there are several.
  return page("save_page_content", id, R"({"content_json":"{\"type\":\"doc\",\"content\":[)" + nodes + R"(]}"})", stamp);
}
// The block that belongs to pin a: an ordinary paragraph carrying the pin's id. Its presence in a
// saved page is what keeps the pin attached to that page.
const std::string kPinnedA = R"({\"type\":\"paragraph\",\"attrs\":{\"pinId\":\"a\"},\"content\":[{\"type\":\"text\",\"text\":\"p\"}]})";
// Only a mention of pin a. It carries the same pinId attribute but is a different type of node, so
// it must be recorded as a reference and must not count as the pinned block.
const std::string kRefToA = R"({\"type\":\"pinRef\",\"attrs\":{\"pinId\":\"a\"}})";
// The hash is the one the swept-attachment case registers beforehand; the two have to match for
// the save to find the attachment's row.
const std::string kImage = R"({\"type\":\"attachment\",\"attrs\":{\"blob_hash\":\")" + std::string(64, 'f') + R"(\"}})";

// Saving a page has effects outside its own row: it updates the state of pins, the references to
// pins, the sweep mark of attachments and the search index. These cases look at those other
// tables, where a save that only wrote the content would go unnoticed.
TEST(MergePages, RefreshesAfterContent) {
  const std::string pin_on_p1 = R"(,"source_page_id":"p1")";
  // Reads as the diverged flag, the status and the source page run together, so "0openp1" is an
  // open pin of p1 whose block is still in place.
  const std::string pin_state = "SELECT diverged || status || IFNULL(source_page_id, '-') FROM shared_objects";
  // In the second case the block of pin a is replaced by a mention of it, giving "1openp1a":
  // diverged, open, still on p1, and a listed in pin_refs. The orphaned pin starts without a
  // source page and gains p1 from the save alone. In "text@300aim" a focus line stamped 200 lands
  // beside content stamped 300, since the two fields have separate stamps.
  run_cases({
      {"a pinned block kept", {create_page("p1", 1, 100), create_pin("a", 100, pin_on_p1)}, save_doc("p1", kPinnedA, 200), 0,
       pin_state, "0openp1"},
      {"a pinned block removed marks the pin diverged",
       {create_page("p1", 1, 100), create_pin("a", 100, pin_on_p1), save_doc("p1", kPinnedA, 200)},
       save_doc("p1", kRefToA, 300), 0, "SELECT diverged || status || source_page_id || (SELECT group_concat(target_pin_id) FROM pin_refs) FROM shared_objects", "1openp1a"},
      {"an orphaned pin comes back with its block",
       {create_page("p1", 1, 100), create_pin("a", 100, R"(,"status":"orphaned")")}, save_doc("p1", kPinnedA, 200), 0,
       pin_state, "0openp1"},
      {"a swept attachment is wanted again",
       {create_page("p1", 1, 100), {"attachment_blob", R"({"op":"attachment_blob","blob_hash":")" + std::string(64, 'f') +
        R"(","size_bytes":9,"chunks_b64":[],"hlc_ts":1})"}},
       save_doc("p1", kImage, 200), 0, "SELECT gc_swept FROM attachments", "0", "UPDATE attachments SET gc_swept = 1"},
      {"a content save and an older focus line both apply", {create_page("p1", 1, 100), save("p1", "text", 300)},
       focus("p1", "aim", 200), 0, "SELECT (" + kContent + ") || what_matters_now FROM pages", "text@300aim"},
      {"saved text is searchable", {create_page("p1", 1, 100)}, save("p1", "findme", 200), 0,
       "SELECT page_id FROM pages_fts WHERE pages_fts MATCH 'findme'", "p1"},
  });
}

// Shows pins as id|content|title|status|position|auto_insert|trail, for example
// "a|c-a|T|closed|4|1|t1". The source page and the diverged flag are not part of it, so cases
// about those need a probe of their own.
const std::string kPins = "SELECT IFNULL(group_concat(id || '|' || content || '|' || IFNULL(title, '-') || '|' || status || "
                          "'|' || position || '|' || auto_insert || '|' || IFNULL(lineage_id, '-'), ' '), '') FROM "
                          "(SELECT * FROM shared_objects ORDER BY id)";

// An update for a pin that is absent has two answers: held with 3 while its creation may still
// come, but dropped with 4 once the pin's tombstone is here, even if the update is newer. A
// deletion is weighed against the pin's creation, not its later changes: at 200 it loses to a pin
// created at 300, yet removes one created at 100 whose status was set at 300.
TEST(MergeObjects, Pins) {
  // In a reorder the position is the index in the sent array, counting entries that are passed
  // over: ["b",7,"a"] puts b at 0 and a at 2, and a deleted b still leaves a at 1. A pin that is
  // merely unknown holds the whole reorder instead, and the pins it does know keep their
  // positions. An update of several fields reports 0 as soon as one lands: with the title stamped
  // 300, content at 200 is written and the title stays.
  run_cases({
      {"creation with defaults", {}, create_pin("a", 100), 0, kPins, "a|c-a|-|open|0|0|-"},
      {"creation with fields", {create_trail("t1", "Work", 50)},
       create_pin("a", 100, R"(,"title":"T","status":"closed","auto_insert":true,"position":4,"lineage_id":"t1")"), 0,
       kPins, "a|c-a|T|closed|4|1|t1"},
      {"creation without object type", {}, pin("create_pin", "a", R"({"content":"x"})", 100), 3, kPins, ""},
      {"creation older than its tombstone", {tomb("delete_pin", R"("pin_id":"a")", 101)}, create_pin("a", 100), 4, kPins, ""},
      {"creation as new as its tombstone", {tomb("delete_pin", R"("pin_id":"a")", 100)}, create_pin("a", 100), 0, kPins,
       "a|c-a|-|open|0|0|-"},
      {"backfill creation twice", {create_pin("a", 100)}, pin("backfill_create_pin", "a",
       R"({"object_type":"note","content":"other"})", 200), 0, kPins, "a|c-a|-|open|0|0|-"},
      {"newer status", {create_pin("a", 100)}, pin("update_pin_status", "a", R"({"status":"closed"})", 200), 0, kPins,
       "a|c-a|-|closed|0|0|-"},
      {"status as new as the pin loses", {create_pin("a", 100)}, pin("update_pin_status", "a", R"({"status":"closed"})", 100),
       4, kPins, "a|c-a|-|open|0|0|-"},
      {"status for a pin not here yet", {}, pin("update_pin_status", "a", R"({"status":"closed"})", 100), 3, kPins, ""},
      {"status missing", {create_pin("a", 100)}, pin("update_pin_status", "a", "{}", 200), 3, kPins, "a|c-a|-|open|0|0|-"},
      {"scope", {create_pin("a", 100), create_trail("t1", "Work", 50)},
       pin("update_pin_scope", "a", R"({"lineage_id":"t1"})", 200), 0, kPins, "a|c-a|-|open|0|0|t1"},
      {"title only keeps the content", {create_pin("a", 100)}, pin("update_pin_content", "a", R"({"title":"New"})", 200), 0,
       kPins, "a|c-a|New|open|0|0|-"},
      {"content", {create_pin("a", 100)}, pin("update_pin_content", "a", R"({"content":"fresh"})", 200), 0, kPins,
       "a|fresh|-|open|0|0|-"},
      {"auto insert", {create_pin("a", 100)}, pin("update_pin_auto_insert", "a", R"({"auto_insert":true})", 200), 0,
       kPins, "a|c-a|-|open|0|1|-"},
      {"auto insert not a boolean", {create_pin("a", 100)}, pin("update_pin_auto_insert", "a", R"({"auto_insert":1})", 200),
       3, kPins, "a|c-a|-|open|0|0|-"},
      {"reorder counts every element", {create_pin("a", 100), create_pin("b", 100)},
       {"pin_op", R"({"op":"reorder_pins","ids":["b",7,"a"],"hlc_ts":200})"}, 0, kPins,
       "a|c-a|-|open|2|0|- b|c-b|-|open|0|0|-"},
      {"reorder of nothing", {}, {"pin_op", R"({"op":"reorder_pins","ids":[],"hlc_ts":200})"}, 0, kPins, ""},
      {"reorder of newer pins", {create_pin("a", 300)}, {"pin_op", R"({"op":"reorder_pins","ids":["a"],"hlc_ts":200})"}, 4,
       kPins, "a|c-a|-|open|0|0|-"},
      {"reorder naming a pin not here yet is held whole", {create_pin("a", 100)},
       {"pin_op", R"({"op":"reorder_pins","ids":["b","a"],"hlc_ts":200})"}, 3, kPins, "a|c-a|-|open|0|0|-"},
      {"reorder passes over a pin deleted here", {create_pin("a", 100), create_pin("b", 100),
                                                  tomb("delete_pin", R"("pin_id":"b")", 150)},
       {"pin_op", R"({"op":"reorder_pins","ids":["b","a"],"hlc_ts":200})"}, 0, kPins, "a|c-a|-|open|1|0|-"},
      {"reorder without ids", {}, {"pin_op", R"({"op":"reorder_pins","ids":"a","hlc_ts":200})"}, 3, kPins, ""},
      {"unknown pin operation", {create_pin("a", 100)}, pin("pin_dance", "a", "{}", 200), 2, kPins, "a|c-a|-|open|0|0|-"},
      {"pin operation without id", {}, {"pin_op", R"({"op":"create_pin","fields":{}})"}, 3, kPins, ""},
      {"delete", {create_pin("a", 100)}, tomb("delete_pin", R"("pin_id":"a")", 200), 0, kPins, ""},
      {"delete of a newer pin", {create_pin("a", 300)}, tomb("delete_pin", R"("pin_id":"a")", 200), 4, kPins,
       "a|c-a|-|open|0|0|-"},
      {"delete of a pin never seen", {}, tomb("delete_pin", R"("pin_id":"a")", 200), 0, kPins, ""},
      // Each field has its own stamp: changes of different fields made on two devices both land in
      // any order, and a deletion wins over changes made concurrently with it.
      {"older content after a newer status lands", {create_pin("a", 100), pin("update_pin_status", "a", R"({"status":"closed"})", 300)},
       pin("update_pin_content", "a", R"({"content":"fresh"})", 200), 0, kPins, "a|fresh|-|closed|0|0|-"},
      {"older content after newer content loses", {create_pin("a", 100), pin("update_pin_content", "a", R"({"content":"x"})", 300)},
       pin("update_pin_content", "a", R"({"content":"fresh"})", 200), 4, kPins, "a|x|-|open|0|0|-"},
      {"title and content are stamped apart", {create_pin("a", 100), pin("update_pin_content", "a", R"({"title":"New"})", 300)},
       pin("update_pin_content", "a", R"({"content":"fresh","title":"Old"})", 200), 0, kPins, "a|fresh|New|open|0|0|-"},
      {"a title sent as null clears it", {create_pin("a", 100, R"(,"title":"T")")},
       pin("update_pin_content", "a", R"({"content":"c-a","title":null})", 200), 0, kPins, "a|c-a|-|open|0|0|-"},
      {"an older reorder after a newer one loses", {create_pin("a", 100), create_pin("b", 100),
       {"pin_op", R"({"op":"reorder_pins","ids":["a","b"],"hlc_ts":300})"}},
       {"pin_op", R"({"op":"reorder_pins","ids":["b","a"],"hlc_ts":200})"}, 4, kPins, "a|c-a|-|open|0|0|- b|c-b|-|open|1|0|-"},
      {"a reorder naming a pin not here is still held", {create_pin("a", 100), pin("update_pin_status", "a", R"({"status":"closed"})", 300)},
       {"pin_op", R"({"op":"reorder_pins","ids":["x","a"],"hlc_ts":200})"}, 3, kPins, "a|c-a|-|closed|0|0|-"},
      {"a reorder after a newer status moves the pin", {create_pin("a", 100), create_pin("b", 100),
       pin("update_pin_status", "a", R"({"status":"closed"})", 300)},
       {"pin_op", R"({"op":"reorder_pins","ids":["b","a"],"hlc_ts":200})"}, 0, kPins, "a|c-a|-|closed|1|0|- b|c-b|-|open|0|0|-"},
      {"update of a pin deleted here is dropped", {create_pin("a", 100), tomb("delete_pin", R"("pin_id":"a")", 200)},
       pin("update_pin_status", "a", R"({"status":"closed"})", 300), 4, kPins, ""},
      {"delete wins over a newer field change", {create_pin("a", 100), pin("update_pin_status", "a", R"({"status":"closed"})", 300)},
       tomb("delete_pin", R"("pin_id":"a")", 200), 0, kPins, ""},
      {"a pin created onto a removed trail lands on its target", {create_trail("t1", "A", 100), create_trail("t2", "B", 100),
       tomb("fold_lineage", R"("source_id":"t1","target_id":"t2")", 200)},
       create_pin("a", 300, R"(,"lineage_id":"t1")"), 0, kPins, "a|c-a|-|open|0|0|t2"},
  });
}

// Lists trails as id|name|mode|parent. A trail created without a mode shows "discrete".
const std::string kTrails = "SELECT IFNULL(group_concat(id || '|' || name || '|' || mode || '|' || IFNULL(parent_id, '-'), "
                            "' '), '') FROM (SELECT * FROM lineages ORDER BY id)";
// Three lists joined by single spaces: page>trail, pin>trail, then kTrails. The spaces stay when a
// list is empty, so "p1>t1  t1|A|discrete|-" has two because there are no pins, and " a>- " is one
// pin with neither pages nor trails. It must be defined after kTrails, since globals of one source
// file are initialised in order and this one copies its text.
const std::string kMembers = "SELECT (SELECT IFNULL(group_concat(id || '>' || IFNULL(lineage_id, '-')), '') FROM pages) || "
                             "' ' || (SELECT IFNULL(group_concat(id || '>' || IFNULL(lineage_id, '-')), '') FROM "
                             "shared_objects) || ' ' || (" + kTrails + ")";

// Trail names are unique, and the stamp of the naming decides who keeps one. With t2 named Work at
// 200, a t1 named Work at 100 takes the name and t2 becomes "Work (2)"; a later arrival with a
// later stamp gets the suffix itself. The holder may be renamed only if the incoming name really
// applies, hence the case in which a losing rename leaves it alone.
TEST(MergeObjects, Trails) {
  // Puts p1 on trail t1. The stamp 110 is newer than the creations at 100 and older than the
  // removals at 200 and later, so both the placement and the removal take effect.
  const Op on_t1 = page("set_focus_lineage", "p1", R"({"lineage_id":"t1"})", 110);
  // Removing a trail sends its pages and pins to the target, but lifts its child trails to its own
  // parent: folding t1 into t2 leaves t3 under t0. The moved members keep the stamp of their own
  // last change, so p1, placed at 110 and moved by a removal at 300, still accepts a change
  // stamped 200. With two removals of one trail the newer decides: at 250 against 200 the members
  // end on t3 in either order, while p2, which chose t2 itself, stays.
  run_cases({
      {"creation", {}, create_trail("t1", "Work", 100, R"(,"mode":"continuous")"), 0, kTrails, "t1|Work|continuous|-"},
      {"creation without name", {}, trail("create_lineage", "t1", "{}", 100), 3, kTrails, ""},
      {"creation whose name is taken gets a suffix", {create_trail("t1", "Work", 100), create_trail("t2", "Work", 100)},
       create_trail("t3", "Work", 100), 0, kTrails, "t1|Work|discrete|- t2|Work (2)|discrete|- t3|Work (3)|discrete|-"},
      {"creation twice", {create_trail("t1", "Work", 100)}, create_trail("t1", "Work", 200), 0, kTrails,
       "t1|Work|discrete|-"},
      {"creation older than its deletion", {tomb("delete_lineage", R"("lineage_id":"t1")", 101)},
       create_trail("t1", "Work", 100), 4, kTrails, ""},
      {"creation older than a fold of it", {tomb("fold_lineage", R"("source_id":"t1","target_id":"t2")", 101)},
       trail("backfill_create_lineage", "t1", R"({"name":"Work"})", 100), 4, kTrails, ""},
      {"creation with a parent not here yet fails", {}, create_trail("t1", "Work", 100, R"(,"parent_id":"t0")"), kError,
       kTrails, ""},
      {"rename", {create_trail("t1", "Work", 100)}, trail("rename_lineage", "t1", R"({"name":"Home"})", 200), 0, kTrails,
       "t1|Home|discrete|-"},
      {"rename onto a taken name gets a suffix", {create_trail("t1", "Work", 100), create_trail("t2", "Home", 100)},
       trail("rename_lineage", "t1", R"({"name":"Home"})", 200), 0, kTrails, "t1|Home (2)|discrete|- t2|Home|discrete|-"},
      // Two trails given one name on two devices: the one named first keeps it everywhere.
      {"a trail named earlier takes its name from a later holder", {create_trail("t2", "Work", 200)},
       create_trail("t1", "Work", 100), 0, kTrails, "t1|Work|discrete|- t2|Work (2)|discrete|-"},
      {"a rename earlier than the holder's naming takes the name", {create_trail("t1", "A", 100), create_trail("t2", "Work", 300)},
       trail("rename_lineage", "t1", R"({"name":"Work"})", 200), 0, kTrails, "t1|Work|discrete|- t2|Work (2)|discrete|-"},
      {"a losing rename leaves the holder alone", {create_trail("t1", "A", 100), trail("rename_lineage", "t1", R"({"name":"B"})", 300),
       create_trail("t2", "Work", 250)},
       trail("rename_lineage", "t1", R"({"name":"Work"})", 200), 4, kTrails, "t1|B|discrete|- t2|Work|discrete|-"},
      {"rename to its own name", {create_trail("t1", "Work", 100)}, trail("rename_lineage", "t1", R"({"name":"Work"})", 200),
       0, kTrails, "t1|Work|discrete|-"},
      {"rename as new as the trail loses", {create_trail("t1", "Work", 100)},
       trail("rename_lineage", "t1", R"({"name":"Home"})", 100), 4, kTrails, "t1|Work|discrete|-"},
      {"rename of a trail not here yet", {}, trail("rename_lineage", "t1", R"({"name":"Home"})", 100), 3, kTrails, ""},
      {"a parent cycle is applied as received",
       {create_trail("t1", "A", 100), create_trail("t2", "B", 100, R"(,"parent_id":"t1")")},
       trail("set_lineage_parent", "t1", R"({"parent_id":"t2"})", 200), 0, kTrails, "t1|A|discrete|t2 t2|B|discrete|t1"},
      {"unknown trail operation", {create_trail("t1", "A", 100)}, trail("merge_lineage", "t1", "{}", 200), 2, kTrails,
       "t1|A|discrete|-"},
      {"fold moves pages, pins and child trails",
       {create_trail("t0", "Root", 100), create_trail("t1", "A", 100, R"(,"parent_id":"t0")"), create_trail("t2", "B", 100),
        create_trail("t3", "C", 100, R"(,"parent_id":"t1")"), create_page("p1", 1, 100), on_t1,
        create_pin("a", 100, R"(,"lineage_id":"t1")")},
       tomb("fold_lineage", R"("source_id":"t1","target_id":"t2")", 200), 0, kMembers,
       "p1>t2 a>t2 t0|Root|discrete|- t2|B|discrete|- t3|C|discrete|t0"},
      {"fold into a trail not here yet fails and writes nothing", {create_trail("t1", "A", 100), create_page("p1", 1, 100), on_t1},
       tomb("fold_lineage", R"("source_id":"t1","target_id":"t9")", 200), kError, kMembers, "p1>t1  t1|A|discrete|-"},
      {"fold of a newer trail", {create_trail("t1", "A", 300), create_trail("t2", "B", 100)},
       tomb("fold_lineage", R"("source_id":"t1","target_id":"t2")", 200), 4, kTrails, "t1|A|discrete|- t2|B|discrete|-"},
      {"fold of a trail that is its own parent", {create_trail("t1", "A", 100), create_trail("t2", "B", 100),
       trail("set_lineage_parent", "t1", R"({"parent_id":"t1"})", 150)},
       tomb("fold_lineage", R"("source_id":"t1","target_id":"t2")", 200), 0, kTrails, "t2|B|discrete|-"},
      {"fold of a two-trail loop leaves no self-parent",
       {create_trail("t1", "A", 100), create_trail("t2", "B", 100, R"(,"parent_id":"t1")"),
        trail("set_lineage_parent", "t1", R"({"parent_id":"t2"})", 150)},
       tomb("fold_lineage", R"("source_id":"t1","target_id":"t2")", 200), 0, kTrails, "t2|B|discrete|-"},
      {"delete moves members to the target", {create_trail("t1", "A", 100), create_trail("t2", "B", 100),
       create_page("p1", 1, 100), on_t1}, tomb("delete_lineage", R"("lineage_id":"t1","target_lineage_id":"t2")", 200), 0,
       kMembers, "p1>t2  t2|B|discrete|-"},
      {"delete without target frees members", {create_trail("t1", "A", 100), create_pin("a", 100, R"(,"lineage_id":"t1")")},
       tomb("delete_lineage", R"("lineage_id":"t1")", 200), 0, kMembers, " a>- "},
      {"delete of a newer trail", {create_trail("t1", "A", 300)}, tomb("delete_lineage", R"("lineage_id":"t1")", 200), 4,
       kTrails, "t1|A|discrete|-"},
      {"a member placed on the trail by a newer change moves too",
       {create_trail("t1", "A", 100), create_page("p1", 1, 100), page("set_focus_lineage", "p1", R"({"lineage_id":"t1"})", 300),
        create_pin("a", 100, R"(,"lineage_id":"t1")")},
       tomb("delete_lineage", R"("lineage_id":"t1")", 200), 0, kMembers, "p1>- a>- "},
      {"delete wins over a newer rename", {create_trail("t1", "A", 100), trail("rename_lineage", "t1", R"({"name":"Home"})", 300)},
       tomb("delete_lineage", R"("lineage_id":"t1")", 200), 0, kTrails, ""},
      {"rename of a trail deleted here is dropped", {create_trail("t1", "A", 100), tomb("delete_lineage", R"("lineage_id":"t1")", 200)},
       trail("rename_lineage", "t1", R"({"name":"Home"})", 300), 4, kTrails, ""},
      {"rename and parent are stamped apart", {create_trail("t1", "A", 100), create_trail("t2", "B", 100),
       trail("set_lineage_parent", "t1", R"({"parent_id":"t2"})", 300)},
       trail("rename_lineage", "t1", R"({"name":"Home"})", 200), 0, kTrails, "t1|Home|discrete|t2 t2|B|discrete|-"},
      {"a move older than the removal but newer than what it moved still lands",
       {create_trail("t1", "A", 100), create_trail("t2", "B", 100), create_page("p1", 1, 100), on_t1,
        tomb("delete_lineage", R"("lineage_id":"t1")", 300)},
       page("set_focus_lineage", "p1", R"({"lineage_id":"t2"})", 200), 0, kMembers, "p1>t2  t2|B|discrete|-"},
      {"a parent change arriving after its trail's removal moves the lifted children",
       {create_trail("t0", "A", 100), create_trail("t1", "B", 100), create_trail("c", "C", 100, R"(,"parent_id":"t1")"),
        tomb("delete_lineage", R"("lineage_id":"t1")", 300)},
       trail("set_lineage_parent", "t1", R"({"parent_id":"t0"})", 200), 4, kTrails, "c|C|discrete|t0 t0|A|discrete|-"},
      {"a page set onto a folded trail lands on its target", {create_trail("t1", "A", 100), create_trail("t2", "B", 100),
       create_page("p1", 1, 100), tomb("fold_lineage", R"("source_id":"t1","target_id":"t2")", 200)},
       page("set_focus_lineage", "p1", R"({"lineage_id":"t1"})", 300), 0, kMembers, "p1>t2  t2|B|discrete|-"},
      // Two devices remove one trail, each to its own target: the members end where the newest
      // removal sends them, in either order; a member that its own change put on the older
      // removal's target stays there.
      {"a newer second removal of a trail moves on what the first one moved",
       {create_trail("t1", "A", 100), create_trail("t2", "B", 100), create_trail("t3", "C", 100), create_page("p1", 1, 100),
        on_t1, create_page("p2", 2, 100), page("set_focus_lineage", "p2", R"({"lineage_id":"t2"})", 120),
        create_pin("a", 100, R"(,"lineage_id":"t1")"), tomb("delete_lineage", R"("lineage_id":"t1","target_lineage_id":"t2")", 200)},
       tomb("fold_lineage", R"("source_id":"t1","target_id":"t3")", 250), 0, kMembers,
       "p1>t3,p2>t2 a>t3 t2|B|discrete|- t3|C|discrete|-"},
      {"an older second removal of a trail leaves the members where the newer one put them",
       {create_trail("t1", "A", 100), create_trail("t2", "B", 100), create_trail("t3", "C", 100), create_page("p1", 1, 100),
        on_t1, create_pin("a", 100, R"(,"lineage_id":"t1")"), tomb("fold_lineage", R"("source_id":"t1","target_id":"t3")", 250)},
       tomb("delete_lineage", R"("lineage_id":"t1","target_lineage_id":"t2")", 200), 0, kMembers,
       "p1>t3 a>t3 t2|B|discrete|- t3|C|discrete|-"},
      {"a trail's creation arriving after its fold lifts the children that named it",
       {create_trail("t0", "A", 100), create_trail("t2", "B", 100), tomb("fold_lineage", R"("source_id":"t1","target_id":"t2")", 300),
        create_trail("c", "C", 200, R"(,"parent_id":"t1")")},
       create_trail("t1", "D", 100, R"(,"parent_id":"t0")"), 4, kTrails, "c|C|discrete|t0 t0|A|discrete|- t2|B|discrete|-"},
      {"a parent that leads back to the trail through a removal is none",
       {create_trail("t2", "B", 100), create_trail("t1", "A", 100, R"(,"parent_id":"t2")"),
        tomb("delete_lineage", R"("lineage_id":"t1")", 200)},
       trail("set_lineage_parent", "t2", R"({"parent_id":"t1"})", 300), 0, kTrails, "t2|B|discrete|-"},
      {"a parent set onto a deleted trail takes that trail's parent", {create_trail("t0", "A", 100),
       create_trail("t1", "B", 100, R"(,"parent_id":"t0")"), create_trail("t2", "C", 100),
       tomb("delete_lineage", R"("lineage_id":"t1")", 200)},
       trail("set_lineage_parent", "t2", R"({"parent_id":"t1"})", 300), 0, kTrails, "t0|A|discrete|- t2|C|discrete|t0"},
  });
}

// A setting has one stamp for the whole row and an equal stamp loses, unlike a page's focus line.
TEST(MergeObjects, Settings) {
  // Shows key=value@stamp. The value appears without JSON quotes, as in "theme=dark@100", so the
  // merge stores the string's content and not its JSON text.
  const std::string probe = "SELECT IFNULL(group_concat(key || '=' || value || '@' || applied_hlc_ts, ' '), '') FROM settings";
  // A null value and a missing one both mean removal. Removing a key that is not here still
  // reports 0, because the wanted state already holds, whereas a removal older than the row is
  // skipped with 4. The key ui_scale belongs to the device, so a value from elsewhere is skipped
  // with 4 and no row appears.
  run_cases({
      {"set", {}, setting("theme", R"("dark")", 100), 0, probe, "theme=dark@100"},
      {"older set loses", {setting("theme", R"("dark")", 200)}, setting("theme", R"("light")", 100), 4, probe,
       "theme=dark@200"},
      {"equal set loses", {setting("theme", R"("dark")", 200)}, setting("theme", R"("light")", 200), 4, probe,
       "theme=dark@200"},
      {"device-local key", {}, setting("ui_scale", R"("2")", 100), 4, probe, ""},
      {"removal of an older row", {setting("theme", R"("dark")", 100)}, setting("theme", "null", 200), 0, probe, ""},
      {"removal of a newer row", {setting("theme", R"("dark")", 300)}, setting("theme", "null", 200), 4, probe,
       "theme=dark@300"},
      {"removal of nothing", {}, {"setting_op", R"({"op":"set","key":"theme","hlc_ts":5})"}, 0, probe, ""},
      {"other sub-operation", {}, {"setting_op", R"({"op":"get","key":"theme","value":"x","hlc_ts":5})"}, 2, probe, ""},
      {"no key", {}, {"setting_op", R"({"op":"set","value":"x","hlc_ts":5})"}, 3, probe, ""},
  });
}

// Fixes the order of the checks in apply_remote_op: the payload is parsed before the kind is
// looked up, so broken JSON under an unknown kind gives 3 and not 1. Swapping the two would turn
// an operation that is held for replay into one that counts as done.
TEST(MergeDispatch, KindsAndPayloads) {
  const std::string probe = "SELECT COUNT(*) FROM pages";
  // An array is valid JSON, so it passes the parser and the handler answers for it: page_blob
  // reports 3, while a tombstone finds no sub-operation it knows and falls through to 2. The
  // object with page_id twice is refused by the strict parser, so neither of the two ids gets a
  // page.
  run_cases({
      {"not JSON", {}, {"page_blob", "{not json"}, 3, probe, "0"},
      {"not JSON of an unknown kind", {}, {"nonsense", "{"}, 3, probe, "0"},
      {"empty kind", {}, {"", R"({"op":"x"})"}, 1, probe, "0"},
      {"kind one letter off", {}, {"page_blobs", R"({"op":"create_new_page"})"}, 1, probe, "0"},
      {"duplicate key", {}, {"page_blob", R"({"op":"create_new_page","page_id":"p1","page_id":"p2",)"
       R"("fields":{"date":"2026-03-01","page_number":1},"hlc_ts":1})"}, 3, probe, "0"},
      {"fields not an object", {}, {"page_blob", R"({"op":"create_new_page","page_id":"p1","fields":[1]})"}, 3, probe, "0"},
      {"payload an array", {}, {"page_blob", "[1,2]"}, 3, probe, "0"},
      {"tombstone payload an array", {}, {"tombstone", "[]"}, 2, probe, "0"},
  });
}

// A small Yjs update (client 9 inserting into a root type), and a second one from the same client.
const std::vector<std::uint8_t> kUpdate = *encoding::hex_decode("01010900c40705070601210107010401");
// The result of the decoding is dereferenced without a check, so the literal has to remain valid
// hex with an even number of digits.
const std::vector<std::uint8_t> kCollected = *encoding::hex_decode("01010900000200");

// The update travels as base64 inside the fields object. The extra text starts with a comma and
// can add the document's content_json, which the merge weighs separately from the update itself.
Op yjs(const std::string& id, const std::vector<std::uint8_t>& update, int stamp, const std::string& extra = "") {
  return {"page_yjs", with_fields("yjs_update", "page_id", id,
                                  R"({"update":")" + encoding::base64_encode(update) + R"(")" + extra + "}", stamp)};
}

// An update and the document text sent with it obey different rules. The update is folded into the
// state whatever its stamp, while the text replaces the content only when it is newer than what is
// stored.
TEST(MergePages, YjsUpdates) {
  // The CASE keeps a missing state visible: hex() of NULL gives an empty string in SQLite, which
  // would look the same as an empty state.
  const std::string state = "SELECT CASE WHEN yjs_state IS NULL THEN 'NULL' ELSE hex(yjs_state) END FROM pages";
  // The expected state is computed with the same apply_update, starting from no state, so the
  // cases check what the merge stores and not how the library encodes it.
  const std::string folded = encoding::hex_encode(*yjs::apply_update(std::nullopt, kUpdate));
  std::string upper = folded;
  // SQLite's hex() writes capital letters, so the expected text is brought to the same case before
  // the comparison.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Merging the same update twice must leave identical bytes, because an operation can be
  // replayed. "AAA" is refused since base64 comes in groups of four, and bytes that do not decode
  // leave the state NULL. The last probe, "newer@3001", is the kept text, its stamp 300 and a 1
  // for a state that is no longer NULL: the older text was dropped, but its update was still
  // folded in and the outcome is 0.
  run_cases({
      {"update folds into the state", {create_page("p1", 1, 100)}, yjs("p1", kUpdate, 200), 0, state, upper},
      {"replayed update leaves the state", {create_page("p1", 1, 100), yjs("p1", kUpdate, 200)}, yjs("p1", kUpdate, 200), 0,
       state, upper},
      {"update for a page not here yet", {}, yjs("p1", kUpdate, 200), 3, state, "<none>"},
      {"update not base64", {create_page("p1", 1, 100)},
       {"page_yjs", R"({"page_id":"p1","fields":{"update":"AAA"},"hlc_ts":2})"}, 3, state, "NULL"},
      {"update that does not decode", {create_page("p1", 1, 100)}, yjs("p1", {0xff, 0xff, 0xff}, 200), 3, state, "NULL"},
      {"document text newer than the content is written", {create_page("p1", 1, 100), save("p1", "old", 150)},
       yjs("p1", kUpdate, 200, R"(,"content_json":")" + doc("yjs") + R"(")"), 0, kContent, "yjs@200"},
      // A late update still joins the state but must not put its older text over a newer save.
      {"document text older than the content is not written", {create_page("p1", 1, 100), save("p1", "newer", 300)},
       yjs("p1", kCollected, 200, R"(,"content_json":")" + doc("late") + R"(")"), 0,
       "SELECT (" + kContent + ") || (SELECT yjs_state IS NOT NULL FROM pages)", "newer@3001"},
  });
}

// Shows filename|size|sync|has_local|start of the object key|epoch. Four characters of the key are
// enough to tell the two test keys apart. The filename has no fallback here because an attachment
// sent without one is stored under its hash, which is what the cases expect to see.
const std::string kAttachments =
    "SELECT IFNULL(group_concat(filename || '|' || size_bytes || '|' || sync || '|' || has_local || '|' || "
    "IFNULL(substr(object_key, 1, 4), '-') || '|' || IFNULL(object_epoch, '-'), ' '), '') FROM attachments";

// The keys sit at the top level, without a "fields" object. The rest argument carries no outer
// commas and must not be empty. The stamp is a constant because merge_attachment does not pass it
// on, so these cases depend on the order of arrival and on the object key.
std::string attachment(const std::string& hash, const std::string& rest) {
  return R"({"op":"attachment_blob","blob_hash":")" + hash + R"(",)" + rest + R"(,"hlc_ts":1})";
}

TEST(MergeObjects, Attachments) {
  const std::string h(64, 'a');
  // Both keys have the full 64 characters and differ in the first four, the part kAttachments
  // prints.
  const std::string k1 = "1111" + std::string(60, 'e');
  const std::string k2 = "2222" + std::string(60, 'e');
  // A reference announces an attachment whose bytes are stored elsewhere: the chunk list is empty,
  // so the row is made with has_local 0. It captures h by reference and is called only while h is
  // alive.
  auto ref = [&](const std::string& key, int epoch) {
    return Op{"attachment_blob", attachment(h, R"("size_bytes":10,"chunks_b64":[],"mime_type":"image/png",)"
                                               R"("object_key":")" + key + R"(","object_epoch":)" + std::to_string(epoch))};
  };
  // Has a filename but no object key, which leaves the address open for a later reference to fill
  // in.
  const Op bare{"attachment_blob", attachment(h, R"("size_bytes":10,"chunks_b64":[],"filename":"a.png")")};
  // Withdraws the object k1 and no other. The closing quote of the key is added by hand because
  // the raw literal ends before k1.
  const Op retract{"attachment_blob", attachment(h, R"("size_bytes":10,"chunks_b64":[],"revoked":true,"object_key":")" + k1 + "\"")};
  // The first address wins: a row holding k1 at epoch 3 keeps it against k2 at epoch 4, and only a
  // row without an address takes one. A retraction compares keys. Against a row with k1 it clears
  // key and epoch and sets sync to 0; against a row with k2 it changes nothing and still reports
  // 0. A size of 0 is held as malformed. The array form carries the same values by position, and
  // its 5 becomes the size.
  run_cases({
      {"reference makes a row waiting for its bytes", {}, ref(k1, 3), 0, kAttachments, h + "|10|1|0|1111|3"},
      {"reference keeps the address a row has", {ref(k1, 3)}, ref(k2, 4), 0, kAttachments, h + "|10|1|0|1111|3"},
      {"reference gives an address to a row without one", {bare}, ref(k2, 4), 0, kAttachments, "a.png|10|1|0|2222|4"},
      {"retraction of the row's object", {ref(k1, 3)}, retract, 0, kAttachments, h + "|10|0|0|-|-"},
      {"retraction of another object", {ref(k2, 3)}, retract, 0, kAttachments, h + "|10|1|0|2222|3"},
      {"reference without size", {}, {"attachment_blob", attachment(h, R"("size_bytes":0,"chunks_b64":[])")}, 3,
       kAttachments, ""},
      {"array form", {}, {"attachment_blob", R"(["attachment_blob",")" + h + R"(",null,5,[],null,null,null,null,1])"}, 0, kAttachments,
       h + "|5|1|0|-|-"},
  });
}

// Covers an attachment whose bytes come inside the operation, which touches the file system as
// well as the tables. The savepoint can undo rows but not files, so the bytes have to be checked
// against the hash before anything is written to disk.
TEST(MergeObjects, InlineAttachmentWritesTheBlobStore) {
  MergeDb db;
  const std::string bytes = "inline attachment bytes";
  const std::string hash = attachments::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // The first chunk holds 12 bytes and the second 11, together the 23 given as size_bytes. The
  // merge has to put them together in order before it hashes them.
  const std::string chunks = R"(["aW5saW5lIGF0dGFj","aG1lbnQgYnl0ZXM="])";  // base64 of the bytes, split
  // The right bytes under a wrong hash. Size and encoding are in order, so the hash alone makes
  // the merge refuse them.
  auto wrong = db.apply_text("attachment_blob", attachment(std::string(64, 'b'), R"("size_bytes":23,"chunks_b64":)" + chunks));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, MergeOutcome::Malformed);
  // Blobs lie in folders named after the first two characters of the hash, so a file written too
  // early would have left a folder "bb" behind.
  EXPECT_FALSE(std::filesystem::exists(db.dir / "blobs" / "bb"));

  // Runs on the same database after the refusal, which shows that the failed attempt does not
  // stand in the way of a correct one.
  auto r = db.apply_text("attachment_blob", attachment(hash, R"("size_bytes":23,"filename":"n.txt","chunks_b64":)" + chunks));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, MergeOutcome::Applied);
  auto stored = attachments::read_blob(db.dir, hash);
  // Two checks in one: the read itself succeeded, and it found a blob under this hash. Both must
  // hold before the bytes are taken out below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), bytes);
  // Now has_local is 1, unlike the references above. Since the probe lists the whole table, it
  // also shows that the refused attempt left no row.
  EXPECT_EQ(db.text(kAttachments), "n.txt|23|1|1|-|-");
}

// Pins down the wording of the warnings, with the ids they name, so that a refused or held
// operation can be traced in the log.
TEST(MergeLog, WarningsNameWhatWasRefused) {
  struct LogCase {
    std::string name;
    std::vector<Op> before;
    Op op;
    // Only the start of the line is compared, because the end can hold text from elsewhere, such
    // as the parser's own message after "(op_kind=page_blob): ".
    std::string line_prefix;
  };
  // The expected line about the taken trail name uses the raw string delimiter x because its text
  // contains a closing parenthesis followed by a quote, which would end a plain raw literal early.
  // The two sweep cases reach the same warning by different causes, a focus line and a pin. In the
  // last case the payload holds the three bytes "abc", and the warning must give their real hash
  // beside the announced one.
  const std::vector<LogCase> cases = {
      {"sweep refused", {create_page("p1", 1, 100), focus("p1", "aim", 110)},
       tomb("cleanup_orphan_page", R"("page_id":"p1")", 200),
       "sync merge: GC tombstone for page p1 refused — local row is not GC garbage, the emptiness guess is disproven"},
      {"sweep blocked by a pin", {create_page("p1", 1, 100), create_pin("a", 100, R"(,"source_page_id":"p1")")},
       tomb("cleanup_orphan_page", R"("page_id":"p1")", 200), "sync merge: GC tombstone for page p1 refused"},
      {"update before creation", {}, pin("update_pin_status", "a", R"({"status":"x"})", 100),
       "merge: shared_objects op for unknown id=a — create op may have been missed"},
      {"not JSON", {}, {"page_blob", "nope"}, "merge: payload JSON parse failed (op_kind=page_blob): "},
      {"trail name taken", {create_trail("t1", "Work", 100)}, create_trail("t2", "Work", 100),
       R"x(merge: trail name "Work" already taken here; trail t2 created as "Work (2)")x"},
      {"update not base64", {create_page("p1", 1, 100)},
       {"page_yjs", R"({"page_id":"p1","fields":{"update":"A"},"hlc_ts":2})"}, "yjs merge: update_b64 not base64 (page_id=p1): "},
      {"inline bytes of another hash", {}, {"attachment_blob", attachment(std::string(64, 'b'), R"("size_bytes":3,"chunks_b64":["YWJj"])")},
       "attachment_blob hash mismatch: expected " + std::string(64, 'b') +
       " got ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeDb db;
    for (const auto& b : c.before) ASSERT_TRUE(db.apply_text(b.kind, b.payload));
    // Opened after the setup, so a warning logged by a setup operation cannot satisfy the check.
    op_log::testing::LogCapture log{std::string(kMergeLog)};
    // Accepts any outcome: several of these operations are held or skipped, and the outcomes
    // themselves are checked in the tables above. Only a MergeError would fail here.
    ASSERT_TRUE(db.apply_text(c.op.kind, c.op.payload));
    const auto lines = log.lines();
    // One matching line is enough, so an operation may log other warnings as well. On failure the
    // last captured line is printed to help find the difference.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line_prefix); }))
        << (lines.empty() ? "no line" : lines.back());
  }
}

// Statements are prepared once per connection: merging many operations of one kind keeps the
// number of live statements fixed, and closing the connection releases them (the sanitizer build
// reports a connection kept alive by a forgotten statement as a leak).
TEST(MergeDispatch, StatementsAreReusedPerConnection) {
  // Walks SQLite's own list of statements prepared on the connection and not yet finalized. A null
  // start asks for the first one and a null result ends the walk, so the count also includes
  // statements that no code holds a pointer to any more.
  auto live = [](const db::Connection& c) {
    int n = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.raw(), nullptr); st; st = sqlite3_next_stmt(c.raw(), st)) ++n;
    return n;
  };
  MergeDb db;
  ASSERT_TRUE(db.apply_text(create_pin("a", 1).kind, create_pin("a", 1).payload));
  // Each update carries a higher stamp than the one before, because an equal or older one would be
  // skipped and might not run the writing statement. Stamps 2 to 5 give the merge four rounds to
  // prepare what it needs before the count is taken.
  for (int i = 2; i < 6; ++i) ASSERT_TRUE(db.apply_text("pin_op", pin("update_pin_status", "a", R"({"status":"x"})", i).payload));
  const int after_warmup = live(db.conn);
  // Another 54 merges of the same kind. One statement prepared anew per merge would raise the
  // count by as many.
  for (int i = 6; i < 60; ++i) ASSERT_TRUE(db.apply_text("pin_op", pin("update_pin_status", "a", R"({"status":"x"})", i).payload));
  EXPECT_EQ(live(db.conn), after_warmup);
  // Without this the comparison above would also hold at 0 and 0, when each statement is finalized
  // after use and nothing is kept for the next merge.
  EXPECT_GT(after_warmup, 0);
}

TEST(MergeDispatch, ErrorDisplayText) {
  // The message is stored without the prefix and display() adds it, so code that wraps a
  // MergeError must not put the prefix into message as well.
  EXPECT_EQ(MergeError{"FOREIGN KEY constraint failed"}.display(), "merge db error: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace velbrin::sync::merge
