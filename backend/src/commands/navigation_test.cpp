// Navigation, parent chains (cyclic fixtures must terminate), trail moves and blocks.
#include "commands/navigation.h"

#include <gtest/gtest.h>

#include "commands/blocks.h"
#include "commands/test_support.h"

namespace velbrin::commands {
namespace {

using testing::ids_of;
using testing::TestDb;

TEST(Adjacent, StepsOverBlankPagesAcrossDates) {
  TestDb t;
  t.add_page("d1p1", "2026-01-01", 1);
  t.add_page("d1p2", "2026-01-01", 2);
  t.add_page("d1p3", "2026-01-01", 3);
  t.add_page("d2p1", "2026-01-02", 1);
  // This date has numbers 1 and 3 but no 2, which sets up the gap cases below.
  t.add_page("d2p3", "2026-01-02", 3);
  t.add_page("d3p1", "2026-01-03", 1);
  t.exec("UPDATE pages SET what_matters_now = 'a' WHERE id IN ('d1p1', 'd1p3', 'd2p1', 'd2p3')");
  // Text in what_shifted alone leaves d1p2 blank, so the walk between d1p1 and d1p3 has to step
  // over it in both directions.
  t.exec("UPDATE pages SET what_shifted = 'only shifted' WHERE id = 'd1p2'");
  t.exec("UPDATE pages SET lineage_id = NULL, content_json = '{\"content\":[]}' WHERE id = 'd3p1'");
  // From d2p1, "next" finds no number 2, moves on to the blank d3p1 and then runs out, so d2p3 is
  // not found. "Next" with a capital is not "next" and walks back: there is no number 0, so it
  // lands on d1p3, the highest number of the earlier date.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"d1p1", "next", "d1p3"},     {"d1p3", "previous", "d1p1"}, {"d1p3", "next", "d2p1"},
      {"d2p1", "next", std::nullopt}, {"d2p3", "previous", "d1p3"},   {"d2p1", "Next", "d1p3"},     {"d2p3", "next", std::nullopt},
      {"d1p1", "back", std::nullopt}};
  for (const auto& [from, dir, want] : cases) {
    auto r = get_adjacent_page(*t.db, from, dir);
    ASSERT_TRUE(r) << from << dir;
    EXPECT_EQ(*r ? std::optional<std::string>((*r)->page.id) : std::nullopt, want) << from << " " << dir;
  }
  EXPECT_EQ(get_adjacent_page(*t.db, "nope", "next").error().message, "Query returned no rows");
}

TEST(Adjacent, GivesUpAfterOneHundredBlankCandidates) {
  TestDb t;
  t.add_page("start", "2026-01-01", 1);
  // Makes exactly 100 blank pages, numbers 2 to 101, which puts "far" one candidate beyond the
  // limit.
  for (int i = 2; i <= 101; ++i) t.add_page("b" + std::to_string(i), "2026-01-01", i);
  t.add_page("far", "2026-01-01", 102);
  t.exec("UPDATE pages SET what_matters_now = 'x' WHERE id = 'far'");
  EXPECT_FALSE(*get_adjacent_page(*t.db, "start", "next"));
  t.exec("UPDATE pages SET what_matters_now = 'x' WHERE id = 'b101'");  // the 100th candidate
  EXPECT_EQ((*get_adjacent_page(*t.db, "start", "next"))->page.id, "b101");
}

TEST(Lineage, ChainsAndCyclesTerminate) {
  TestDb t;
  t.add_page("a", "2026-01-03", 1);
  t.add_page("b", "2026-01-01", 1);
  t.add_page("c", "2026-01-02", 1);
  ASSERT_TRUE(set_focus_parent(*t.db, *t.engine, t.slot, "a", "b"));
  ASSERT_TRUE(set_focus_parent(*t.db, *t.engine, t.slot, "b", "c"));
  // The chain from a is b, then c, but the answer is sorted by date: b on the 1st, c on the 2nd, a
  // on the 3rd.
  EXPECT_EQ(ids_of(*get_focus_lineage(*t.db, "a")), (std::vector<std::string>{"b", "c", "a"}));
  // Close the loop c -> a, and a self-loop on another page: both are stored and walks still end.
  ASSERT_TRUE(set_focus_parent(*t.db, *t.engine, t.slot, "c", "a"));
  t.add_page("self", "2026-01-04", 1);
  ASSERT_TRUE(set_focus_parent(*t.db, *t.engine, t.slot, "self", "self"));
  EXPECT_EQ(t.text("SELECT parent_id FROM pages WHERE id = 'c'"), "a");
  // With the loop closed, the walk from a stops when c points back to it, so the list is the same
  // as before.
  EXPECT_EQ(ids_of(*get_focus_lineage(*t.db, "a")), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids_of(*get_focus_lineage(*t.db, "self")), (std::vector<std::string>{"self"}));
  EXPECT_TRUE(get_focus_lineage(*t.db, "nope")->empty());
  // One operation for each accepted link: a to b, b to c, c to a, and self to self.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE payload_blob LIKE '%set_focus_parent%'"), 4);
  // Shared blocks follow the chain nearest first, each ancestor once, never the page itself.
  auto shared = [&](const std::string& page, const std::string& name) {
    auto b = create_block(*t.db, page, "list", name);
    ASSERT_TRUE(b);
    ASSERT_TRUE(add_block_item(*t.db, b->block.id, "item of " + name));
    ASSERT_TRUE(promote_block_to_shared(*t.db, b->block.id));
  };
  shared("a", "A"), shared("b", "B"), shared("c", "C");
  ASSERT_TRUE(create_block(*t.db, "b", "list", std::nullopt));  // unshared: not inherited
  auto inherited = get_inherited_shared_blocks(*t.db, "a");
  ASSERT_TRUE(inherited) << inherited.error().message;
  std::vector<std::string> names;
  for (const auto& b : *inherited) names.push_back(b.block.name.value_or("-") + ":" + std::to_string(b.items.size()));
  // Each entry is a block name and its item count. A is missing although the loop leads back to a,
  // and the unshared block of b would have shown up as "-:0".
  EXPECT_EQ(names, (std::vector<std::string>{"B:1", "C:1"}));
  EXPECT_TRUE(get_inherited_shared_blocks(*t.db, "self")->empty());
}

TEST(Trail, MovesPageAndPinsTogetherOrNotAtAll) {
  TestDb t;
  t.exec("INSERT INTO lineages (id, name, mode, created_at) VALUES ('disc', 'D', 'discrete', 'x'), "
         "('cont', 'C', 'continuous', 'x')");
  t.add_page("p", "d", 1);
  t.add_page("q", "d", 2);
  // The pin belongs to p through source_page_id, which is the column the trail move uses to find
  // it.
  t.exec("INSERT INTO shared_objects (id, source_page_id, object_type, content, created_at, updated_at) VALUES "
         "('pin', 'p', 'block', 'c', 'x', 'x')");
  ASSERT_TRUE(set_focus_lineage(*t.db, *t.engine, t.slot, "p", std::string("disc")));
  EXPECT_EQ(t.text("SELECT lineage_id FROM shared_objects WHERE id = 'pin'"), "disc");
  // Allowed because the continuous trail is still empty. From here on q holds it, so p is refused
  // entry and q may not leave.
  ASSERT_TRUE(set_focus_lineage(*t.db, *t.engine, t.slot, "q", std::string("cont")));
  EXPECT_EQ(set_focus_lineage(*t.db, *t.engine, t.slot, "p", std::string("cont")).error().message,
            "continuous_trail_has_canonical_page");
  EXPECT_EQ(set_focus_lineage(*t.db, *t.engine, t.slot, "q", std::nullopt).error().message,
            "cannot_repoint_continuous_canonical");
  const auto ops = t.count("SELECT COUNT(*) FROM op_log");
  // Fails the second update of the move, after the page row has already been changed, so the
  // checks below pass only if the savepoint undoes the first one.
  t.exec("CREATE TRIGGER inject_fault BEFORE UPDATE ON shared_objects BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  EXPECT_EQ(set_focus_lineage(*t.db, *t.engine, t.slot, "p", std::nullopt).error().message, "injected fault");
  EXPECT_EQ(t.text("SELECT lineage_id FROM pages WHERE id = 'p'"), "disc");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), ops);
  t.exec("DROP TRIGGER inject_fault");
  // The same call goes through once the trigger is gone, which shows that the failed attempt left
  // nothing behind that blocks it.
  ASSERT_TRUE(set_focus_lineage(*t.db, *t.engine, t.slot, "p", std::nullopt));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pages WHERE id = 'p' AND lineage_id IS NULL"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log WHERE payload_blob LIKE '%\"lineage_id\":null%'"), 1);
}

TEST(Blocks, PositionsItemsAndOpenFocuses) {
  TestDb t;
  t.add_page("p", "d", 1);
  auto first = create_block(*t.db, "p", "list", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->block.position, 1);
  EXPECT_FALSE(first->block.name);
  // Tells highest position plus one apart from a plain count: with one block at position 5 the
  // next gets 6, not 2.
  t.exec("UPDATE blocks SET position = 5");
  EXPECT_EQ(create_block(*t.db, "p", "list", std::string("n"))->block.position, 6);
  auto item = add_block_item(*t.db, first->block.id, "x");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, "open");
  EXPECT_EQ(item->position, 1);
  ASSERT_TRUE(update_block_item_state(*t.db, item->id, "done"));
  ASSERT_TRUE(update_block_item_text(*t.db, item->id, "y"));
  auto all = get_blocks_for_page(*t.db, "p");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Index 0 is the first block, now at position 5, ahead of the second at 6. Its one item shows
  // both the new text and the new state.
  EXPECT_EQ((*all)[0].items.at(0).text, "y");
  EXPECT_EQ((*all)[0].items.at(0).state, "done");
  EXPECT_TRUE((*all)[1].items.empty());
  EXPECT_EQ(create_block(*t.db, "nope", "list", std::nullopt).error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(add_block_item(*t.db, "nope", "x").error().message, "FOREIGN KEY constraint failed");
  // The block functions are not given an op log engine, so none of the calls above leaves an
  // operation.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM op_log"), 0);
  t.add_page("closed", "d", 2);
  t.exec("UPDATE pages SET is_open = 0 WHERE id = 'closed'");
  EXPECT_EQ(ids_of(*get_open_focuses(*t.db)), (std::vector<std::string>{"p"}));
}

}  // namespace
}  // namespace velbrin::commands
