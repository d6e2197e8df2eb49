// Supersession on a real WAL file: which earlier rows a content save removes, and the fold of a
// living document's unsent updates.
#include "op_log/supersede.h"

#include <map>
#include <set>

#include "encoding/base64.h"
#include "json/parse.h"
#include "op_log/compaction.h"
#include "op_log/hlc.h"
#include "op_log/record.h"
#include "op_log/test_db.h"
#include "sync/yjs/apply_update.h"

namespace velbrin::op_log {
namespace {

using testing::count;

// All page saves built here share one operation name and differ only in page and text, so two for
// the same page compete for the same field.
NewOp page_save(const std::string& page, const std::string& text) {
  return {"page_blob", page, {{"op", "save_page_content"}, {"page_id", page}, {"fields", {{"content_json", text}}}}, 1};
}
// The operation name comes from the caller, so one builder serves both update_what_matters_now and
// update_what_shifted; only sub tells their fields apart.
NewOp page_note(const std::string& page, const std::string& sub, const std::string& text) {
  return {"page_blob", page, {{"op", sub}, {"page_id", page}, {"fields", {{"text", text}}}}, 1};
}
// Shares the page_blob kind and the content_json key with page_save. The operation name separates
// it from a page save, and lineage_id separates one trail from another.
NewOp trail_save(const std::string& page, const std::string& trail, const std::string& text) {
  return {"page_blob", page,
          {{"op", "save_trail_content"}, {"page_id", page}, {"fields", {{"content_json", text}, {"lineage_id", trail}}}}, 1};
}
// The caller passes the whole fields object because the pin cases turn on which keys are present.
// A title set to null still counts as carried: the save with both fields must replace it too.
NewOp pin_save(const std::string& pin, nlohmann::json fields) {
  return {"pin_op", pin, {{"op", "update_pin_content"}, {"pin_id", pin}, {"fields", std::move(fields)}}, 0};
}
// Operations that supersession must leave alone, even when they stand between two saves of the
// same page.
NewOp other(const std::string& page, const std::string& sub) {
  return {"page_blob", page, {{"op", sub}, {"page_id", page}, {"fields", {{"date", "2024-05-01"}, {"page_number", 1}}}}, 1};
}

// A step of a case: record an operation under a label, or move every unsent row on as the upload
// pass does (sealed: ciphertext stored; committed: acknowledged with a sequence number), or run the
// compaction as a sync tick does after it (acknowledged rows lose their sealed copy).
struct Step {
  std::string label;  // "" for a move
  NewOp op;
  std::string move;  // "seal", "commit" or "compact"
};
// Labels must be non-empty, since run() takes an empty one for a move, and unique within a case: a
// repeated label would overwrite the first row's id, and that row would no longer be looked for.
Step rec(std::string label, NewOp op) { return {std::move(label), std::move(op), ""}; }
Step move(std::string what) { return {"", {}, std::move(what)}; }

// Each test gets its own database file, seeded with two pages and one pin object for the
// operations to refer to. Operations go through the engine rather than straight to take_over, so
// the cases cover supersession as a recording triggers it.
class Supersession : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = file.open();
    engine = *hlc::load(conn);
    exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p1', '2024-05-01', 1, 'c', 'u')");
    exec("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p2', '2024-05-01', 2, 'c', 'u')");
    exec("INSERT INTO shared_objects (id, object_type, content, created_at, updated_at) VALUES ('s1', 'q', 'c', 'c', 'u')");
  }
  // A fatal assertion needs a function returning void and leaves only this helper: after a failed
  // statement the calling test is marked failed but carries on.
  void exec(const std::string& sql, const db::Params& p = {}) {
    auto r = conn.execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // Runs the steps; answers the labels whose rows are still in the log.
  std::set<std::string> run(const std::vector<Step>& steps) {
    // Label to operation id, filled as steps are recorded; a move and the final check see only
    // what this run recorded.
    std::map<std::string, std::string> ids;
    // Counts up over the whole run so that no sequence number is given twice. A later commit also
    // spends numbers on rows already committed: with a committed first as 1, the next commit uses
    // 2 on a without matching it and gives b 3.
    std::int64_t seq = 0;
    for (const auto& s : steps) {
      if (s.label.empty()) {
        // Any word other than "seal" and "compact" is taken as a commit, which also stores a
        // ciphertext, so a row can be committed without a seal step before it.
        if (s.move == "seal")
          exec("UPDATE op_log SET ciphertext = X'00' WHERE state = 'local_only' AND ciphertext IS NULL");
        else if (s.move == "compact")
          EXPECT_TRUE(compaction::compact_all(conn));
        else
          for (const auto& [label, id] : ids)
            exec("UPDATE op_log SET ciphertext = X'00', state = 'committed', user_seq = ? WHERE op_id = ? AND state = 'local_only'",
                 {++seq, id});
        continue;
      }
      auto a = engine->apply(conn, s.op);
      EXPECT_TRUE(a) << (a ? "" : a.error().message);
      // A refused recording gets no id, so its label is missing from the answer and the comparison
      // with the expected set shows it as well.
      if (a) ids[s.label] = a->op_id;
    }
    std::set<std::string> left;
    // Looked up only after the last step, because a row present right after its own recording may
    // be removed by a later one.
    for (const auto& [label, id] : ids)
      if (count(conn, "SELECT COUNT(*) FROM op_log WHERE op_id = ?", {id}) == 1) left.insert(label);
    return left;
  }
  // Declared before the connection so that it is destroyed after it: members go in reverse order,
  // and the database is closed before its folder is removed.
  testing::FileDb file;
  db::Connection conn;
  SharedEngine engine;
};

// Each case lists its steps and the labels that must survive. In the sealed case, b leaves the
// sealed a alone, then c replaces only b, giving a and c. The compaction case shows that a missing
// ciphertext alone does not mark a row as unsent; its state counts too.
TEST_F(Supersession, KeepsExactlyTheNewestUnsentSavePerField) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::set<std::string> left;
  } cases[] = {
      {"page content: the last of three", {rec("a", page_save("p1", "1")), rec("b", page_save("p1", "2")), rec("c", page_save("p1", "3"))}, {"c"}},
      {"each field and each page on its own",
       {rec("c1", page_save("p1", "1")), rec("f1", page_note("p1", "update_what_matters_now", "x")),
        rec("s1", page_note("p1", "update_what_shifted", "y")), rec("o1", page_save("p2", "1")),
        rec("c2", page_save("p1", "2")), rec("f2", page_note("p1", "update_what_matters_now", "z")),
        rec("s2", page_note("p1", "update_what_shifted", "w"))},
       {"o1", "c2", "f2", "s2"}},
      {"a sealed save may be on its way: it stays",
       {rec("a", page_save("p1", "1")), move("seal"), rec("b", page_save("p1", "2")), rec("c", page_save("p1", "3"))},
       {"a", "c"}},
      {"an acknowledged save stays", {rec("a", page_save("p1", "1")), move("commit"), rec("b", page_save("p1", "2"))}, {"a", "b"}},
      {"an acknowledged save without its sealed copy is no unsent one: it stays",
       {rec("a", page_save("p1", "1")), move("commit"), rec("b", page_save("p1", "2")), move("commit"), move("compact"),
        rec("c", page_save("p1", "3")), rec("d", page_save("p1", "4"))},
       {"a", "b", "d"}},
      {"creations and other operations stay",
       {rec("n", other("p1", "create_new_page")), rec("l", other("p1", "save_line")), rec("a", page_save("p1", "1")),
        rec("l2", other("p1", "save_line")), rec("b", page_save("p1", "2"))},
       {"n", "l", "l2", "b"}},
      {"trail saves per trail",
       {rec("a1", trail_save("p1", "t1", "1")), rec("b1", trail_save("p1", "t2", "1")), rec("a2", trail_save("p1", "t1", "2"))},
       {"b1", "a2"}},
      {"a trail save and a page save are different operations",
       {rec("t", trail_save("p1", "t1", "1")), rec("p", page_save("p1", "1"))}, {"t", "p"}},
      {"pin content: a save without the title leaves the one with it",
       {rec("ct", pin_save("s1", {{"content", "a"}, {"title", "T"}})), rec("c", pin_save("s1", {{"content", "b"}})),
        rec("t", pin_save("s1", {{"title", "U"}}))},
       {"ct", "c", "t"}},
      {"pin content: a save with both fields replaces every earlier one",
       {rec("c", pin_save("s1", {{"content", "b"}})), rec("t", pin_save("s1", {{"title", nullptr}})),
        rec("ct", pin_save("s1", {{"content", "a"}, {"title", "T"}}))},
       {"ct"}},
  };
  for (const auto& c : cases) {
    // The cases reuse the same pages and pin, so a row left from one could be replaced by, or
    // survive into, the next.
    exec("DELETE FROM op_log");
    EXPECT_EQ(run(c.steps), c.left) << c.name;
  }
  // A parked save that a newer one replaces takes its park mark with it.
  exec("DELETE FROM op_log");
  auto parked = engine->apply(conn, page_save("p1", "parked"));
  ASSERT_TRUE(parked);
  // The mark is written by hand, as no upload pass runs here; its key ends in the operation id,
  // which ties it to the one row.
  exec("INSERT INTO op_log_meta (key, value) VALUES (?, 'no content key')", {"upload_parked:" + parked->op_id});
  ASSERT_TRUE(engine->apply(conn, page_save("p1", "newer")));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log_meta WHERE key LIKE 'upload_parked:%'"), 0);
  // The statistics follow the deletions.
  EXPECT_EQ(count(conn, "SELECT SUM(n) FROM op_log_counts"), count(conn, "SELECT COUNT(*) FROM op_log"));
  // SQLite answers a single row "ok" when it finds nothing wrong, otherwise descriptions of the
  // problems.
  auto ok = conn.query_row("PRAGMA integrity_check", {}, [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "ok");
}

// Two digits make one byte, so "0109" gives 0x01 and 0x09; a lone digit at the end is ignored.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A paragraph of bold text, a map; and another client typing "!" into it.
const auto kState = hex(
    "0109070007010b70726f73656d6972726f72030970617261677261706807000700060600070104626f6c6404747275658407020148810703"
    "018407040b20f09f988020746865726586070d04626f6c64046e756c6c28000700056c6576656c017701312801036d6170016b0176020161"
    "75037d017c402000007701780162740201020107010401");
const auto kTyped = hex("01010900c40705070601210107010401");

NewOp yjs(const std::string& page, const std::vector<std::uint8_t>& update, const std::string& text) {
  return {"page_yjs", page,
          {{"op", "yjs_update"}, {"page_id", page}, {"fields", {{"content_json", text}, {"update", encoding::base64_encode(update)}}}},
          2};
}

// The row count grows by one at each barrier to folding: one row after the first fold, two after
// the tombstone, three after the seal. The unreadable update is tried on p2, which has no
// tombstone and no earlier updates.
TEST_F(Supersession, LivingDocumentUpdatesAreFoldedNotDropped) {
  ASSERT_TRUE(engine->apply(conn, yjs("p1", kState, "one")));
  auto last = engine->apply(conn, yjs("p1", kTyped, "two"));
  ASSERT_TRUE(last);
  // One row, holding what a device applying both updates in order holds, and the newest document.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_yjs'"), 1);
  // The surviving row is the newer operation's own, so it is looked up by the second recording's
  // id.
  auto payload = conn.query_row("SELECT CAST(payload_blob AS TEXT) FROM op_log WHERE op_id = ?", {last->op_id},
                                [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(payload);
  const auto doc = nlohmann::json::parse(*payload);
  EXPECT_EQ(doc["fields"]["content_json"], "two");
  // The expected value is built by applying the updates one after the other to an empty document.
  // The comparison is byte for byte, so the fold must also encode its result as apply_update does.
  auto both = sync::yjs::apply_update(sync::yjs::apply_update(std::nullopt, kState).value(), kTyped).value();
  EXPECT_EQ(encoding::base64_decode_strict(doc["fields"]["update"].get<std::string>()).value(), both);

  // A deletion divides: updates from before the page's newest tombstone are not folded into later ones.
  ASSERT_TRUE(engine->apply(conn, NewOp{"tombstone", "p1", {{"op", "delete_page"}, {"page_id", "p1"}}, 1}));
  ASSERT_TRUE(engine->apply(conn, yjs("p1", kTyped, "three")));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_yjs'"), 2);
  // A sealed update stays; the next one is recorded as it came.
  exec("UPDATE op_log SET ciphertext = X'00' WHERE state = 'local_only'");
  // Every earlier row is sealed by now, so there is nothing left to fold into this update.
  auto sealed_after = engine->apply(conn, yjs("p1", kState, "four"));
  ASSERT_TRUE(sealed_after);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_yjs'"), 3);
  // An update that cannot be read is kept, not folded.
  exec("UPDATE op_log SET ciphertext = X'00' WHERE state = 'local_only'");
  ASSERT_TRUE(engine->apply(conn, yjs("p2", {0xff, 0xff, 0xff}, "bad")));
  // Being unable to fold must not fail the recording: both operations are accepted and both rows
  // stay.
  ASSERT_TRUE(engine->apply(conn, yjs("p2", kState, "good")));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM op_log WHERE op_kind = 'page_yjs' AND doc_id = 'p2'"), 2);
}

}  // namespace
}  // namespace velbrin::op_log
