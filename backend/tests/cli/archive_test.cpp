// Export and backup of the real velbrin_cli: the archive's place and contents (read back with
// Python's zipfile, the Markdown with the reference CommonMark reader), an output that is the
// database itself, and the backup of an encrypted file checked with Debian's sqlite3 and the
// store's own keyed open.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/keyed_open.h"
#include "db/open.h"
#include "process.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::cli_test {
namespace {

// The tests work in temporary folders: a database is filled there, or left for the tool to create,
// and the command-line program then runs as a separate process. Exit codes, messages and the files
// left on disk are compared with exact values. Archives and copies are read back by other programs
// or a new keyed open, not by the tool that wrote them. Steps within a test build on each other,
// since later folder listings include what earlier runs left there.
constexpr const char* kPassphrase = "lantern";

// Two dates lie inside January 2024 and the other two one day outside it, which lets a range
// export show that both limits are included. Only page b has a line, and its four words are all
// the text in the database. A failing ASSERT returns from this helper alone, so the calling test
// would carry on without the pages.
void add_pages(const db::Connection& c) {
  ASSERT_TRUE(c.execute_batch(R"(
    INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES
      ('a', '2023-12-31', 1, 'x', 'x'), ('b', '2024-01-01', 1, 'x', 'x'),
      ('c', '2024-01-31', 2, 'x', 'x'), ('d', '2024-02-01', 1, 'x', 'x');
    INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('l', 'b', 0, 'first of the year', 'x');
  )"));
}

// Names come in archive order, joined by blanks and ended by print's newline, which is why the
// expected strings end in \n. The exit code is dropped: an unreadable archive gives an empty
// string and so fails the comparison.
std::string zip_names(const fs::path& zip) {
  return python3("import sys,zipfile; print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))", {zip.string()}).out;
}

std::string today() { return python3("import datetime; print(datetime.date.today())").out.substr(0, 10); }

// The iterator has no fixed order, so names are sorted before they are compared with a literal
// list. Nothing is filtered, so journal files or half-written output would show up as well.
std::vector<std::string> folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CliArchive, ExportWritesOneArchive) {
  test_fixtures::TempDir dir("velbrin_cli_export");
  const fs::path db = dir.path() / "lodrane.db";
  // The connection is a temporary that ends with this statement, so the test no longer holds the
  // file when the tool opens it.
  add_pages(test_fixtures::open_schema_db(db));
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);

  // 2024-01-01 and 2024-01-31 equal the two limits and are kept, while 2023-12-31 and 2024-02-01
  // drop out, which leaves 2 pages.
  const Outcome named = cli({"export", "--db", db.string(), "--format", "Markdown", "--from", "2024-01-01", "--to",
                             "2024-01-31", "--output", (out / "january.zip").string()});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(named.out, "exported 2 pages to " + (out / "january.zip").string() + "\n");
  EXPECT_EQ(zip_names(out / "january.zip"), "2024-01-01-p1.md 2024-01-31-p2.md\n");

  // The default "." and any folder get the dated archive inside them.
  Invocation inv;
  inv.args = {"export", "--db", db.string(), "--format", "json"};
  inv.cwd = out;
  const Outcome here = run_program(kCli, inv);
  ASSERT_EQ(here.code, 0) << here.err;
  const std::string name = "velbrin-export-" + today() + ".zip";
  EXPECT_EQ(here.out, "exported 4 pages to ./" + name + "\n");
  EXPECT_EQ(zip_names(out / name), "2023-12-31-p1.json 2024-01-01-p1.json 2024-01-31-p2.json 2024-02-01-p1.json\n");
  const fs::path sub = dir.path() / "sub";
  fs::create_directories(sub);
  const Outcome into = cli({"export", "--db", db.string(), "--format", "txt", "--output", sub.string()});
  EXPECT_EQ(into.out, "exported 4 pages to " + (sub / name).string() + "\n");
  EXPECT_EQ(folder(sub), std::vector<std::string>{name});

  // The open database as the output is refused and the file stays whole.
  const std::string before = slurp(db);
  const Outcome self = cli({"export", "--db", db.string(), "--output", db.string()});
  EXPECT_EQ(self.code, 1);
  // With position 0, rfind can match only at the very start, so this is a starts-with test that
  // leaves the rest of the message open.
  EXPECT_EQ(self.err.rfind("error: failed to create zip file: ", 0), 0u) << self.err;
  EXPECT_EQ(slurp(db), before);
  EXPECT_EQ(cli({"status", "--db", db.string()}).out, "pages: 4\nwords: ~4\nlast written: 2024-02-01\n");

  // A failed export leaves nothing behind.
  const Outcome nowhere = cli({"export", "--db", db.string(), "--output", (dir.path() / "missing" / "x.zip").string()});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.err.rfind("error: failed to create zip file: ", 0), 0u) << nowhere.err;
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(folder(dir.path()), (std::vector<std::string>{"lodrane.db", "out", "sub"}));
}

// Every entry of the archives named after the commonmark module, read with Python's zipfile, and
// each Markdown entry as the reference CommonMark reader sees it: its nodes in order, as [type,
// literal or destination or heading level].
constexpr const char* kReadArchives = R"PY(
import json, subprocess, sys, zipfile
files = {}
for path in sys.argv[2:]:
    for info in zipfile.ZipFile(path).infolist():
        files[info.filename] = zipfile.ZipFile(path).read(info).decode('utf-8')
reader = r'''
const commonmark = require(process.argv[1]);
const out = {};
for (const [name, md] of Object.entries(JSON.parse(require('fs').readFileSync(0, 'utf8')))) {
  const nodes = [];
  const w = new commonmark.Parser().parse(md).walker();
  for (let e = w.next(); e; e = w.next()) if (e.entering) nodes.push([e.node.type, e.node.literal ?? e.node.destination ?? e.node.level ?? null]);
  out[name] = nodes;
}
process.stdout.write(JSON.stringify(out));
'''
mds = {k: v for k, v in files.items() if k.endswith('.md')}
r = subprocess.run(['node', '-e', reader, sys.argv[1]], input=json.dumps(mds), capture_output=True, text=True)
print(json.dumps({'files': files, 'commonmark': json.loads(r.stdout or 'null'), 'error': r.stderr}))
)PY";

// A page written in the editor: its words reach all three formats; pages whose odd dates make
// the same entry name all get their own entry.
TEST(CliArchive, ExportCarriesTheWriting) {
  test_fixtures::TempDir dir("velbrin_cli_export_writing");
  const fs::path db = dir.path() / "lodrane.db";
  // The adjacent raw strings join into one JSON text. Its last block is an empty paragraph, which
  // adds no line to the plain text expected below.
  const std::string document =
      R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2,"blockId":"h"},"content":[{"type":"text","text":"Morning walk"}]},)"
      R"({"type":"paragraph","attrs":{"blockId":"p"},"content":[{"type":"text","text":"the river was "},{"type":"text","marks":[{"type":"bold"}],"text":"loud"},)"
      R"({"type":"text","text":" near "},{"type":"text","marks":[{"type":"link","attrs":{"href":"https://example.org/weir","target":"_blank","rel":null,"class":null,"title":null}}],"text":"the weir"}]},)"
      R"({"type":"list","attrs":{"blockId":"l"},"content":[{"type":"listItem","attrs":{"marker":"task","checked":true},"content":[{"type":"paragraph","content":[{"type":"text","text":"bread"}]}]},)"
      R"({"type":"listItem","attrs":{"marker":"bullet","checked":false},"content":[{"type":"paragraph","content":[{"type":"text","text":"call Åsa"}]}]}]},)"
      R"({"type":"codeBlock","attrs":{"language":"sh","blockId":"c"},"content":[{"type":"text","text":"ls -l"}]},{"type":"paragraph"}]})";
  {
    auto c = test_fixtures::open_schema_db(db);
    ASSERT_TRUE(c.execute("INSERT INTO pages (id, date, page_number, what_matters_now, content_json, created_at, updated_at) "
                          "VALUES ('w', '2024-05-01', 1, 'walk', ?, 'x', 'x')",
                          {document}));
    // The slash, the two dots and the backslash each turn into one underscore, so all three dates
    // become a_b. The pages hold the same text, so the checks below do not tell which date
    // received which number.
    for (const char* date : {"a/b", "a..b", "a\\b"}) {
      ASSERT_TRUE(c.execute("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES (?, ?, 1, ?, 'x', 'x')",
                            {std::string("odd ") + date, std::string(date),
                             R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"odd date"}]}]})"}));
    }
  }
  std::vector<std::string> archives;
  for (const char* format : {"md", "json", "txt"}) {
    const fs::path out = dir.path() / (std::string("pages-") + format + ".zip");
    const Outcome r = cli({"export", "--db", db.string(), "--format", format, "--output", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "exported 4 pages to " + out.string() + "\n");
    archives.push_back(out.string());
  }
  std::vector<std::string> args = {std::string(VELBRIN_SOURCE_DIR) + "/frontend/node_modules/commonmark"};
  args.insert(args.end(), archives.begin(), archives.end());
  const Outcome read = python3(kReadArchives, args);
  ASSERT_EQ(read.code, 0) << read.err;
  // With false as the third argument, a parse error gives a discarded value instead of an
  // exception, and the next line can fail with the script's output in its message.
  const auto seen = nlohmann::json::parse(read.out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << read.out << read.err;
  const auto& files = seen["files"];

  // One entry per page in each archive: the three odd dates numbered in their listed order.
  for (const char* ext : {"md", "json", "txt"}) {
    for (const std::string stem : {"2024-05-01-p1", "a_b-p1", "a_b-p1 (2)", "a_b-p1 (3)"}) {
      EXPECT_TRUE(files.contains(stem + "." + ext)) << stem << "." << ext << " in " << files;
    }
  }
  // 4 pages in 3 formats make 12. The script merges the archives into one map by entry name, where
  // the extensions keep them apart; with all expected names found above, this size rules out extra
  // entries.
  ASSERT_EQ(files.size(), 12u) << files;

  // Markdown: the notes, then the document's blocks as the CommonMark reader finds them.
  ASSERT_TRUE(seen["commonmark"].is_object()) << seen["error"];
  const auto& nodes = seen["commonmark"]["2024-05-01-p1.md"];
  // Gives the first position at or after from, or -1. Both returns are long because a lambda with
  // a deduced return type needs the same type in each.
  auto index_of = [&](const nlohmann::json& node, std::size_t from = 0) {
    for (std::size_t i = from; i < nodes.size(); ++i)
      if (nodes[i] == node) return static_cast<long>(i);
    return -1L;
  };
  const long rule = index_of({"thematic_break", nullptr});
  const long heading = index_of({"heading", 2});
  ASSERT_GE(rule, 0) << nodes;
  EXPECT_GT(heading, rule) << nodes;
  EXPECT_EQ(nodes[heading + 1], nlohmann::json({"text", "Morning walk"})) << nodes;
  // A missing node gives -1, which is never greater than the heading's index, so one comparison
  // covers both presence and place. The order among these nodes is not checked. CommonMark ends a
  // code block's literal with a newline, hence the one after ls -l.
  for (const nlohmann::json& want : {nlohmann::json({"text", "the river was "}), nlohmann::json({"strong", nullptr}),
                                     nlohmann::json({"text", "loud"}), nlohmann::json({"link", "https://example.org/weir"}),
                                     nlohmann::json({"text", "the weir"}), nlohmann::json({"text", "call Åsa"}),
                                     nlohmann::json({"code_block", "ls -l\n"})}) {
    EXPECT_GT(index_of(want, static_cast<std::size_t>(heading)), heading) << want << " in " << nodes;
  }
  // CommonMark has no task items, so the checkbox is looked for in the raw Markdown.
  EXPECT_NE(files["2024-05-01-p1.md"].get<std::string>().find("- [x] bread\n"), std::string::npos) << files["2024-05-01-p1.md"];

  // JSON: the stored document under "content", after "lines".
  const auto page = nlohmann::json::parse(files["2024-05-01-p1.json"].get<std::string>());
  EXPECT_EQ(page["content"], nlohmann::json::parse(document));
  // The parsed object keeps its keys sorted, so the order in which the fields were written can be
  // seen only in the raw text.
  const std::string json_text = files["2024-05-01-p1.json"];
  EXPECT_LT(json_text.find("\"lines\""), json_text.find("\"content\""));

  // Text: the document's plain text.
  EXPECT_EQ(files["2024-05-01-p1.txt"], "Morning walk\nthe river was loud near the weir\nbread\ncall Åsa\nls -l\n");
  EXPECT_EQ(files["a_b-p1 (3).txt"], "odd date\n");
}

TEST(CliArchive, BackupOfAnEncryptedFile) {
  test_fixtures::TempDir dir("velbrin_cli_backup");
  const fs::path db = dir.path() / "secret.db";
  {
    auto conn = crypto::open_keyed(db, kPassphrase);
    ASSERT_TRUE(conn);
    // WAL mode is recorded in the file, so the tool meets it too. When the last connection closes
    // at the end of this block, SQLite moves the log's contents into the database and removes the
    // log.
    ASSERT_TRUE(conn->execute_batch("PRAGMA journal_mode=WAL;"));
    ASSERT_TRUE(db::run_migrations(*conn));
    add_pages(*conn);
  }
  const fs::path copy = dir.path() / "copy.db";
  const Outcome r = cli({"backup", "--db", db.string(), "--output", copy.string()}, std::string(kPassphrase) + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "backup saved to " + copy.string() + "\n");
  EXPECT_EQ(r.err, "database is encrypted. passphrase: ");

  EXPECT_FALSE(db::file_has_plain_header(copy));
  // The plain header text is 15 characters long. Comparing raw bytes checks the copy without
  // relying on the project's own function used above.
  EXPECT_NE(slurp(copy).substr(0, 15), "SQLite format 3");
  const Outcome plain_reader = sqlite3(copy, "SELECT count(*) FROM pages;");
  EXPECT_NE(plain_reader.code, 0);
  EXPECT_NE(plain_reader.err.find("file is not a database"), std::string::npos) << plain_reader.err;
  auto opened = crypto::open_keyed(copy, kPassphrase);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened->query_row("PRAGMA integrity_check", {}, [](const db::Row& row) { return row.text(0); }), "ok");
  EXPECT_EQ(*opened->query_row("SELECT count(*) FROM pages", {}, [](const db::Row& row) { return row.integer(0); }), 4);

  // A mistyped database path: nothing new on disk.
  const Outcome typo = cli({"backup", "--db", (dir.path() / "secrte.db").string(), "--output", (dir.path() / "t.db").string()});
  EXPECT_EQ(typo.code, 1);
  EXPECT_EQ(typo.err, "error: failed to open database for backup: unable to open database file\n");
  EXPECT_EQ(folder(dir.path()), (std::vector<std::string>{"copy.db", "secret.db"}));
}

TEST(CliArchive, BackupUnderItsDefaultName) {
  test_fixtures::TempDir dir("velbrin_cli_backup_name");
  const fs::path db = dir.path() / "plain.db";
  add_pages(test_fixtures::open_schema_db(db));
  Invocation inv;
  inv.args = {"backup", "--db", db.string()};
  inv.cwd = dir.path();
  const Outcome r = run_program(kCli, inv);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  // The pattern must cover the whole output, newline included, and group 1 is the bare file name.
  // The match only points into the string it searched, so r has to outlive m.
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("backup saved to (velbrin-backup-[0-9]{8}-[0-9]{6}\\.db)\n"))) << r.out;
  EXPECT_TRUE(db::file_has_plain_header(dir.path() / m[1].str()));
  // The helper's output ends a row with the byte 0x1e, not a newline, so a count of 4 arrives as 4
  // followed by that byte.
  EXPECT_EQ(sqlite3(dir.path() / m[1].str(), "SELECT count(*) FROM pages;").out, "4\x1e");
  // The engine's rule holds for the chosen name: an existing file is not replaced.
  const Outcome again = cli({"backup", "--db", db.string(), "--output", (dir.path() / m[1].str()).string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "error: backup failed: output file already exists\n");
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
// file's 0100600 becomes 0600. If stat fails, the failure is recorded and the zeroed struct gives
// 0, which equals none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What the tool writes holds the writing: the database it creates (in a folder it creates), the
// archive and the backup are owner-only whatever umask it was started with.
TEST(CliArchive, OwnerOnlyFilesWhateverTheUmask) {
  // A file requested with 0666 would end up as 0644 under 022 and stay 0666 under 0. Neither is
  // the expected 0600, so the result has to come from the tool and not from the umask. The trace
  // prints the mask in decimal, 18 for 022.
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    test_fixtures::TempDir dir("velbrin_cli_modes");
    const fs::path db = dir.path() / "made" / "lodrane.db";
    const mode_t before = ::umask(mask);  // inherited by the tool
    // This run has to come first, as it creates the folder and the database; the export and the
    // backup then work on a file without pages.
    const Outcome created = cli({"--db", db.string(), "status"});
    const Outcome exported = cli({"--db", db.string(), "export", "--output", (dir.path() / "pages.zip").string()});
    const Outcome backed_up = cli({"--db", db.string(), "backup", "--output", (dir.path() / "copy.db").string()});
    ::umask(before);
    // The checks wait until the old umask is back, because a failing ASSERT returns at once and
    // would leave the changed mask to later tests.
    ASSERT_EQ(created.code, 0) << created.err;
    ASSERT_EQ(exported.code, 0) << exported.err;
    ASSERT_EQ(backed_up.code, 0) << backed_up.err;
    EXPECT_EQ(mode_of(dir.path() / "made"), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "pages.zip"), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "copy.db"), 0600u);
  }
}

}  // namespace
}  // namespace velbrin::cli_test
