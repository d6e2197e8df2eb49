// The seed subcommand of the real velbrin_cli: the rows it writes (documents byte-equal to
// Python's canonical JSON, dates as Python's calendar gives them, one UTC time for the whole run),
// the guard and the --force wipe with every row that refers to a page, and its failures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "json/python_reference_testing.h"
#include "process.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::cli_test {
namespace {

// Asks Python for today's date less the given days, so the expected value does not come from the
// program's own calendar code. A negative count goes forward: -1 is tomorrow.
std::string python_date(int days_back) {
  const Outcome r = python3("import datetime,sys; print(datetime.date.today()-datetime.timedelta(days=int(sys.argv[1])))",
                            {std::to_string(days_back)});
  // Drops the newline that print adds. If Python printed nothing, find gives npos and the result
  // is an empty string, which matches no date.
  return r.out.substr(0, r.out.find('\n'));
}

// A failing statement is reported with the shell's error text, but the rows printed so far are
// still returned. Callers that index into the result check its size first where the number of rows
// is itself in question.
std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
  const Outcome r = sqlite3(db, sql + ";");
  EXPECT_EQ(r.code, 0) << r.err;
  return rows_of(r.out);
}

// The table text is pasted after FROM, so it may carry a condition too, as in "settings WHERE key
// = 'theme'". The answer is the number as text, which is why callers compare it with "0" or "5".
std::string count(const fs::path& db, const std::string& table) {
  return query(db, "SELECT count(*) FROM " + table)[0][0];
}

// One seed file covers the accepted forms at once, and the test then reads each table back with
// sqlite3. The expected dates and documents come from Python, so two independent programs judge
// what was written.
TEST(CliSeed, WritesTrailsPagesAndPins) {
  test_fixtures::TempDir dir("velbrin_cli_seed");
  const fs::path db = dir.path() / "demo.db";
  const fs::path file = dir.path() / "seed.json";
  const std::vector<std::string> docs = {
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Caf\u00e9 \u2713 \"q\" \\ \u0001\u001b\u007f","marks":[{"type":"bold"}]}]}],"attrs":{"z":1,"a":[true,null,1.5,-0]}})",
      R"({"zeta":"last","alpha":{"nested":{"b":2,"a":1}},"content":[{"text":"first"},{"content":[{"text":"second"}]}],"text":"root"})",
  };
  // The date forms are a word with blanks around it, days back, a doubled minus for days ahead,
  // and a plain date. The first page has both doc and content, and doc wins. The pin for "-1d"
  // matches no page, as the pages are for today, seven days back, tomorrow and a leap day.
  spit(file, R"({"trails":[{"slug":"walks","name":"Walks"},{"slug":"rivers","name":"Rivers","mode":"continuous","parent":"walks"}],)"
             R"("pages":[{"date":" today ","trail":"walks","doc":)" + docs[0] + R"(,"content":"ignored"},)"
             R"({"date":"-7d","doc":)" + docs[1] + R"(,"what_matters_now":"rest"},)"
             R"({"date":"--1d","content":"  one\n\n two  \n","page_number":3},)"
             R"({"date":"2024-02-29","content":"leap"}],)"
             R"("pins":[{"page_date":"-7d","label":"first pin","trail":"rivers"},{"page_date":"-1d","label":"lost \"pin\""},)"
             R"({"id":"pin-b","page_date":" today ","label":"second pin","kind":"quote","content":"c"}]})");
  const Outcome r = cli({"--db", db.string(), "seed", "--from", file.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The file lists three pins, but the one without a page is left out of the total and does not
  // make the run fail.
  EXPECT_EQ(r.out, "seeded 2 trail(s)\nseeded 4 page(s)\nseeded 2 pin(s)\n\ndone. Open velbrin to see the seeded content.\n");
  // The warning goes to the error stream. It quotes the label with its inner quotes escaped and
  // repeats the date token as the file has it, not as a resolved date.
  EXPECT_EQ(r.err, "warning: pin \"lost \\\"pin\\\"\" references unseeded page \"-1d\"\n");

  // Ordering by rowid gives the order of insertion, so pages[0] is the first page of the seed
  // file. The '-' stands for NULL, which the shell would otherwise print like an empty text.
  const auto pages = query(db, "SELECT date, page_number, content_json, coalesce(what_matters_now, '-'), "
                               "coalesce((SELECT name FROM lineages WHERE id = lineage_id), '-'), created_at, updated_at "
                               "FROM pages ORDER BY rowid");
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0][0], python_date(0));
  EXPECT_EQ(pages[1][0], python_date(7));
  // "--1d" is minus one day back, which is one day ahead, hence the negative argument here.
  EXPECT_EQ(pages[2][0], python_date(-1));
  EXPECT_EQ(pages[3][0], "2024-02-29");
  EXPECT_EQ(pages[2][1], "3");
  EXPECT_EQ(pages[0][4], "Walks");
  EXPECT_EQ(pages[1][3], "rest");
  const std::vector<std::string> canonical = json::testing::python_canonical(docs);
  // The two comparisons below index into this list, so its size must be settled first.
  ASSERT_EQ(canonical.size(), 2u);
  EXPECT_EQ(pages[0][2], canonical[0]);
  EXPECT_EQ(pages[1][2], canonical[1]);
  // Plain content becomes a document with one paragraph for each part between blank lines, and
  // each part is trimmed: "  one\n\n two  \n" gives "one" and "two". The keys come out sorted, as
  // in the canonical form.
  EXPECT_EQ(pages[2][2],
            R"({"content":[{"content":[{"text":"one","type":"text"}],"type":"paragraph"},{"content":[{"text":"two","type":"text"}],"type":"paragraph"}],"type":"doc"})");

  // One UTC time for every row of the run.
  const std::string stamp = pages[0][5];
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  for (const auto& p : pages) {
    EXPECT_EQ(p[5], stamp);
    EXPECT_EQ(p[6], stamp);
  }
  // A trail gives one time, while a pin gives its two times joined, so a correct row is either the
  // stamp or the stamp twice. This checks both columns of the pins in a single-column query.
  for (const auto& row : query(db, "SELECT created_at FROM lineages UNION ALL SELECT created_at || updated_at FROM shared_objects"))
    EXPECT_TRUE(row[0] == stamp || row[0] == stamp + stamp) << row[0];
  // The trails refer to each other by slug in the file and by id in the table. Walks had no mode
  // in the file and gets "discrete".
  EXPECT_EQ(query(db, "SELECT name, coalesce((SELECT name FROM lineages p WHERE p.id = l.parent_id), '-'), mode FROM lineages l ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"Rivers", "Walks", "continuous"}, {"Walks", "-", "discrete"}}));

  // Search rows: a document's texts joined by line feeds; plain content trimmed whole.
  const auto fts = query(db, "SELECT content, what_matters_now, what_shifted FROM pages_fts ORDER BY rowid");
  ASSERT_EQ(fts.size(), 4u);
  // This literal is not raw, so it holds the decoded characters: the search row carries the text
  // itself and no JSON escapes.
  EXPECT_EQ(fts[0][0], "Caf\u00e9 \u2713 \"q\" \\ \x01\x1b\x7f");
  // An object's own text comes before the texts in its content, although "text" is the last key of
  // that document.
  EXPECT_EQ(fts[1][0], "root\nfirst\nsecond");
  EXPECT_EQ(fts[1][1], "rest");
  // The blank before "two" stays because the content is trimmed at its two ends, unlike the
  // paragraphs of the same page's document.
  EXPECT_EQ(fts[2][0], "one\n\n two");
  EXPECT_EQ(fts[0][1], "");

  // Pins: positions count only the pins written; ids given or fresh UUIDs.
  const auto pins = query(db, "SELECT id, title, object_type, content, position, status, "
                              "(SELECT date FROM pages WHERE id = source_page_id), "
                              "coalesce((SELECT name FROM lineages WHERE id = lineage_id), '-') FROM shared_objects ORDER BY position");
  // The third pin of the file is the second one stored. It gets position 1, so the skipped pin
  // between them used up no number.
  ASSERT_EQ(pins.size(), 2u);
  // No id was given for this pin; 36 characters is the length of a UUID in text form with its
  // hyphens.
  EXPECT_EQ(pins[0][0].size(), 36u);
  EXPECT_EQ(pins[0][1], "first pin");
  EXPECT_EQ(pins[0][2], "note");
  EXPECT_EQ(pins[0][3], "");
  EXPECT_EQ(pins[0][4], "0");
  EXPECT_EQ(pins[0][5], "open");
  EXPECT_EQ(pins[0][6], python_date(7));
  EXPECT_EQ(pins[0][7], "Rivers");
  EXPECT_EQ(pins[1], (std::vector<std::string>{"pin-b", "second pin", "quote", "c", "1", "open", python_date(0), "-"}));
  // Seeding writes its rows without recording operations for them.
  EXPECT_EQ(count(db, "op_log"), "0");
}

// Five pages with everything that refers to pages: lines, blocks and their items, focus sessions,
// session markers, a child page, references, pins and trails; and rows that must survive.
void make_written_database(const fs::path& db) {
  // The connection closes when this function returns, before a test starts the program on the same
  // file.
  db::Connection c = test_fixtures::open_schema_db(db);
  ASSERT_TRUE(c.execute_batch(R"(
    INSERT INTO lineages (id, name, created_at) VALUES ('t1', 'Old trail', 'x');
    INSERT INTO pages (id, date, page_number, lineage_id, created_at, updated_at) VALUES
      ('a', '2024-01-01', 1, 't1', 'x', 'x'), ('b', '2024-01-02', 1, NULL, 'x', 'x'),
      ('c', '2024-01-03', 1, NULL, 'x', 'x'), ('d', '2024-01-04', 1, NULL, 'x', 'x');
    INSERT INTO pages (id, date, page_number, parent_id, created_at, updated_at) VALUES ('e', '2024-01-04', 2, 'd', 'x', 'x');
    INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l1', 'a', 0, 'a line', 'x');
    INSERT INTO blocks (id, page_id, block_type, position, created_at) VALUES ('b1', 'b', 'list', 0, 'x');
    INSERT INTO block_items (id, block_id, text, position, created_at) VALUES ('i1', 'b1', 'item', 0, 'x');
    INSERT INTO quellane_sessions (id, page_id, intended_min, actual_sec, started_at, ended_at) VALUES ('q1', 'c', 25, 1500, 'x', 'x');
    INSERT INTO session_markers (id, page_id, timestamp) VALUES ('m1', 'd', 'x');
    INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, status, position, created_at, updated_at)
      VALUES ('s1', 't1', 'a', 'note', 'old pin', '', 'open', 0, 'x', 'x');
    INSERT INTO page_refs (source_page_id, target_page_id, created_at) VALUES ('a', 'b', 'x');
    INSERT INTO pin_refs (source_page_id, target_pin_id, created_at) VALUES ('b', 's1', 'x');
    INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) VALUES ('a', 'old', '', '', '');
    INSERT INTO settings (key, value) VALUES ('theme', 'dark');
  )")) << "fixture";
}

// The fixture puts at least one row in each of these tables, so a count of "0" after a refused
// wipe would mean that something was deleted. settings is left out because its row has to survive.
const char* kWipedTables[] = {"pages", "lines", "blocks", "block_items", "quellane_sessions", "session_markers",
                              "shared_objects", "page_refs", "pin_refs", "pages_fts", "lineages"};

TEST(CliSeed, GuardAndWipe) {
  test_fixtures::TempDir dir("velbrin_cli_wipe");
  const fs::path db = dir.path() / "written.db";
  make_written_database(db);
  const fs::path file = dir.path() / "seed.json";
  // The new page takes the date of old page 'a', and the new trail takes the old trail's name. A
  // leftover page row would clash on date and page number, and a leftover trail would show in the
  // final count.
  spit(file, R"({"trails":[{"slug":"n","name":"Old trail"}],"pages":[{"date":"2024-01-01","content":"fresh start"}]})");

  const Outcome refused = cli({"--db", db.string(), "seed", "--from", file.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: database already has 5 pages \u2014 pass --force to wipe and re-seed\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(count(db, "pages"), "5");

  // Something the wipe does not know about still refers to a page: nothing at all is deleted.
  {
    db::Connection c = test_fixtures::open_schema_db(db);
    // The reference has no ON DELETE rule, so deleting page 'e' breaks the foreign key. The tables
    // that the wipe does know about could all be emptied, which makes this a test of undoing the
    // whole wipe.
    ASSERT_TRUE(c.execute_batch("CREATE TABLE page_stickers (page_id TEXT NOT NULL REFERENCES pages(id));"
                                "INSERT INTO page_stickers VALUES ('e');"));
  }
  const Outcome blocked = cli({"--db", db.string(), "seed", "--from", file.string(), "--force"});
  EXPECT_EQ(blocked.code, 1);
  EXPECT_EQ(blocked.err, "error: failed to wipe: FOREIGN KEY constraint failed\n");
  EXPECT_EQ(blocked.out, "");
  // The failed wipe must leave each table filled, whichever table it had reached when the
  // constraint stopped it.
  for (const char* table : kWipedTables) EXPECT_NE(count(db, table), "0") << table;
  EXPECT_EQ(count(db, "pages"), "5");

  {
    db::Connection c = test_fixtures::open_schema_db(db);
    // Removes the one obstacle, so the same command on the same rows can now succeed.
    ASSERT_TRUE(c.execute_batch("DROP TABLE page_stickers;"));
  }
  const Outcome forced = cli({"--db", db.string(), "seed", "--from", file.string(), "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  // The note about the wipe goes to the error stream and counts the old pages, while the totals of
  // the new seed go to standard output.
  EXPECT_EQ(forced.err, "--force: wiped 5 existing page(s) and related rows\n");
  EXPECT_EQ(forced.out, "seeded 1 trail(s)\nseeded 1 page(s)\nseeded 0 pin(s)\n\ndone. Open velbrin to see the seeded content.\n");
  // The seed file brings one page and one trail, so these tables must end empty. pages, pages_fts
  // and lineages hold exactly the new row each, as checked next.
  for (const char* table : {"blocks", "block_items", "quellane_sessions", "session_markers", "shared_objects",
                            "page_refs", "pin_refs", "lines"})
    EXPECT_EQ(count(db, table), "0") << table;
  EXPECT_EQ(query(db, "SELECT date FROM pages"), (std::vector<std::vector<std::string>>{{"2024-01-01"}}));
  EXPECT_EQ(count(db, "pages_fts"), "1");
  EXPECT_EQ(count(db, "lineages"), "1");
  EXPECT_EQ(count(db, "settings WHERE key = 'theme'"), "1");

  // An empty database with --force says nothing about a wipe.
  const fs::path empty = dir.path() / "empty.db";
  // The file does not exist yet, so the program creates it. With no pages to remove, the error
  // stream must stay empty instead of reporting a wipe of 0 pages.
  const Outcome quiet = cli({"--db", empty.string(), "seed", "--from", file.string(), "--force"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST(CliSeed, FailuresEndTheImportAndKeepWhatWasWritten) {
  test_fixtures::TempDir dir("velbrin_cli_seed_fail");
  // pages is the JSON list put into the seed file, and pages_left is the count that must remain
  // afterwards, as text. Pages written before the failing one stay: in the first case 2024-01-01
  // is stored, 2024-02-30 is refused, and "1" is left. In the last case the third page takes a
  // date and number already used, so "2" are left.
  struct Case {
    const char* name;
    std::string pages;
    std::string err;
    const char* pages_left;
  } cases[] = {
      {"nonexistent day", R"([{"date":"2024-01-01","content":"a"},{"date":"2024-02-30","content":"b"}])",
       "error: unrecognized date token: \"2024-02-30\" (expected today / -Nd / YYYY-MM-DD)\n", "1"},
      {"beyond the calendar", R"([{"date":"-4000000d","content":"a"}])",
       "error: date token \"-4000000d\" falls outside the calendar (years 1 to 9999)\n", "0"},
      {"largest day count", R"([{"date":"--9223372036854775807d","content":"a"}])",
       "error: date token \"--9223372036854775807d\" falls outside the calendar (years 1 to 9999)\n", "0"},
      {"unknown trail", R"([{"date":"2024-01-01","content":"a","trail":"nowhere"}])",
       "error: page references unknown trail \"nowhere\"\n", "0"},
      {"neither content nor doc", R"([{"date":"2024-01-01","doc":null}])",
       "error: page for 2024-01-01 has neither `content` nor `doc`\n", "0"},
      {"date and number taken", R"([{"date":"2024-01-01","content":"a"},{"date":"2024-01-02","content":"b"},{"date":"2024-01-01","content":"c"}])",
       "error: failed to insert page for 2024-01-01: UNIQUE constraint failed: pages.date, pages.page_number\n", "2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir.path() / ("case" + std::to_string(n) + ".db");
    // The counter goes up here and not on the line above, so both names share a number: case0.db
    // goes with case0.json.
    const fs::path file = dir.path() / ("case" + std::to_string(n++) + ".json");
    spit(file, R"({"pages":)" + c.pages + "}");
    const Outcome r = cli({"--db", db.string(), "seed", "--from", file.string()});
    EXPECT_EQ(r.code, 1);
    // A signal of 0 tells an orderly error exit from a crash or a run ended by the alarm, which
    // matters most for the huge day counts.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(count(db, "pages"), c.pages_left);
    // Equal counts show that a refused page leaves neither a page without its search row nor a
    // search row without its page.
    EXPECT_EQ(count(db, "pages_fts"), c.pages_left);
  }

  // A seed file that cannot be read or parsed fails before the database is opened: no prompt for
  // an encrypted file, no file created for a missing one.
  const fs::path missing_db = dir.path() / "never.db";
  const Outcome missing = cli({"--db", missing_db.string(), "seed", "--from", (dir.path() / "nope.json").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: failed to read " + (dir.path() / "nope.json").string() + ": No such file or directory\n");
  const fs::path bad = dir.path() / "bad.json";
  spit(bad, "{\"pages\":[]} trailing");
  const Outcome unparsed = cli({"--db", missing_db.string(), "seed", "--from", bad.string()});
  EXPECT_EQ(unparsed.code, 1);
  // The rest of the message is the parser's own wording, so just the start is compared; rfind with
  // position 0 matches at the beginning or not at all.
  EXPECT_EQ(unparsed.err.rfind("error: failed to parse seed JSON: ", 0), 0u) << unparsed.err;
  // The byte C3 opens a two-byte UTF-8 character, but 28 is a plain "(" and cannot continue it.
  // The file is refused as unreadable before its JSON is looked at.
  spit(bad, "{\"pages\":[{\"date\":\"today\",\"content\":\"\xc3\x28\"}]}");
  EXPECT_EQ(cli({"--db", missing_db.string(), "seed", "--from", bad.string()}).err,
            "error: failed to read " + bad.string() + ": stream did not contain valid UTF-8\n");
  // Three failed runs named this path as their database, and none of them may have created it.
  EXPECT_FALSE(fs::exists(missing_db));
}

// Only a regular file is read as a seed file, and only one of a seed file's size: a device that
// never ends, a pipe that no one writes, a folder and a huge file each end at once with a clear
// error, before the database is touched.
TEST(CliSeed, ReadsOnlyRegularFilesOfBoundedSize) {
  test_fixtures::TempDir dir("velbrin_cli_seed_source");
  const fs::path fifo = dir.path() / "pipe.json";
  // Nobody opens the writing end, so a program that simply opened the pipe for reading would wait
  // until the child's alarm ended it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = dir.path() / "huge.json";
  spit(huge, "");
  // One byte more than 16 MiB, the smallest size that must be refused.
  fs::resize_file(huge, 16 * 1024 * 1024 + 1);  // sparse: nothing is written
  const fs::path at_cap = dir.path() / "at_cap.json";
  // The JSON text is 12 characters long, so the blanks fill the file to exactly 16 MiB. Blanks
  // after the value are valid JSON, and the file at the limit must still be accepted.
  spit(at_cap, std::string("{\"pages\":[]}") + std::string(16 * 1024 * 1024 - 12, ' '));
  // The accepted file has to stay last. All cases name the same database, the refused ones check
  // that it does not exist, and the accepted one creates it.
  const struct {
    fs::path from;
    std::string why;  // empty: read and seeded
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {dir.path(), "not a regular file"},
      {huge, "larger than the 16 MiB a seed file may hold"},
      {at_cap, ""},
  };
  const fs::path db = dir.path() / "never.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.string());
    const Outcome r = cli({"--db", db.string(), "seed", "--from", c.from.string()});
    // A program stuck on the endless device or the silent pipe would be killed by SIGALRM and show
    // here as a signal.
    EXPECT_EQ(r.signal, 0);
    if (c.why.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: failed to read " + c.from.string() + ": " + c.why + "\n");
    EXPECT_FALSE(fs::exists(db));
  }
}

}  // namespace
}  // namespace velbrin::cli_test
