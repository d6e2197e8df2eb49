/*
 * Runs the pin commands and lookups against a database that each test sets up for itself through
 * Env. The command tests compare three things after a call: the stored row, the last recorded
 * operation and whether the sync worker was nudged. The lookup tests insert rows with the add_
 * helpers, adjust them with plain SQL and compare ids, in order, or the full JSON answer. Many
 * tests go through a table of cases on one shared database, so the order of the cases matters.
 */
#include "trails/pin_commands.h"

#include <gtest/gtest.h>

#include "models/answers.h"
#include "trails/test_support.h"

namespace velbrin::trails {
namespace {

using nlohmann::json;
using trails::testing::add_page;
using trails::testing::add_pin;
using trails::testing::add_trail;
using trails::testing::Env;

// Gives one string for success and failure alike, so a table can hold "<ok>" next to error
// messages and a failed assertion shows the message.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().message; }
using Opt = std::optional<std::string>;

// Positions are counted separately for each pair of scope and type, the global scope included. The
// cases build on one another: the last global note gets 3, which shows that the notes created in T
// and U in between did not count.
TEST(PinCommands, CreatePositionsPerScopeAndType) {
  Env env;
  add_trail(env, "T");
  add_trail(env, "U");
  add_page(env, "p", "T");
  struct Case {
    Opt scope;
    std::string type;
    std::int64_t position;
  } cases[] = {{std::nullopt, "note", 1}, {std::nullopt, "note", 2}, {"T", "note", 1}, {"T", "board", 1},
               {"T", "note", 2},          {"U", "note", 1},          {std::nullopt, "file", 1}, {std::nullopt, "note", 3}};
  for (const auto& c : cases) {
    auto pin = create_pin(*env.db, *env.engine, env.slot, c.scope, "p", c.type, "body", std::nullopt);
    ASSERT_TRUE(pin) << err(pin);
    EXPECT_EQ(pin->position, c.position) << c.scope.value_or("global") << "/" << c.type;
    EXPECT_TRUE(env.nudged());
  }
  // No earlier case used this type, so the position starts again at 1.
  auto first = create_pin(*env.db, *env.engine, env.slot, std::nullopt, "p", "x", "body", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->created_at, first->updated_at);
  // The exact text fixes the order of the keys and the explicit nulls. source_page_lineage_id is
  // null although page p lies on trail T, because create_pin reads its row back without joining
  // pages.
  const std::string text = models::answer_text(*first);
  EXPECT_EQ(text, R"({"id":")" + first->id +
                      R"(","lineage_id":null,"source_page_id":"p","source_page_lineage_id":null,"object_type":"x",)"
                      R"("title":null,"content":"body","status":"open","position":1,"auto_insert":false,)"
                      R"("diverged":false,"created_at":")" +
                      first->created_at + R"(","updated_at":")" + first->updated_at + R"("})");
  auto ops = env.ops();
  // The absent trail and title appear as null fields instead of being left out, and the computed
  // position is recorded too.
  EXPECT_EQ(Env::unstamped(ops.back()),
            (json{{"op", "create_pin"}, {"pin_id", first->id},
                  {"fields", {{"lineage_id", nullptr}, {"source_page_id", "p"}, {"object_type", "x"},
                              {"content", "body"}, {"title", nullptr}, {"position", 1}}}}));
  EXPECT_EQ(ops.back().doc_id, first->id);
  // The two refused inserts below, one with an unknown trail and one with an unknown page, must
  // leave this count as it is, since create_pin returns before recording.
  const auto before = ops.size();
  EXPECT_EQ(err(create_pin(*env.db, *env.engine, env.slot, Opt("nope"), "p", "x", "b", std::nullopt)),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(err(create_pin(*env.db, *env.engine, env.slot, std::nullopt, "nope", "x", "b", std::nullopt)),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(env.ops().size(), before);
  env.expect_payloads_canonical();
}

// Calls each update with an existing and a missing id and expects the same operation both times; a
// deletion records its tombstone only if a row was removed.
TEST(PinCommands, UpdatesRecordEvenWithoutRowAndDeleteOnlyWithRow) {
  Env env;
  add_trail(env, "T");
  add_pin(env, "a", "T");
  // The expected operation leaves out pin_id, because each case runs for two ids; the loop adds it
  // before comparing.
  struct Case {
    std::function<Result<void>(const std::string&)> run;
    json expected;
  } cases[] = {
      {[&](const std::string& id) { return update_pin_scope(*env.db, *env.engine, env.slot, id, std::nullopt); },
       {{"op", "update_pin_scope"}, {"fields", {{"lineage_id", nullptr}}}}},
      {[&](const std::string& id) { return update_pin_status(*env.db, *env.engine, env.slot, id, "weird"); },
       {{"op", "update_pin_status"}, {"fields", {{"status", "weird"}}}}},
      {[&](const std::string& id) { return update_pin_content(*env.db, *env.engine, env.slot, id, "new", Opt("T1")); },
       {{"op", "update_pin_content"}, {"fields", {{"content", "new"}, {"title", "T1"}}}}},
      {[&](const std::string& id) { return update_pin_auto_insert(*env.db, *env.engine, env.slot, id, true); },
       {{"op", "update_pin_auto_insert"}, {"fields", {{"auto_insert", true}}}}},
  };
  // Only the id differs between the rounds. The second round finds no row, yet has to nudge and
  // record just like the first.
  for (const std::string id : {"a", "missing"}) {
    for (const auto& c : cases) {
      ASSERT_TRUE(c.run(id));
      EXPECT_TRUE(env.nudged());
      auto op = env.ops().back();
      EXPECT_EQ(op.kind, "pin_op");
      EXPECT_EQ(op.doc_id, id);
      json want = c.expected;
      want["pin_id"] = id;
      EXPECT_EQ(Env::unstamped(op), want);
    }
  }
  EXPECT_EQ(env.opt_text("SELECT lineage_id FROM shared_objects WHERE id = 'a'"), std::nullopt);
  // In SQL, joining with a NULL gives NULL, so this one comparison also shows that none of the
  // three columns is NULL.
  EXPECT_EQ(env.opt_text("SELECT status || content || title FROM shared_objects WHERE id = 'a'"), "weirdnewT1");
  EXPECT_EQ(env.count("SELECT auto_insert FROM shared_objects WHERE id = 'a'"), 1);
  // An absent title clears the stored "T1" and does not mean that the title is kept.
  EXPECT_TRUE(update_pin_content(*env.db, *env.engine, env.slot, "a", "new", std::nullopt));
  EXPECT_EQ(env.opt_text("SELECT title FROM shared_objects WHERE id = 'a'"), std::nullopt);

  // Reading the flag also resets it. Without this call the nudge of the update above would still
  // be seen after the deletion that must not nudge.
  env.nudged();
  const auto n = env.ops().size();
  ASSERT_TRUE(delete_pin(*env.db, *env.engine, env.slot, "missing"));
  EXPECT_EQ(env.ops().size(), n);
  EXPECT_FALSE(env.nudged());
  ASSERT_TRUE(delete_pin(*env.db, *env.engine, env.slot, "a"));
  auto op = env.ops().back();
  EXPECT_EQ(op.kind, "tombstone");
  EXPECT_EQ(op.doc_id, "a");
  EXPECT_EQ(Env::unstamped(op), (json{{"op", "delete_pin"}, {"pin_id", "a"}}));
  EXPECT_TRUE(env.nudged());
  env.expect_payloads_canonical();
}

// Covers the numbering, the recorded list and the rollback. The positions left by the first part
// are what the rollback is later measured against.
TEST(PinCommands, ReorderIsOneTransaction) {
  Env env;
  for (const char* id : {"a", "b", "c"}) add_pin(env, id, std::nullopt);
  // The places are c 1, missing 2, a 3 and c 4. The missing id uses up its number, and the second
  // c overwrites the first, hence 3 and 4 below.
  ASSERT_TRUE(reorder_pins(*env.db, *env.engine, env.slot, {"c", "missing", "a", "c"}));
  EXPECT_EQ(env.count("SELECT position FROM shared_objects WHERE id = 'a'"), 3);
  EXPECT_EQ(env.count("SELECT position FROM shared_objects WHERE id = 'c'"), 4);
  auto op = env.ops().back();
  EXPECT_EQ(op.kind, "pin_op");
  // A reordering concerns several pins, so its operation names no single document.
  EXPECT_EQ(op.doc_id, std::nullopt);
  EXPECT_EQ(Env::unstamped(op), (json{{"op", "reorder_pins"}, {"ids", {"c", "missing", "a", "c"}}}));
  EXPECT_TRUE(env.nudged());
  // An empty list runs no update but is still committed and recorded, with an empty array and not
  // a null.
  ASSERT_TRUE(reorder_pins(*env.db, *env.engine, env.slot, {}));
  EXPECT_EQ(Env::unstamped(env.ops().back()), (json{{"op", "reorder_pins"}, {"ids", json::array()}}));

  // A trigger refuses the second update: the first one is rolled back with it.
  env.exec("CREATE TRIGGER refuse_b BEFORE UPDATE OF position ON shared_objects WHEN NEW.id = 'b' "
           "BEGIN SELECT RAISE(ABORT, 'refused b'); END");
  // Clears the nudge of the reordering above, so that the failed one can be shown to give none.
  env.nudged();
  const auto n = env.ops().size();
  EXPECT_EQ(err(reorder_pins(*env.db, *env.engine, env.slot, {"a", "b", "c"})), "refused b");
  // The refused call had already moved a to 1 when b failed; 3 is its position from the first
  // reordering.
  EXPECT_EQ(env.count("SELECT position FROM shared_objects WHERE id = 'a'"), 3);
  EXPECT_EQ(env.ops().size(), n);
  EXPECT_FALSE(env.nudged());
  // The connection is out of the transaction again.
  ASSERT_TRUE(reorder_pins(*env.db, *env.engine, env.slot, {"a"}));
  // A BEGIN inside an open transaction is an error in SQLite, so this call could not have
  // succeeded if the rollback had been left out.
  EXPECT_EQ(env.count("SELECT position FROM shared_objects WHERE id = 'a'"), 1);
  env.expect_payloads_canonical();
}

// Reduces a result to its ids in the order returned, which lets one comparison check both
// membership and sorting. A failed result gives an empty list.
std::vector<std::string> ids_of(const Result<std::vector<models::SharedObject>>& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& p : *r) out.push_back(p.id);
  return out;
}

// Checks each action against the row as a whole, and that the commands leave neither an operation
// nor a nudge.
TEST(PinCommands, ResolveDivergenceStaysOnThisDevice) {
  Env env;
  add_page(env, "p", std::nullopt);
  add_pin(env, "a", std::nullopt, "p", "old");
  // Has to equal the updated_at that add_pin stores by default, as row() compares against it to
  // see whether the time was changed.
  const std::string stamp = "2024-01-01T00:00:00+00:00";
  env.exec("UPDATE shared_objects SET diverged = 1, title = 'T' WHERE id = 'a'");
  // Packs the row into content|title|diverged|1, where the last digit is 1 while updated_at still
  // has the first stamp. "old|T|0|1" thus means that the flag was cleared and the time left alone.
  auto row = [&] {
    return *env.opt_text("SELECT content || '|' || IFNULL(title, '-') || '|' || diverged || '|' || "
                     "(updated_at = '" + stamp + "') FROM shared_objects WHERE id = 'a'");
  };
  // Refused actions and unknown pins come first and must leave the row at "old|T|1|1". The
  // successful update stands last, because it changes the content and the stamp that the other
  // cases expect.
  struct Case {
    std::string pin, action;
    Opt content;
    std::string error, after;
  } cases[] = {
      {"a", "update", std::nullopt, "new_content required for update", "old|T|1|1"},
      {"a", "Keep", std::nullopt, "unknown action: Keep", "old|T|1|1"},
      {"a", "", Opt("x"), "unknown action: ", "old|T|1|1"},
      {"nope", "keep", std::nullopt, "<ok>", "old|T|1|1"},
      {"nope", "update", Opt("x"), "<ok>", "old|T|1|1"},
      {"a", "keep", Opt("ignored"), "<ok>", "old|T|0|1"},
      {"a", "update", Opt("new"), "<ok>", "new|T|0|0"},
  };
  for (const auto& c : cases) {
    // Sets the flag again before each case on pin a, since a successful "keep" has cleared it. The
    // statement does not touch updated_at, so the stamp check still works.
    if (c.pin == "a") env.exec("UPDATE shared_objects SET diverged = 1 WHERE id = 'a'");
    EXPECT_EQ(err(resolve_pin_divergence(*env.db, c.pin, c.action, c.content)), c.error) << c.action;
    EXPECT_EQ(row(), c.after) << c.pin << " " << c.action;
  }
  EXPECT_TRUE(env.ops().empty());
  EXPECT_FALSE(env.nudged());
  // Done at the end, after everything that needs the lock. The action itself is valid, so the
  // error comes from taking the lock and not from the arguments.
  env.poison();
  EXPECT_EQ(err(resolve_pin_divergence(*env.db, "a", "keep", std::nullopt)), "poisoned lock: another task failed inside");
}

// The trails form the line G > P > C > K, with one pin on each and one global pin. The walk from C
// must find C, P and G, but neither the child K nor the global pin.
TEST(PinLookups, GetPinsWalksTheChainAndStopsOnCycles) {
  Env env;
  add_trail(env, "G");
  add_trail(env, "P", "G");
  add_trail(env, "C", "P");
  add_trail(env, "K", "C");
  add_page(env, "pg", "K");
  add_pin(env, "global", std::nullopt);
  add_pin(env, "g", "G", "pg");
  add_pin(env, "p", "P");
  add_pin(env, "c", "C");
  add_pin(env, "k", "K");
  // Position outranks trail: g gets 2 and comes last although G is the topmost trail. Pins c and p
  // share position 1, so the earlier created_at puts c first.
  env.exec("UPDATE shared_objects SET position = 2 WHERE id = 'g'");
  env.exec("UPDATE shared_objects SET position = 1, created_at = '2023-01-01T00:00:00+00:00' WHERE id = 'c'");
  env.exec("UPDATE shared_objects SET position = 1 WHERE id = 'p'");
  auto chain = get_pins(*env.db, Opt("C"));
  EXPECT_EQ(ids_of(chain), (std::vector<std::string>{"c", "p", "g"}));
  // The last pin belongs to G but was made from a page on K; the joined column reports the trail
  // of the page.
  EXPECT_EQ(chain->back().source_page_lineage_id, "K");
  EXPECT_EQ(ids_of(get_pins(*env.db, std::nullopt)), (std::vector<std::string>{"global"}));
  EXPECT_TRUE(ids_of(get_pins(*env.db, Opt("nope"))).empty());
  // G -> C closes a cycle G > P > C > G: the walk still ends with each trail once.
  env.exec("UPDATE lineages SET parent_id = 'C' WHERE id = 'G'");
  // From P the walk goes to G, then to C, and back to P, which UNION has already seen. The order
  // is the same as before, as it depends on the pins and not on where the walk began.
  EXPECT_EQ(ids_of(get_pins(*env.db, Opt("P"))), (std::vector<std::string>{"c", "p", "g"}));
  auto found = search_pins_for_mention(*env.db, "", 10, Opt("P"));
  ASSERT_TRUE(found) << err(found);
  EXPECT_EQ(found->size(), 4u);  // the cycle's three trails and the global pin
}

TEST(PinLookups, MentionSearch) {
  Env env;
  add_trail(env, "P");
  add_trail(env, "C", "P");
  add_trail(env, "S", "P");  // sibling
  add_trail(env, "K", "C");  // child
  // All update times differ, so each expected order is definite: k, s, g, p, c, pct from newest to
  // oldest. The orphaned o is the newest of all and would head the list if its status were not
  // filtered; the closed p does belong in the results.
  struct PinRow {
    std::string id;
    Opt trail;
    std::string content, status, updated;
  } rows[] = {{"g", std::nullopt, "Global Draft", "open", "2024-01-05T00:00:00+00:00"},
              {"p", "P", "draft_x", "closed", "2024-01-04T00:00:00+00:00"},
              {"c", "C", "drafty", "open", "2024-01-03T00:00:00+00:00"},
              {"s", "S", "draft sibling", "open", "2024-01-06T00:00:00+00:00"},
              {"k", "K", "draft child", "open", "2024-01-07T00:00:00+00:00"},
              {"o", "C", "draft orphan", "orphaned", "2024-01-08T00:00:00+00:00"},
              {"pct", std::nullopt, "100% sure", "open", "2024-01-01T00:00:00+00:00"}};
  for (const auto& r : rows) add_pin(env, r.id, r.trail, std::nullopt, r.content, r.status, r.updated);
  // Returns the found ids in order and reports a failed search as a test failure, so that it
  // cannot pass for an empty result.
  auto ids = [&](std::string_view q, std::int64_t limit, const Opt& trail) {
    std::vector<std::string> out;
    auto r = search_pins_for_mention(*env.db, q, limit, trail);
    EXPECT_TRUE(r) << err(r);
    if (r)
      for (const auto& p : *r) out.push_back(p.id);
    return out;
  };
  using V = std::vector<std::string>;
  // Without a trail, pins of every scope are found, including the sibling s and the child k. The
  // query "t_x" finds only "draft_x", and the blank query with limit 2 gives the two newest pins.
  // Limits 0 and -3 return all matches here, as there are fewer than 50.
  struct Case {
    std::string query;
    std::int64_t limit;
    Opt trail;
    V expected;
  } cases[] = {
      {"draft", 10, "C", {"g", "p", "c"}},          // chain + global; no child, sibling or orphan
      {"DRAFT", 10, "C", {"g", "p", "c"}},          // ASCII case folds
      {" \u3000draft\t", 10, "C", {"g", "p", "c"}},  // trimmed
      {"draft_", 10, "C", {"p", "c"}},  // "_" is one character: "Global Draft" has none after it
      {"t_x", 10, "C", {"p"}},
      {"0%s", 10, std::nullopt, {"pct"}},           // "%" is a wildcard
      {"draft", 10, std::nullopt, {"k", "s", "g", "p", "c"}},
      {"   ", 2, std::nullopt, {"k", "s"}},
      {"draft", 0, "C", {"g", "p", "c"}},
      {"draft", -3, std::nullopt, {"k", "s", "g", "p", "c"}},
      {"nothing", 10, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query, c.limit, c.trail), c.expected) << '"' << c.query << '"';
  // Past 50, a limit below 1 stands for 50.
  for (int i = 0; i < 60; ++i) add_pin(env, "n" + std::to_string(i), std::nullopt, std::nullopt, "filler");
  // All 60 pins match, so the size of the result is the limit itself. Asking for 55 gives 55: the
  // 50 is a default and not an upper bound.
  EXPECT_EQ(ids("filler", 0, std::nullopt).size(), 50u);
  EXPECT_EQ(ids("filler", 55, std::nullopt).size(), 55u);
}

// Covers the three remaining lookups on one set of rows: the trail T with its child U, a page on T
// and a page without a trail.
TEST(PinLookups, ReferenceBacklinksAndCarryForward) {
  Env env;
  add_trail(env, "T");
  env.exec("UPDATE lineages SET mode = 'continuous' WHERE id = 'T'");
  add_trail(env, "U", "T");
  add_page(env, "p1", "T", 1);
  add_page(env, "p2", std::nullopt, 2);
  // Makes p2 the more recently updated page. Its reference is inserted after that of p1, but it
  // must come first in the answer.
  env.exec("UPDATE pages SET updated_at = '2025-01-01T00:00:00+00:00' WHERE id = 'p2'");
  add_pin(env, "a", "T");
  add_pin(env, "gone", "T");
  env.exec("INSERT INTO pin_refs (source_page_id, target_pin_id, created_at) VALUES "
           "('p1', 'a', 'x'), ('p2', 'a', 'x')");
  auto back = get_backlinks_for_pin(*env.db, "a");
  ASSERT_TRUE(back) << err(back);
  EXPECT_EQ(models::answer_text(*back),
            R"([{"page_id":"p2","date":"2024-01-01","page_number":2,"what_matters_now":null,"lineage_id":null,)"
            R"("lineage_mode":null},{"page_id":"p1","date":"2024-01-01","page_number":1,"what_matters_now":null,)"
            R"("lineage_id":"T","lineage_mode":"continuous"}])");
  // A pin without references gives an empty list, and so does an id that does not exist.
  EXPECT_TRUE(get_backlinks_for_pin(*env.db, "nope")->empty());

  add_pin(env, "o", "U", std::nullopt, "c", "orphaned");
  add_pin(env, "g", std::nullopt);
  // A missing pin is a success with no value, written as null, and not an error.
  EXPECT_EQ(models::answer_text(get_pin_for_reference(*env.db, "nope").value()), "null");
  // Pin o is orphaned, which the search would leave out, but looking it up by id still returns it
  // with the name of its trail.
  auto ref = get_pin_for_reference(*env.db, "o");
  ASSERT_TRUE(ref && *ref);
  EXPECT_EQ(models::answer_text(**ref), R"({"id":"o","title":null,"content":"c","updated_at":)"
                                        R"("2024-01-01T00:00:00+00:00","scope_label":"name U","lineage_id":"U"})");
  EXPECT_EQ(get_pin_for_reference(*env.db, "g").value()->scope_label, "global");

  add_pin(env, "t_auto", "T", "p1");
  add_pin(env, "t_closed", "T", std::nullopt, "c", "closed");
  add_pin(env, "t_orph", "T", std::nullopt, "c", "orphaned");
  add_pin(env, "u_auto", "U");
  add_pin(env, "g_auto", std::nullopt);
  // Of these five pins only t_auto and t_closed are carried for T: t_orph fails on status, u_auto
  // lies on the child trail and g_auto is global.
  env.exec("UPDATE shared_objects SET auto_insert = 1 WHERE id IN ('t_auto', 't_closed', 't_orph', 'u_auto', 'g_auto')");
  // The list is sorted by type first, and 'board' comes before the type of t_auto, so t_closed
  // leads.
  env.exec("UPDATE shared_objects SET object_type = 'board' WHERE id = 't_closed'");
  auto carried = get_carry_forward_pins(*env.db, "T");
  EXPECT_EQ(ids_of(carried), (std::vector<std::string>{"t_closed", "t_auto"}));
  EXPECT_EQ(carried->back().source_page_lineage_id, "T");
  // The helpers and plain SQL set up the rows without recording anything, so an operation found
  // here could only come from a lookup.
  EXPECT_TRUE(env.ops().empty());
}

}  // namespace
}  // namespace velbrin::trails
