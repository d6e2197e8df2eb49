/*
 * Exercises the trail commands against a database set up per test or per table row through Env.
 * Helpers insert trails, pages and pins directly, so that `env.ops()` and `env.nudged()` reflect
 * only the commands under test. Most tests check three things together: the answer or error text,
 * the rows left behind, and the operations recorded. Refusals are listed in tables whose rows also
 * pin down which check comes first when several would apply.
 */
#include "trails/lineage_commands.h"

#include <gtest/gtest.h>

#include "models/answers.h"
#include "trails/test_support.h"

namespace velbrin::trails {
namespace {

using trails::testing::add_page;
using trails::testing::add_pin;
using trails::testing::add_trail;
using trails::testing::Env;
using nlohmann::json;

// Takes any Result type and gives one string to compare. A call that unexpectedly succeeds shows
// up as "<ok>" in the failure output instead of reading an error that is not there.
std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().message; }

TEST(TrailCommands, CreateRenameRecordAndKeyOrder) {
  Env env;
  auto a = create_lineage(*env.db, *env.engine, env.slot, "  ", std::nullopt, std::nullopt);
  ASSERT_TRUE(a) << err(a);
  // Creation keeps a blank name as given; only renaming trims and refuses it.
  EXPECT_EQ(a->name, "  ");
  EXPECT_EQ(a->mode, "discrete");
  EXPECT_TRUE(env.nudged());
  // Compared as text because key order is part of the answer: id first, mode and parent_id last.
  // Parsing it into nlohmann::json would sort the keys and hide a change.
  auto json_text = models::answer_text(*a);
  EXPECT_EQ(json_text.substr(0, 7), R"({"id":")");
  EXPECT_NE(json_text.find(R"(","mode":"discrete","parent_id":null})"), std::string::npos) << json_text;

  auto b = create_lineage(*env.db, *env.engine, env.slot, "B", std::string("anything"), a->id);
  ASSERT_TRUE(b) << err(b);
  EXPECT_EQ(b->mode, "anything");
  EXPECT_EQ(b->parent_id, a->id);
  // Creation passes on the engine's own message for a duplicate name or an unknown parent, while
  // renaming translates the duplicate into "lineage_name_taken".
  EXPECT_EQ(err(create_lineage(*env.db, *env.engine, env.slot, "B", std::nullopt, std::nullopt)),
            "UNIQUE constraint failed: lineages.name");
  EXPECT_EQ(err(create_lineage(*env.db, *env.engine, env.slot, "C", std::nullopt, std::string("nope"))),
            "FOREIGN KEY constraint failed");

  // The first name holds an ideographic space, which has to count as white space for the trimmed
  // name to be empty. In the last row trail a tries to take the name that b already holds.
  struct Case {
    std::string id, name, error;
  } cases[] = {{"nope", "\u3000 ", "lineage_name_empty"},  // the name is tested before the lookup
               {"nope", "x", "lineage_not_found"},
               {a->id, "B", "lineage_name_taken"}};
  for (const auto& c : cases) EXPECT_EQ(err(rename_lineage(*env.db, *env.engine, env.slot, c.id, c.name)), c.error);
  // A tab, plain spaces and a no-break space all have to be trimmed from the ends.
  auto renamed = rename_lineage(*env.db, *env.engine, env.slot, a->id, "\t Alpha \u00a0");
  ASSERT_TRUE(renamed) << err(renamed);
  EXPECT_EQ(renamed->name, "Alpha");
  // Giving a trail its current name again is no conflict and still records an operation.
  EXPECT_TRUE(rename_lineage(*env.db, *env.engine, env.slot, a->id, "Alpha"));

  auto ops = env.ops();
  // Two creations and two renames. The two failed creations and three refused renames must leave
  // nothing in the log.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].kind, "lineage_op");
  EXPECT_EQ(ops[0].doc_id, a->id);
  EXPECT_EQ(Env::unstamped(ops[0]),
            (json{{"op", "create_lineage"}, {"lineage_id", a->id},
                  {"fields", {{"name", "  "}, {"mode", "discrete"}, {"parent_id", nullptr}}}}));
  EXPECT_EQ(Env::unstamped(ops[1])["fields"]["parent_id"], a->id);
  EXPECT_EQ(Env::unstamped(ops[2]),
            (json{{"op", "rename_lineage"}, {"lineage_id", a->id}, {"fields", {{"name", "Alpha"}}}}));
  env.expect_payloads_canonical();
}

// Trails are listed by their latest page update, while the pages of one trail are listed by
// creation time.
TEST(TrailCommands, ListOrderAndPath) {
  Env env;
  add_trail(env, "A", std::nullopt, "discrete", "2024-03-01T00:00:00+00:00");  // no pages, newest
  add_trail(env, "B", std::nullopt, "discrete", "2024-02-01T00:00:00+00:00");
  add_trail(env, "C", std::nullopt, "discrete", "2024-01-01T00:00:00+00:00");
  add_page(env, "b1", "B", 1, "2024-02-02T00:00:00+00:00");
  add_page(env, "c1", "C", 2, "2024-01-02T00:00:00+00:00");
  add_page(env, "c2", "C", 3, "2024-01-01T12:00:00+00:00");
  auto ids = [&] {
    std::vector<std::string> out;
    auto all = get_lineages(*env.db);
    for (const auto& l : *all) out.push_back(l.id);
    return out;
  };
  // A was created last but has no pages, so it comes after both trails that have some.
  EXPECT_EQ(ids(), (std::vector<std::string>{"B", "C", "A"}));
  // Touching a single page of C is enough to lift the whole trail above B.
  env.exec("UPDATE pages SET updated_at = '2025-01-01T00:00:00+00:00' WHERE id = 'c1'");
  EXPECT_EQ(ids(), (std::vector<std::string>{"C", "B", "A"}));

  auto path = get_lineage_path(*env.db, "C").value();
  ASSERT_EQ(path.size(), 2u);
  // c2 has the higher page number but the earlier creation time, so its place at the front shows
  // that page_number plays no part in this list.
  EXPECT_EQ(path[0].id, "c2");
  EXPECT_EQ(path[1].id, "c1");
  EXPECT_TRUE(path[0].preview_lines.empty());
  EXPECT_TRUE(get_lineage_path(*env.db, "nope").value().empty());
  // The reading commands must neither record an operation nor wake the sync worker.
  EXPECT_TRUE(env.ops().empty());
  EXPECT_FALSE(env.nudged());
}

// Parent P > trail T > child K; T has pages and pins; optional target X.
TEST(TrailCommands, DeleteWithAndWithoutTarget) {
  // An empty expectation means NULL in the column. In the second row T sits under P and there is
  // no target: the page leaves every trail, while the pin and the child K both move up to P. In
  // the last row the target takes page and pin, but K still goes to P.
  struct Case {
    bool top_level;
    std::optional<std::string> target;
    std::optional<std::string> pages_to, pins_to, child_to;
  } cases[] = {{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
               {false, std::nullopt, std::nullopt, "P", "P"},
               {true, "X", "X", "X", std::nullopt},
               {false, "X", "X", "X", "P"}};
  for (const auto& c : cases) {
    // A fresh environment per row, since every case deletes the same T and expects exactly one
    // operation.
    Env env;
    add_trail(env, "P");
    add_trail(env, "X");
    add_trail(env, "T", c.top_level ? std::nullopt : std::optional<std::string>("P"));
    add_trail(env, "K", "T");
    add_page(env, "p1", "T");
    add_pin(env, "pin1", "T", "p1");
    auto r = delete_lineage(*env.db, *env.engine, env.slot, "T", c.target);
    ASSERT_TRUE(r) << err(r);
    EXPECT_EQ(env.opt_text("SELECT lineage_id FROM pages WHERE id = 'p1'"), c.pages_to);
    EXPECT_EQ(env.opt_text("SELECT lineage_id FROM shared_objects WHERE id = 'pin1'"), c.pins_to);
    EXPECT_EQ(env.opt_text("SELECT parent_id FROM lineages WHERE id = 'K'"), c.child_to);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM lineages WHERE id = 'T'"), 0);
    // Being moved counts as a change to the page, so its old timestamp must be gone. Page and pin
    // must then agree, because the command takes the time once.
    EXPECT_NE(env.opt_text("SELECT updated_at FROM pages WHERE id = 'p1'"), "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(env.opt_text("SELECT updated_at FROM pages WHERE id = 'p1'"),
              env.opt_text("SELECT updated_at FROM shared_objects WHERE id = 'pin1'"));
    auto ops = env.ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, "tombstone");
    EXPECT_EQ(ops[0].doc_id, "T");
    EXPECT_EQ(Env::unstamped(ops[0]), (json{{"op", "delete_lineage"}, {"lineage_id", "T"},
                                            {"target_lineage_id", c.target ? json(*c.target) : json(nullptr)}}));
    EXPECT_TRUE(env.nudged());
    env.expect_payloads_canonical();
  }
  Env env;
  // Deleting an unknown trail succeeds but changes nothing, so there is nothing to record or to
  // sync.
  ASSERT_TRUE(delete_lineage(*env.db, *env.engine, env.slot, "nope", std::nullopt));
  EXPECT_TRUE(env.ops().empty());
  EXPECT_FALSE(env.nudged());
  add_trail(env, "T");
  // The page makes the first UPDATE write the missing target into a row, which is what sets off
  // the foreign key error.
  add_page(env, "p1", "T");
  EXPECT_EQ(err(delete_lineage(*env.db, *env.engine, env.slot, "T", std::string("missing"))),
            "FOREIGN KEY constraint failed");
  EXPECT_TRUE(env.ops().empty());
}

TEST(TrailHierarchy, SetParentRules) {
  Env env;
  add_trail(env, "A");
  add_trail(env, "B", "A");
  add_trail(env, "C", "B");
  add_trail(env, "D", "C");
  // Built on the chain A > B > C > D. The first row shows that the trail's existence is checked
  // before the comparison with the parent. The last two climb from the new parent: C, B, A finds
  // A, and D, C, B finds B.
  struct Case {
    std::string id;
    std::optional<std::string> parent;
    std::string error;
  } cases[] = {{"nope", "nope", "lineage_not_found"},
               {"A", "A", "cannot_self_parent"},
               {"A", "nope", "parent_not_found"},
               {"A", "C", "cannot_move_under_descendant"},
               {"B", "D", "cannot_move_under_descendant"}};
  for (const auto& c : cases)
    EXPECT_EQ(err(set_lineage_parent(*env.db, *env.engine, env.slot, c.id, c.parent)), c.error) << c.id;
  // None of the five refusals may have recorded an operation.
  EXPECT_TRUE(env.ops().empty());
  auto moved = set_lineage_parent(*env.db, *env.engine, env.slot, "C", std::string("A"));
  ASSERT_TRUE(moved) << err(moved);
  EXPECT_EQ(moved->parent_id, "A");
  // Only the moved row changes: D keeps C as its parent and so travels along with it.
  EXPECT_EQ(env.opt_text("SELECT parent_id FROM lineages WHERE id = 'D'"), "C");
  auto top = set_lineage_parent(*env.db, *env.engine, env.slot, "C", std::nullopt);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent_id, std::nullopt);
  auto ops = env.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(Env::unstamped(ops[1]),
            (json{{"op", "set_lineage_parent"}, {"lineage_id", "C"}, {"fields", {{"parent_id", nullptr}}}}));
  EXPECT_TRUE(env.nudged());
}

// A chain t0 <- t1 <- ... <- tN (t0 top-level). The walk from tN reads N+1 parents.
TEST(TrailHierarchy, AncestorWalkBoundAndCycles) {
  Env env;
  // Builds from the top down, because a parent has to exist before a child can refer to it.
  auto make_chain = [&](const std::string& prefix, int n) {
    add_trail(env, prefix + "0");
    for (int i = 1; i <= n; ++i) add_trail(env, prefix + std::to_string(i), prefix + std::to_string(i - 1));
  };
  // The two chains sit on either side of the limit: a walk from a999 takes 1000 reads and passes,
  // one from b1000 would take 1001 and fails.
  make_chain("a", 999);   // a999 has 999 ancestors
  make_chain("b", 1000);  // b1000 has 1000 ancestors
  add_trail(env, "M");
  auto r999 = set_lineage_parent(*env.db, *env.engine, env.slot, "M", std::string("a999"));
  EXPECT_TRUE(r999) << err(r999);
  EXPECT_EQ(err(set_lineage_parent(*env.db, *env.engine, env.slot, "M", std::string("b1000"))),
            "ancestor_chain_too_deep");
  // The guard met within the first 1000 ancestors still wins over the depth.
  EXPECT_EQ(err(set_lineage_parent(*env.db, *env.engine, env.slot, "b5", std::string("b1000"))),
            "cannot_move_under_descendant");

  // A cycle that merged operations left: X -> Y -> Z -> X.
  add_trail(env, "X");
  add_trail(env, "Y", "X");
  add_trail(env, "Z", "Y");
  // Written straight into the table, since set_lineage_parent would refuse to close the loop. X
  // starts without a parent because Z does not exist yet at that point.
  env.exec("UPDATE lineages SET parent_id = 'Z' WHERE id = 'X'");
  add_trail(env, "N");
  // N is not part of the loop, so the walk goes X, Z, Y and back to X, where the repeated visit
  // ends it.
  EXPECT_EQ(err(set_lineage_parent(*env.db, *env.engine, env.slot, "N", std::string("X"))), "ancestor_chain_too_deep");
  // Here the guard is inside the loop: the walk goes X, Z, Y and finds it before any trail
  // repeats, so the more exact error wins.
  EXPECT_EQ(err(set_lineage_parent(*env.db, *env.engine, env.slot, "Y", std::string("X"))),
            "cannot_move_under_descendant");
  // Folding uses the same walk, from the target Z in search of the source N, and must stop at the
  // loop as well.
  EXPECT_EQ(err(fold_lineage(*env.db, *env.engine, env.slot, "N", "Z")), "ancestor_chain_too_deep");
  EXPECT_EQ(env.opt_text("SELECT parent_id FROM lineages WHERE id = 'N'"), std::nullopt);
}

TEST(TrailHierarchy, FoldModeMatrixAndErrors) {
  // An empty error means that the fold goes through. The two "odd" rows show that only discrete
  // and continuous sources are refused, and only by a continuous target.
  struct Case {
    std::string source_mode, target_mode, error;
  } cases[] = {{"discrete", "discrete", ""},
               {"continuous", "discrete", ""},
               {"discrete", "continuous", "cannot_fold_discrete_into_continuous"},
               {"continuous", "continuous", "cannot_fold_continuous_into_continuous"},
               {"odd", "continuous", ""},
               {"discrete", "odd", ""}};
  for (const auto& c : cases) {
    Env env;
    add_trail(env, "P");
    add_trail(env, "S", "P", c.source_mode);
    add_trail(env, "T", std::nullopt, c.target_mode);
    add_trail(env, "K", "S");
    for (int i = 1; i <= 3; ++i) add_page(env, "p" + std::to_string(i), "S", i);
    add_pin(env, "q1", "S");
    add_pin(env, "q2", "S");
    auto r = fold_lineage(*env.db, *env.engine, env.slot, "S", "T");
    if (!c.error.empty()) {
      EXPECT_EQ(err(r), c.error);
      // The mode check comes before the first UPDATE, so a refused fold leaves all three pages
      // with S.
      EXPECT_EQ(env.count("SELECT COUNT(*) FROM pages WHERE lineage_id = 'S'"), 3);
      EXPECT_TRUE(env.ops().empty());
      continue;
    }
    ASSERT_TRUE(r) << err(r);
    EXPECT_EQ(models::answer_text(*r), R"({"pages_moved":3,"pins_moved":2})");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM pages WHERE lineage_id = 'T'"), 3);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM shared_objects WHERE lineage_id = 'T'"), 2);
    // K goes to S's own parent P and not to the target T.
    EXPECT_EQ(env.opt_text("SELECT parent_id FROM lineages WHERE id = 'K'"), "P");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM lineages WHERE id = 'S'"), 0);
    auto ops = env.ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, "tombstone");
    EXPECT_EQ(ops[0].doc_id, "S");
    EXPECT_EQ(Env::unstamped(ops[0]), (json{{"op", "fold_lineage"}, {"source_id", "S"}, {"target_id", "T"},
                                            {"pages_moved", 3}, {"pins_moved", 2}}));
    env.expect_payloads_canonical();
  }
  Env env;
  add_trail(env, "P");
  add_trail(env, "C", "P");
  // Ordered like the checks in the command: equal ids first, even for an unknown trail, then the
  // source, then the target, and last the walk from C up to P.
  struct Err {
    std::string source, target, error;
  } errs[] = {{"nope", "nope", "cannot_fold_into_self"},
              {"nope", "P", "lineage_not_found"},
              {"P", "nope", "target_not_found"},
              {"P", "C", "cannot_fold_into_descendant"}};
  for (const auto& e : errs) EXPECT_EQ(err(fold_lineage(*env.db, *env.engine, env.slot, e.source, e.target)), e.error);
  // Folding a trail into its own parent is allowed, and having no pages or pins to move is not an
  // error; the trail is still removed and the operation recorded.
  auto empty = fold_lineage(*env.db, *env.engine, env.slot, "C", "P");
  ASSERT_TRUE(empty) << err(empty);
  EXPECT_EQ(empty->pages_moved, 0);
  EXPECT_EQ(env.ops().size(), 1u);
}

// Covers the order of pages and of their lines, and which rows the two counts include.
TEST(TrailPages, ListsAndCounts) {
  Env env;
  add_trail(env, "A");
  add_trail(env, "B");
  // Inserted so that creation order would give a2, a1, a0. The expected order is a0 first for its
  // earlier date, despite page number 9, then a1 before a2 by number on the shared date.
  add_page(env, "a2", "A", 2, "2024-01-01T00:00:00+00:00", "2024-01-05");
  add_page(env, "a1", "A", 1, "2024-01-02T00:00:00+00:00", "2024-01-05");
  add_page(env, "a0", "A", 9, "2024-01-03T00:00:00+00:00", "2024-01-04");
  add_page(env, "free", std::nullopt, 3);
  // The second line is inserted first, so reading "one" at index 0 shows that lines follow
  // position and not insertion.
  env.exec("INSERT INTO lines (id, page_id, position, text, created_at) "
           "VALUES ('l2', 'a1', 2, 'two', 'x'), ('l1', 'a1', 1, 'one', 'x')");
  auto pages = get_trail_pages(*env.db, "A").value();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].page.id, "a0");
  EXPECT_EQ(pages[1].page.id, "a1");
  EXPECT_EQ(pages[2].page.id, "a2");
  ASSERT_EQ(pages[1].lines.size(), 2u);
  EXPECT_EQ(pages[1].lines[0].text, "one");
  EXPECT_TRUE(pages[2].lines.empty());
  EXPECT_TRUE(get_trail_pages(*env.db, "nope").value().empty());

  // With no pins at all there is no group either, not even one for the global pins, so the answer
  // is an empty array.
  EXPECT_EQ(models::answer_text(get_trail_pin_counts(*env.db).value()), "[]");
  // Global pins that are closed or orphaned count like the others, which gives [null,3].
  add_pin(env, "g1", std::nullopt);
  add_pin(env, "g2", std::nullopt, std::nullopt, "c", "closed");
  add_pin(env, "g3", std::nullopt, std::nullopt, "c", "orphaned");
  add_pin(env, "x1", "A");
  add_pin(env, "x2", "B", std::nullopt, "c", "orphaned");
  // The count queries set no order, so the entries are compared as a set of their JSON text.
  auto as_set = [](const std::vector<TrailCount>& v) {
    std::set<std::string> s;
    for (const auto& c : v) s.insert(c.to_json().dump());
    return s;
  };
  EXPECT_EQ(as_set(get_trail_pin_counts(*env.db).value()),
            (std::set<std::string>{R"([null,3])", R"(["A",1])", R"(["B",1])"}));
  // B has no pages and so no entry, and the page outside every trail is not counted under null as
  // a global pin would be.
  EXPECT_EQ(as_set(get_trail_page_counts(*env.db).value()), (std::set<std::string>{R"(["A",3])"}));
}

}  // namespace
}  // namespace velbrin::trails
