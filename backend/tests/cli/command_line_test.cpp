// The command line of the real velbrin_cli: exit codes, where help and errors go, and --db on
// either side of the subcommand.
#include <gtest/gtest.h>

#include "process.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::cli_test {
namespace {

// Runs the program with many argument lists and checks which stream answers and with which exit
// code. In the table, 0 goes with help or version text on standard output and 2 with a rejected
// command line reported on standard error; 1 appears in the last test, where the command line
// parses but names an unknown format. The table cases give no database path, while the tests that
// need one keep it in a temporary folder.
struct LineCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* out_has;  // "" when standard output must stay empty
  const char* err_has;  // "" when standard error must stay empty
};

TEST(CliCommandLine, ExitCodesAndStreams) {
  const LineCase cases[] = {
      {"no arguments", {}, 2, "", "Usage:"},
      {"help", {"--help"}, 0, "Usage:", ""},
      {"short help", {"-h"}, 0, "Subcommands:", ""},
      {"version", {"--version"}, 0, "velbrin 0.8.3\n", ""},
      {"short version", {"-V"}, 0, "velbrin 0.8.3\n", ""},
      {"version after a subcommand", {"status", "--version"}, 2, "", "--version"},
      {"search without a query", {"search"}, 2, "", "query"},
      {"seed without --from", {"seed"}, 2, "", "--from"},
      {"a value for the flag", {"seed", "--from", "x.json", "--force=x"}, 2, "", "--force"},
      {"a true value for the flag", {"seed", "--from", "x.json", "--force=true"}, 2, "", "--force"},
      {"unknown subcommand", {"publish"}, 2, "", "subcommand"},
      {"unknown option", {"status", "--verbose"}, 2, "", "--verbose"},
      {"short form of an option", {"export", "-f", "md"}, 2, "", "-f"},
      {"help subcommand", {"help"}, 0, "Subcommands:", ""},
      {"help of help", {"help", "help"}, 0, "Print this message", ""},
      {"help of a subcommand", {"help", "seed"}, 0, "Wipe existing pages, trails and pins, then seed", ""},
      {"help of an unknown subcommand", {"help", "publish"}, 2, "", "publish"},
      {"subcommand help", {"export", "--help"}, 0, "Output zip file or folder", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = cli(c.args);
    EXPECT_EQ(r.code, c.code);
    // An empty expectation is recognised by its first character, the terminating zero, and then
    // demands an empty stream; a substring search would not do, since every string contains the
    // empty one. For status --version, standard output must be empty and standard error must
    // mention --version.
    if (*c.out_has) EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    else EXPECT_EQ(r.out, "");
    if (*c.err_has) EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
  }
  // The table looks only for a substring; this pins the whole output.
  EXPECT_EQ(cli({"--version"}).out, "velbrin 0.8.3\n");
}

TEST(CliCommandLine, HelpTextsStateWhatTheToolDoes) {
  const Outcome top = cli({"--help"});
  EXPECT_NE(top.out.find("Export pages to a zip archive"), std::string::npos);
  EXPECT_NE(top.out.find("(default: ${XDG_DATA_HOME:-~/.local/share}/app.velbrin.Velbrin/lodrane.db)"),
            std::string::npos);
  const std::vector<std::string> order = {"export", "backup", "status", "search", "seed", "help"};
  std::size_t at = top.out.find("Subcommands:");
  for (const std::string& name : order) {
    // Each search starts where the last name was found, so a name listed out of order gives npos.
    // The line break and two blanks in front keep words inside descriptions from matching. Without
    // the Subcommands heading, at is already npos and the first search fails too.
    const std::size_t next = top.out.find("\n  " + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
}

TEST(CliCommandLine, DatabaseOptionOnEitherSideOpensTheSameFile) {
  test_fixtures::TempDir dir("velbrin_cli_line");
  const fs::path db = dir.path() / "journal.db";
  const fs::path seed = dir.path() / "seed.json";
  spit(seed, R"({"pages":[{"date":"2024-03-01","content":"one two three"}]})");
  ASSERT_EQ(cli({"--db", db.string(), "seed", "--from", seed.string()}).code, 0);
  const Outcome before = cli({"--db", db.string(), "status"});
  const Outcome after = cli({"status", "--db", db.string()});
  EXPECT_EQ(before.code, 0);
  EXPECT_EQ(before.out, "pages: 1\nwords: ~3\nlast written: 2024-03-01\n");
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.err, "");

  // A query holding a blank is one query: both words must be on one page.
  const Outcome phrase = cli({"search", "--db", db.string(), "one three"});
  EXPECT_EQ(phrase.code, 0) << phrase.err;
  // The page reads one two three, so the query matches although its words do not stand side by
  // side.
  EXPECT_NE(phrase.out.find("1 results"), std::string::npos) << phrase.out;
  const Outcome none = cli({"search", "--db", db.string(), "one four"});
  EXPECT_EQ(none.out, "no results for \"one four\"\n");
}

TEST(CliCommandLine, AnUnknownExportFormatFailsBeforeTheFileIsTouched) {
  test_fixtures::TempDir dir("velbrin_cli_format");
  const fs::path db = dir.path() / "lodrane.db";
  const Outcome r = cli({"export", "--format", "PDF", "--db", db.string(), "--output", (dir.path() / "x.zip").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unknown export format: pdf\n");
  EXPECT_EQ(r.out, "");
  // The test never creates this file, so its absence shows that the format was refused before a
  // database was made.
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(dir.path() / "x.zip"));
}

}  // namespace
}  // namespace velbrin::cli_test
