// The searchable text of documents, the query builder (operators stay inert) and the index rows.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "db/open.h"
#include "json/parse.h"
#include "search/fts_query.h"
#include "search/index.h"
#include "search/plain_text.h"

namespace velbrin::search {
namespace {

TEST(PlainText, ExtractionRules) {
  struct Case {
    const char* doc;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hello"}]},{"type":"paragraph","content":[{"type":"text","text":"World"}]}]})",
       "Hello\nWorld"},
      {R"({"type":"block","attrs":{"blockTitle":"  Plan "},"content":[{"type":"text","text":"Do it"}]})", "Plan\nDo it"},
      {R"({"type":"localImage","attrs":{"alt":"a cat","filename":"cat.png"}})", "cat.png\na cat"},
      {R"({"type":"x","attrs":{"blockTitle":"   ","alt":7},"content":[{"text":"  padded  "},{"text":""},{"text":"end"}]})",
       "  padded  \n\nend"},
      {R"({"type":"x","attrs":{"blockTitle":12}})", std::nullopt},
      {R"({"type":"doc","content":[]})", std::nullopt},
      {R"([{"text":"a"},[{"text":"b"}],5,"loose"])", "a\nb"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse_strict(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    EXPECT_EQ(extract_plain_text(*doc), c.want) << c.doc;
  }
  EXPECT_EQ(page_text(std::optional<std::string>()), "");
  EXPECT_EQ(page_text(std::string_view("{broken")), "");
}

TEST(FtsQuery, TermsAreQuotedJoinedAndOperatorsInert) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"hello wor", R"("hello" AND "wor"*)"},
      {"can-do", R"("can" AND "do"*)"},
      {"  ... !!! ", std::nullopt},
      {"", std::nullopt},
      {R"(a "b" c*)", R"("a" AND "b" AND "c"*)"},
      {"x NEAR(y z)", R"("x" AND "NEAR" AND "y" AND "z"*)"},
      {"content:secret -other ^start", R"("content" AND "secret" AND "other" AND "start"*)"},
      {"under_score it's", R"("under" AND "score" AND "it" AND "s"*)"},
      {"Größe café 日本語 x²", R"("Größe" AND "café" AND "日本語" AND "x²"*)"},
      {"dup dup", R"("dup" AND "dup"*)"},
      {"bad\xff" "byte", R"("bad" AND "byte"*)"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(build_fts_query(q), want) << q;
}

TEST(FtsQuery, HostileQueriesNeverFailTheEngine) {
  auto c = db::open_in_memory_with_schema();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p', 'd', 1, 'x', 'x')"));
  ASSERT_TRUE(insert_page_row(*c, "p", "near the content column", {}));
  for (const char* q : {"\"", "*", "NEAR", "NEAR(", "content:", "content:near", "AND", "OR NOT", "(", ")", "^", "-near",
                        "\"unterminated", "page_id:p", "{content}: x"}) {
    auto e = build_fts_query(q);
    if (!e) continue;
    auto ids = query_matching_page_ids(*c, *e);
    EXPECT_TRUE(ids) << q << ": " << (ids ? "" : ids.error().message);
  }
  auto near = query_matching_page_ids(*c, *build_fts_query("NEAR"));
  ASSERT_TRUE(near);
  EXPECT_EQ(near->size(), 1u);  // the word "near", as a word
  auto col = query_matching_page_ids(*c, *build_fts_query("page_id:p"));
  ASSERT_TRUE(col);
  EXPECT_TRUE(col->empty());  // page_id is not indexed, and "page_id" is no filter
}

TEST(Index, ReindexAndStartUpRebuildOnce) {
  auto c = db::open_in_memory_with_schema();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, what_matters_now) "
                         "VALUES ('p', 'd', 1, 'x', 'x', '{\"text\":\"alpha\"}', 'beta')"));
  auto count = [&](const char* sql) { return *c->query_row(sql, {}, [](const db::Row& r) { return r.integer(0); }); };
  reindex_page(*c, "missing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts"), 0);
  auto first = reindex_all_if_needed(*c);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional<std::int64_t>(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'alpha AND beta'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'fts_reindex_v2_block_titles' AND value = 'done'"), 1);
  ASSERT_TRUE(c->execute("UPDATE settings SET value = '' WHERE key = 'fts_reindex_v2_block_titles'"));
  auto second = reindex_all_if_needed(*c);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  ASSERT_TRUE(c->execute("UPDATE pages SET content_json = '{\"text\":\"gamma\"}'"));
  reindex_page(*c, "p");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'gamma'"), 1);
}

// Whatever rows a page had (none, a stale one, a duplicate pair), a rewrite leaves exactly one
// holding the stored text, and the engine's own integrity check finds the index consistent with
// the stored rows (a replaced row whose old terms stayed indexed would fail it).
TEST(Index, RewriteLeavesOneConsistentRowPerPage) {
  struct Case {
    const char* name;
    int stale_rows;
  };
  for (const Case& c : {Case{"no row", 0}, Case{"one stale row", 1}, Case{"indexed twice", 2}}) {
    SCOPED_TRACE(c.name);
    auto conn = db::open_in_memory_with_schema();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        "INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, what_matters_now) "
        "VALUES ('p', 'd', 1, 'x', 'x', '{\"text\":\"fresh words\"}', 'focus')"));
    ASSERT_TRUE(conn->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('q', 'd', 2, 'x', 'x')"));
    ASSERT_TRUE(insert_page_row(*conn, "q", "bystander stale", {}));
    for (int i = 0; i < c.stale_rows; ++i) ASSERT_TRUE(insert_page_row(*conn, "p", "stale words", {"old focus", {}, {}}));
    for (int round = 0; round < 2; ++round) reindex_page(*conn, "p");
    auto count = [&](const char* sql) { return *conn->query_row(sql, {}, [](const db::Row& r) { return r.integer(0); }); };
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE page_id = 'p'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'fresh AND focus' AND page_id = 'p'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'stale'"), 1);  // only the bystander
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages_fts WHERE pages_fts MATCH 'old'"), 0);
    EXPECT_TRUE(conn->execute("INSERT INTO pages_fts (pages_fts, rank) VALUES ('integrity-check', 1)"));
  }
}

// A database file on disk whose index is stale in every way a rebuild meets: pages without a row,
// rows holding old text, a page indexed twice, a row whose page is gone; documents that do not
// parse or are absent, and notes.
class DiskIndex : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/velbrin_reindex_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  db::Connection stale_file(const std::string& name) {
    auto c = db::Connection::open((dir / name).string(), db::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->execute_batch("PRAGMA journal_mode=WAL;"));
    EXPECT_TRUE(db::run_migrations(*c));
    EXPECT_TRUE(c->execute_batch("BEGIN"));
    for (int i = 0; i < 150; ++i) {
      const std::string id = "page-" + std::to_string(1000 + i * 7 % 150);
      const std::string doc = i % 11 == 0   ? "{broken"
                              : i % 13 == 0 ? ""
                                            : R"({"content":[{"type":"text","text":"word)" + std::to_string(i) +
                                                  R"( shared"},{"attrs":{"alt":" pic )" + std::to_string(i % 5) + R"( "}}]})";
      EXPECT_TRUE(c->execute("INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, "
                             "what_matters_now, what_shifted) VALUES (?, 'd', ?, 'x', 'x', ?, ?, ?)",
                             {id, i + 1, i % 13 == 0 ? db::Param(nullptr) : db::Param(doc),
                              i % 3 ? db::Param(nullptr) : db::Param("note " + std::to_string(i)),
                              i % 4 ? db::Param(nullptr) : db::Param("shift")}));
      if (i % 2) {
        EXPECT_TRUE(insert_page_row(*c, id, "old text " + std::to_string(i), {}));
      }
      if (i % 17 == 0) {
        EXPECT_TRUE(insert_page_row(*c, id, "twice", {}));
      }
    }
    EXPECT_TRUE(insert_page_row(*c, "gone", "orphan", {}));
    EXPECT_TRUE(c->execute_batch("COMMIT"));
    return std::move(*c);
  }
  static std::string merge_settings(const db::Connection& c) {
    auto rows = c.query_map("SELECT k, CAST(v AS TEXT) FROM pages_fts_config WHERE k IN ('automerge', 'crisismerge', "
                            "'usermerge') ORDER BY k",
                            {}, [](const db::Row& r) -> Result<std::string> { return *r.text(0) + "=" + *r.text(1) + ";"; });
    EXPECT_TRUE(rows);
    std::string all;
    for (const auto& l : *rows) all += l;
    return all;
  }
  static std::string index_rows(const db::Connection& c) {
    auto rows = c.query_map(
        "SELECT page_id, content, what_matters_now, what_shifted, voice_memo_transcript FROM pages_fts ORDER BY page_id, "
        "content",
        {}, [](const db::Row& r) -> Result<std::string> {
          std::string line;
          for (int k = 0; k < 5; ++k) {
            auto v = r.opt_text(k);
            if (!v) return fail(v.error());
            line += v->value_or("<null>") + "|";
          }
          return line;
        });
    EXPECT_TRUE(rows);
    std::string all;
    for (const auto& l : *rows) all += l + "\n";
    return all;
  }
};

// The chunked rebuild leaves the same index as the rebuild in one transaction, reports progress
// that only grows and ends at the total, and lets other work take the lock between chunks.
TEST_F(DiskIndex, ChunkedRebuildEqualsOneTransaction) {
  auto whole = stale_file("whole.db");
  ASSERT_TRUE(whole.execute_batch("BEGIN"));
  auto n = rebuild(whole);
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_TRUE(whole.execute_batch("COMMIT"));
  EXPECT_EQ(*n, 150);

  db::DbHandle handle(stale_file("chunked.db"));
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  bool added = false;
  auto progress = [&](std::int64_t done, std::int64_t total) {
    reports.emplace_back(done, total);
    if (done >= 40 && !added) {
      // The lock is free between chunks: a page written now is indexed by the pass, and is
      // committed at the connection's own synchronous level.
      auto g = handle.lock();
      ASSERT_TRUE(g);
      EXPECT_EQ(*g->conn().query_row("PRAGMA synchronous", {}, [](const db::Row& r) { return r.integer(0); }), 2);
      ASSERT_TRUE(g->conn().execute("INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json) "
                                    "VALUES ('page-9999', 'e', 1, 'x', 'x', '{\"text\":\"latecomer\"}')"));
      added = true;
    }
  };
  auto m = reindex_all_if_needed_in_chunks(handle, ChunkLimits{std::chrono::milliseconds(10000), 7}, progress);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(*m);
  EXPECT_EQ(**m, 151);
  ASSERT_GE(reports.size(), 150u / 7);
  EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, std::int64_t{150}));
  EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{151}, std::int64_t{151}));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].first, reports[i - 1].first) << i;
    EXPECT_LE(reports[i].first, reports[i].second) << i;
    EXPECT_LE(reports[i].first - reports[i - 1].first, 7) << i;
  }

  {
    auto g = handle.lock();
    ASSERT_TRUE(g);
    const auto& c = g->conn();
    ASSERT_TRUE(c.execute("DELETE FROM pages_fts WHERE page_id = 'page-9999'"));
    EXPECT_EQ(index_rows(c), index_rows(whole));
    EXPECT_TRUE(c.execute("INSERT INTO pages_fts (pages_fts, rank) VALUES ('integrity-check', 1)"));
  }
  // The merge settings the chunks change inside their transactions are as the schema left them
  // (automerge 16 from the migration, the engine's default crisis threshold).
  {
    auto g = handle.lock();
    ASSERT_TRUE(g);
    const auto& c = g->conn();
    EXPECT_EQ(merge_settings(c), merge_settings(whole));
    EXPECT_EQ(merge_settings(c), "automerge=16;");
  }
  // A second start finds the setting and does nothing.
  auto again = reindex_all_if_needed_in_chunks(handle, {}, nullptr);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The chunks committed without waiting for the disk; the connection's own level is back.
  auto g = handle.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g->conn().query_row("PRAGMA synchronous", {}, [](const db::Row& r) { return r.integer(0); }), 2);
}

// A chunk that fails part way (here a page whose note is not text) rolls back whole: the rebuild
// answers the error, and the merge settings the chunk had changed are as they were.
TEST_F(DiskIndex, FailedChunkLeavesTheMergeSettings) {
  db::DbHandle handle(stale_file("failing.db"));
  {
    auto g = handle.lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->conn().execute("UPDATE pages SET what_shifted = x'00ff' WHERE id = 'page-1140'"));
  }
  auto r = rebuild_in_chunks(handle, ChunkLimits{std::chrono::milliseconds(10000), 5}, nullptr);
  ASSERT_FALSE(r);
  auto g = handle.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(merge_settings(g->conn()), "automerge=16;");
  EXPECT_TRUE(g->conn().execute("INSERT INTO pages_fts (pages_fts, rank) VALUES ('integrity-check', 1)"));
}

// The chunk sizes a rebuild asks for, on a simulated machine where a chunk of n pages holds the
// lock for fixed + n * per_page (its commit taking commit_share of the per-page part): after a
// few chunks every hold stays within the budget with a small margin, and the chunks are not far
// below it either; a first chunk is small, growth is at most twofold, and one dear chunk makes the
// next one fit the budget at the dear rate.
TEST(ChunkSizer, HoldsSettleAtTheBudget) {
  using us = std::chrono::microseconds;
  struct Case {
    double fixed_us, per_page_us, commit_share;
  } cases[] = {
      {0, 100, 0.3},      // cost proportional to the pages
      {15000, 200, 0.5},  // a slow sync on every commit
      {2000, 5, 0.8},     // tiny pages, the commit dominates
      {60000, 50, 0.9},   // a sync dearer than the budget: one page a chunk
  };
  const us budget(40000);
  for (const auto& c : cases) {
    ChunkSizer sizer(budget);
    EXPECT_EQ(sizer.next(), ChunkSizer::kFirstPages);
    double worst_late = 0, last = 0;
    for (int k = 0; k < 30; ++k) {
      const std::int64_t n = sizer.next();
      const double hold = c.fixed_us + static_cast<double>(n) * c.per_page_us;
      const double commit = c.fixed_us + static_cast<double>(n) * c.per_page_us * c.commit_share;
      const std::int64_t before = n;
      sizer.measured(n, us(static_cast<std::int64_t>(hold - commit)), us(static_cast<std::int64_t>(commit)));
      EXPECT_LE(sizer.next(), 2 * before);
      EXPECT_GE(sizer.next(), 1);
      if (k >= 10) worst_late = std::max(worst_late, hold);
      last = hold;
    }
    const double floor_us = c.fixed_us + c.per_page_us;  // one page
    EXPECT_LE(worst_late, std::max(1.1 * static_cast<double>(budget.count()), floor_us)) << c.fixed_us;
    if (floor_us < static_cast<double>(budget.count())) {
      EXPECT_GE(last, 0.6 * static_cast<double>(budget.count())) << c.fixed_us;
    }
  }
  // A chunk five times dearer than the rate so far: the next chunk fits the budget at that rate.
  ChunkSizer sizer(budget);
  for (int k = 0; k < 12; ++k) sizer.measured(sizer.next(), us(sizer.next() * 70), us(sizer.next() * 30));
  const std::int64_t n = sizer.next();
  sizer.measured(n, us(n * 350), us(n * 150));
  EXPECT_LE(static_cast<double>(sizer.next()) * 500, static_cast<double>(budget.count()));
  EXPECT_EQ(sizer.expected_commit(10).count(), 10 * 150);
}

}  // namespace
}  // namespace velbrin::search
