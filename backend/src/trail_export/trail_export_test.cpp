// The trail folder export on a real database file and real folders, reached through the command
// rows the way the page reaches them; a folder holding links that point outside proves that
// nothing is written outside the chosen folder.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/handle.h"
#include "dispatch/app_context.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "test_fixtures/temp_db.h"
#include "json/write.h"
#include "trail_export/folder.h"
#include "trail_export/records.h"
#include "trail_export/register.h"

namespace velbrin::trail_export {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Stands in for the running program: its state and its data folder.
struct FakeApp : dispatch::AppContext {
  dispatch::StateRegistry registry;
  fs::path dir;
  dispatch::StateRegistry& state() override { return registry; }
  const fs::path& data_dir() const override { return dir; }
};

class TrailExportRows : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_shared<db::DbHandle>(test_fixtures::open_schema_copy(tmp.path() / "lodrane.db"));
    app.registry.manage(db);
    app.dir = tmp.path() / "data";
    fs::create_directories(app.dir / "images");
    fs::create_directories(app.dir / "blobs" / "ab");
    fs::create_directories(outside);
    register_trail_export_commands(table);
  }

  std::string invoke(const std::string& cmd, const nlohmann::json& args, bool with_app = true) {
    auto doc = dispatch::parse_message(nlohmann::json{{"v", 1}, {"kind", "invoke"}, {"cmd", cmd}, {"args", args}}.dump());
    EXPECT_TRUE(doc);
    std::shared_ptr<const dispatch::Document> shared(std::move(*doc));
    const nlohmann::json* payload = &shared->root()["args"];
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    if (!dispatcher.invoke_dispatch(cmd, shared, payload, with_app ? &app : nullptr, [promise](dispatch::Outcome o) {
          promise->set_value(o ? *o : "ERR " + o.error().message);
        }))
      return "UNKNOWN";
    return fut.get();
  }
  void exec(const std::string& sql) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string write(const fs::path& target, const std::string& rel, const std::string& content) {
    return invoke("export_trail_folder_write", {{"targetDir", target.string()}, {"relativePath", rel}, {"content", content}});
  }
  std::string copy(const fs::path& target, const fs::path& src, const std::string& dest) {
    return invoke("export_trail_folder_copy_image",
                  {{"targetDir", target.string()}, {"srcPath", src.string()}, {"destFilename", dest}});
  }
  // Every file below `dir`, as relative paths.
  std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test_fixtures::TempDir tmp{"velbrin_trail_export"};
  fs::path target = tmp.path() / "export";
  fs::path outside = tmp.path() / "outside";
  std::shared_ptr<db::DbHandle> db;
  FakeApp app;
  dispatch::CommandTable table;
  dispatch::Dispatcher dispatcher{table, app.registry};
};

TEST_F(TrailExportRows, RecordsInTheirOrderWithOrphanPinsCounted) {
  EXPECT_EQ(invoke("export_trail_folder_list_data", nlohmann::json::object()),
            R"({"lineages":[],"pages":[],"pins":[],"skipped_orphan_pin_count":0})");
  exec(R"(
    INSERT INTO lineages (id, name, created_at, mode, parent_id) VALUES ('t2', 'b', 'c', 'continuous', NULL),
      ('t1', 'a', 'c', 'discrete', NULL), ('t3', 'child', 'c', 'discrete', 't2');
    INSERT INTO pages (id, date, page_number, lineage_id, what_matters_now, content_json, created_at, updated_at, what_shifted)
      VALUES ('p2', '2024-05-02', 1, NULL, NULL, NULL, 'c', 'u', 'not exported'),
             ('p1', '2024-05-01', 2, 't1', 'w', '{"type":"doc"}', 'c', 'u', NULL);
    INSERT INTO shared_objects (id, lineage_id, source_page_id, object_type, title, content, position, auto_insert,
                                created_at, updated_at, status)
      VALUES ('pin1', 't1', 'p1', 'block', NULL, 'x', 2, 2, 'c', 'u', 'closed'),
             ('pin0', NULL, 'p2', 'block', 'T', 'y', 1, 0, 'c', 'u', 'open'),
             ('orphan', NULL, NULL, 'block', NULL, 'z', 0, 1, 'c', 'u', 'open');
  )");
  EXPECT_EQ(invoke("export_trail_folder_list_data", nlohmann::json::object()),
            R"({"lineages":[)"
            R"({"id":"t1","name":"a","mode":"discrete","parent_id":null,"created_at":"c"},)"
            R"({"id":"t2","name":"b","mode":"continuous","parent_id":null,"created_at":"c"},)"
            R"({"id":"t3","name":"child","mode":"discrete","parent_id":"t2","created_at":"c"}],)"
            R"("pages":[)"
            R"({"id":"p1","date":"2024-05-01","page_number":2,"lineage_id":"t1","what_matters_now":"w",)"
            R"("content_json":"{\"type\":\"doc\"}","created_at":"c","updated_at":"u"},)"
            R"({"id":"p2","date":"2024-05-02","page_number":1,"lineage_id":null,"what_matters_now":null,)"
            R"("content_json":null,"created_at":"c","updated_at":"u"}],)"
            R"("pins":[)"
            R"({"id":"pin0","lineage_id":null,"source_page_id":"p2","object_type":"block","title":"T","content":"y",)"
            R"("position":1,"auto_insert":false,"created_at":"c","updated_at":"u"},)"
            R"({"id":"pin1","lineage_id":"t1","source_page_id":"p1","object_type":"block","title":null,"content":"x",)"
            R"("position":2,"auto_insert":true,"created_at":"c","updated_at":"u"}],)"
            R"("skipped_orphan_pin_count":1})");
  // The index is the same answer without the page texts, which come by id (null for a page
  // without text and for an id that names no page), in the order asked.
  auto all = nlohmann::json::parse(invoke("export_trail_folder_list_data", nlohmann::json::object()));
  for (auto& p : all["pages"]) p.erase("content_json");
  EXPECT_EQ(nlohmann::json::parse(invoke("export_trail_folder_list_index", nlohmann::json::object())), all);
  EXPECT_EQ(invoke("export_trail_folder_page_texts", {{"ids", {"p2", "p1", "gone", "p1"}}}),
            R"([null,"{\"type\":\"doc\"}",null,"{\"type\":\"doc\"}"])");
  EXPECT_EQ(invoke("export_trail_folder_page_texts", {{"ids", nlohmann::json::array()}}), "[]");
  db->lock()->poison();
  for (const char* cmd : {"export_trail_folder_list_data", "export_trail_folder_list_index"}) {
    EXPECT_EQ(invoke(cmd, nlohmann::json::object()), "ERR poisoned lock: another task failed inside") << cmd;
  }
  EXPECT_EQ(invoke("export_trail_folder_page_texts", {{"ids", {"p1"}}}), "ERR poisoned lock: another task failed inside");
}

// The records' answer is written field by field; it must be the generic writer's text exactly,
// whatever the stored texts hold.
TEST(TrailExportRecordsText, IsTheGenericWritersText) {
  TrailExportData d;
  d.lineages.push_back({"t1", "a \"quoted\" \\ name", "discrete", std::nullopt, "c"});
  d.pins.push_back({"pin", "t1", "p1", "block", std::nullopt, "line\nbreak", 3, true, "c", "u"});
  d.skipped_orphan_pin_count = 7;
  const std::string tricky[] = {"", "plain", "tab\tcr\r\x01\x1f del\x7f", "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8c\xb1",
                                "bad \xff\xc3( utf-8 \xed\xa0\x80", R"({"type":"doc","content":[{"text":"\"</script>"}]})"};
  std::int64_t n = -2;
  for (const auto& t : tricky) {
    d.pages.push_back({t, t, n++, t, t, t, t, t});
    d.pages.push_back({"id", "2024-01-01", INT64_MAX, std::nullopt, std::nullopt, std::nullopt, t, t});
  }
  for (bool with_texts : {true, false}) {
    d.with_texts = with_texts;
    EXPECT_EQ(d.to_json_text(), json::dump_compact(d.to_json())) << with_texts;
  }
  EXPECT_EQ(TrailExportData{}.to_json_text(), json::dump_compact(TrailExportData{}.to_json()));
}

TEST_F(TrailExportRows, PrepareReadiesTheFolder) {
  auto prepare = [&](const fs::path& dir, bool overwrite) {
    return invoke("export_trail_folder_prepare", {{"targetDir", dir.string()}, {"overwrite", overwrite}});
  };
  EXPECT_EQ(prepare(target / "deep", false), "null");
  EXPECT_TRUE(fs::is_directory(target / "deep" / "images"));
  // Only an images folder from an earlier export is still "not empty".
  EXPECT_EQ(prepare(target / "deep", false), "ERR folder is not empty");
  EXPECT_EQ(prepare(target / "deep", true), "null");
  fs::create_directories(target / "empty");
  EXPECT_EQ(prepare(target / "empty", false), "null");
  EXPECT_EQ(tree(target / "empty"), std::vector<std::string>{"images"});
  put(target / "file", "x");
  EXPECT_EQ(prepare(target / "file", true), "ERR target exists and is not a folder");
  EXPECT_EQ(prepare("", false), "ERR empty target path");
  EXPECT_EQ(prepare(target / "file" / "below", false), "ERR create target dir: Not a directory");
}

TEST_F(TrailExportRows, WritesStayInsideTheTarget) {
  ASSERT_EQ(invoke("export_trail_folder_prepare", {{"targetDir", target.string()}, {"overwrite", false}}), "null");
  const struct {
    std::string rel, answer;
  } cases[] = {
      {"a/./b.md", "null"},
      {"../x.md", "ERR parent-dir traversal rejected"},
      {"a/../../x.md", "ERR parent-dir traversal rejected"},
      {"/tmp/x.md", "ERR relative_path must not be absolute"},
      {std::string("a\0b.md", 6), "ERR path escapes target dir"},
      {"./", "ERR write file: Is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(target, c.rel, "one"), c.answer) << c.rel;
  EXPECT_EQ(slurp(target / "a" / "b.md"), "one");
  EXPECT_EQ(write(target, "a/b.md", "two"), "null");
  EXPECT_EQ(slurp(target / "a" / "b.md"), "two");

  // Links inside the target pointing outside: a folder link, a file link, and the images folder.
  put(outside / "victim.md", "untouched");
  fs::create_directory_symlink(outside, target / "out");
  fs::create_symlink(outside / "victim.md", target / "evil.md");
  EXPECT_EQ(write(target, "out/x.md", "bad"), "ERR path escapes target dir");
  EXPECT_EQ(write(target, "out/new/x.md", "bad"), "ERR path escapes target dir");
  // The link under the name is replaced by the file; what it pointed at stays as it was.
  EXPECT_EQ(write(target, "evil.md", "mine"), "null");
  EXPECT_FALSE(fs::is_symlink(target / "evil.md"));
  EXPECT_EQ(slurp(target / "evil.md"), "mine");
  fs::remove_all(target / "images");
  fs::create_directory_symlink(outside, target / "images");
  put(app.dir / "images" / "a.png", "png");
  EXPECT_EQ(copy(target, app.dir / "images" / "a.png", "a.png"), "ERR path escapes target dir");
  EXPECT_EQ(tree(outside), std::vector<std::string>{"victim.md"});
  EXPECT_EQ(slurp(outside / "victim.md"), "untouched");
}

TEST_F(TrailExportRows, ABatchWritesInOrderAndStopsAtTheFirstFailingFile) {
  ASSERT_EQ(invoke("export_trail_folder_prepare", {{"targetDir", target.string()}, {"overwrite", false}}), "null");
  put(outside / "victim.md", "untouched");
  fs::create_directory_symlink(outside, target / "out");
  fs::create_symlink(outside / "victim.md", target / "evil.md");
  auto batch = [&](const std::vector<std::pair<std::string, std::string>>& files, bool sync) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, content] : files) list.push_back({{"path", path}, {"content", content}});
    return invoke("export_trail_folder_write_batch", {{"targetDir", target.string()}, {"files", list}, {"sync", sync}});
  };
  const struct {
    std::vector<std::pair<std::string, std::string>> files;
    std::string answer;
    std::vector<std::string> tree;  // below the target, after the call
  } cases[] = {
      // Folders made on the way, a file replaced within the batch, a link under a name replaced.
      {{{"t/a.md", "1"}, {"t/sub/b.md", "2"}, {"t/a.md", "3"}, {"evil.md", "mine"}},
       "null",
       {"evil.md", "images", "out", "t", "t/a.md", "t/sub", "t/sub/b.md"}},
      // A link planted as a folder: refused by name, the files before it stay, none after it.
      {{{"u/c.md", "4"}, {"out/x.md", "bad"}, {"u/d.md", "5"}},
       "ERR out/x.md: path escapes target dir",
       {"evil.md", "images", "out", "t", "t/a.md", "t/sub", "t/sub/b.md", "u", "u/c.md"}},
      {{{"u/e.md", "6"}, {"u/../../x.md", "bad"}}, "ERR u/../../x.md: parent-dir traversal rejected",
       {"evil.md", "images", "out", "t", "t/a.md", "t/sub", "t/sub/b.md", "u", "u/c.md", "u/e.md"}},
      {{{"/tmp/x.md", "bad"}}, "ERR /tmp/x.md: relative_path must not be absolute",
       {"evil.md", "images", "out", "t", "t/a.md", "t/sub", "t/sub/b.md", "u", "u/c.md", "u/e.md"}},
      {{{"t/sub", "bad"}}, "ERR t/sub: write file: Is a directory",
       {"evil.md", "images", "out", "t", "t/a.md", "t/sub", "t/sub/b.md", "u", "u/c.md", "u/e.md"}},
      {{}, "null", {"evil.md", "images", "out", "t", "t/a.md", "t/sub", "t/sub/b.md", "u", "u/c.md", "u/e.md"}},
  };
  for (const auto& c : cases) {
    for (bool sync : {false, true}) {
      EXPECT_EQ(batch(c.files, sync), c.answer) << (c.files.empty() ? "" : c.files.back().first) << " sync " << sync;
      EXPECT_EQ(tree(target), c.tree) << (c.files.empty() ? "" : c.files.back().first);
    }
  }
  // A batch large enough to be written on several threads, failing at its 70th file (a folder
  // stands under the name): the 69 files before it are written whole, none after it appears, and
  // no temporary file is left behind.
  {
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 200; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "m/%03d.md", i);
      many.emplace_back(i == 69 ? std::string("t/sub") : std::string(name), std::string(1000 + i, 'a' + i % 26));
    }
    EXPECT_EQ(batch(many, false), "ERR t/sub: write file: Is a directory");
    std::vector<std::string> want{"m"};
    for (int i = 0; i < 69; ++i) want.push_back(many[i].first);
    std::vector<std::string> got;
    for (const auto& rel : tree(target)) {
      if (rel.starts_with("m")) got.push_back(rel);
    }
    EXPECT_EQ(got, want);
    for (int i = 0; i < 69; ++i) EXPECT_EQ(slurp(target / many[i].first), many[i].second) << many[i].first;
    // The same batch without the failing file: every file written.
    many[69].first = "m/069.md";
    EXPECT_EQ(batch(many, true), "null");
    for (const auto& [path, content] : many) EXPECT_EQ(slurp(target / path), content) << path;
    fs::remove_all(target / "m");
  }
  EXPECT_EQ(slurp(target / "t" / "a.md"), "3");
  EXPECT_EQ(slurp(target / "t" / "sub" / "b.md"), "2");
  EXPECT_EQ(slurp(target / "evil.md"), "mine");
  EXPECT_FALSE(fs::is_symlink(target / "evil.md"));
  EXPECT_EQ(tree(outside), std::vector<std::string>{"victim.md"});
  EXPECT_EQ(slurp(outside / "victim.md"), "untouched");

  // A file without its text refuses the whole call before anything is written.
  const std::string missing = invoke("export_trail_folder_write_batch",
                                     {{"targetDir", target.string()}, {"files", {{{"path", "v/new.md"}}}}});
  EXPECT_EQ(missing.rfind("ERR invalid args `files` for command `export_trail_folder_write_batch`: ", 0), 0u) << missing;
  EXPECT_FALSE(fs::exists(target / "v"));
  // The target itself gone: the flush names its step.
  EXPECT_EQ(trail_export::sync_export_folder((tmp.path() / "gone").string()).error().message,
            "sync export folder: No such file or directory");
}

TEST_F(TrailExportRows, AnExportsNumberedBatchesAreWrittenInOrderAndNoneAfterAFailure) {
  ASSERT_EQ(invoke("export_trail_folder_prepare", {{"targetDir", target.string()}, {"overwrite", false}}), "null");
  auto batch = [&](const std::string& id, int seq, const std::vector<std::pair<std::string, std::string>>& files,
                   bool sync = false) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, content] : files) list.push_back({{"path", path}, {"content", content}});
    return invoke("export_trail_folder_write_batch",
                  {{"targetDir", target.string()}, {"files", list}, {"sync", sync}, {"exportId", id}, {"seq", seq}});
  };
  // Batch 1 sent first waits for batch 0: the file both write holds batch 1's text.
  auto second = std::async(std::launch::async, [&] { return batch("e1", 1, {{"t/a.md", "one"}, {"t/b.md", "b"}}); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(batch("e1", 0, {{"t/a.md", "zero"}}), "null");
  EXPECT_EQ(second.get(), "null");
  EXPECT_EQ(slurp(target / "t" / "a.md"), "one");
  // A failing batch: its files before the failure stay, and the batches after it (one already
  // waiting for it) write nothing.
  auto after = std::async(std::launch::async, [&] { return batch("e1", 3, {{"t/d.md", "d"}}); });
  EXPECT_EQ(batch("e1", 2, {{"t/c.md", "c"}, {"../x.md", "bad"}}), "ERR ../x.md: parent-dir traversal rejected");
  EXPECT_EQ(after.get(), "ERR an earlier batch of this export failed");
  EXPECT_EQ(batch("e1", 4, {{"t/e.md", "e"}}, true), "ERR an earlier batch of this export failed");
  EXPECT_EQ(tree(target), (std::vector<std::string>{"images", "t", "t/a.md", "t/b.md", "t/c.md"}));

  // Exports left unfinished (the page went away) give way to newer ones, their files whole.
  for (int i = 0; i < 6; ++i) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int f = 0; f < 40; ++f) files.emplace_back(fmt::format("gone{}/{}.md", i, f), std::string(5000, 'x'));
    EXPECT_EQ(batch(fmt::format("gone{}", i), 0, files), "null");
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(slurp(target / fmt::format("gone{}", i) / "39.md"), std::string(5000, 'x')) << i;

  // A whole export: its batches, its images and the README with the flush of all of it; then the
  // export is over (a further batch of it, as one of an export never started, writes nothing) and
  // no temporary file is left.
  put(app.dir / "images" / "p.png", "png bytes");
  EXPECT_EQ(batch("e3", 0, {{"u/a.md", "a"}, {"u/sub/b.md", "b"}}), "null");
  const std::string copied = invoke(
      "export_trail_folder_copy_images",
      {{"targetDir", target.string()},
       {"images", {{{"srcPath", (app.dir / "images" / "p.png").string()}, {"destFilename", "p.png"}}}},
       {"exportId", "e3"}});
  EXPECT_EQ(copied, R"({"resolved":1,"copied":1,"error":null})");
  EXPECT_EQ(batch("e3", 1, {{"README.md", "readme"}}, true), "null");
  EXPECT_EQ(slurp(target / "README.md"), "readme");
  EXPECT_EQ(slurp(target / "u" / "sub" / "b.md"), "b");
  EXPECT_EQ(slurp(target / "images" / "p.png"), "png bytes");
  EXPECT_EQ(batch("e3", 2, {{"late.md", "x"}}), "ERR write batch: the export's earlier batches never arrived");
  EXPECT_FALSE(fs::exists(target / "late.md"));
  for (const auto& rel : tree(target)) EXPECT_FALSE(rel.ends_with(".part")) << rel;
}

TEST_F(TrailExportRows, ImagesComeOnlyFromTheDataFolder) {
  const fs::path img = app.dir / "images" / "x.png";
  const fs::path blob = app.dir / "blobs" / "ab" / "abcd";
  put(img, "image bytes");
  put(blob, "blob bytes");
  put(outside / "secret", "secret");
  fs::create_symlink(outside / "secret", app.dir / "images" / "link.png");
  ASSERT_EQ(mkfifo((app.dir / "images" / "fifo.png").c_str(), 0600), 0);
  // Names in the target's images folder that are no plain file: left alone.
  const auto prepare = [&](const fs::path& to) {
    ASSERT_EQ(invoke("export_trail_folder_prepare", {{"targetDir", to.string()}, {"overwrite", false}}), "null");
    fs::create_directories(to / "images" / "d.png");
    fs::create_symlink(outside / "secret", to / "images" / "l.png");
  };
  prepare(target);

  const struct {
    fs::path src;
    std::string dest, answer;
  } cases[] = {
      {img, "x.png", "true"},
      {img, "x.png", "false"},  // already copied: never again
      {blob, "sub/b.bin", "true"},
      {outside / "secret", "s1", "false"},
      {app.dir / "images" / ".." / ".." / "outside" / "secret", "s2", "false"},
      {app.dir / "images" / "link.png", "s3", "false"},
      {app.dir / "images" / "fifo.png", "s4", "false"},
      {app.dir / "images", "s5", "false"},
      {app.dir / "images" / "missing.png", "s6", "false"},
      {img, "d.png", "false"},
      {img, "l.png", "false"},
      {img, "../x.png", "ERR parent-dir traversal rejected"},
      {img, "", "false"},  // the images folder itself
  };
  const std::vector<std::string> copied_tree{"d.png", "l.png", "sub", "sub/b.bin", "x.png"};
  for (const auto& c : cases) EXPECT_EQ(copy(target, c.src, c.dest), c.answer) << c.src << " -> " << c.dest;
  EXPECT_EQ(slurp(target / "images" / "x.png"), "image bytes");
  EXPECT_EQ(slurp(target / "images" / "sub" / "b.bin"), "blob bytes");
  EXPECT_EQ(tree(target / "images"), copied_tree);
  EXPECT_EQ(fs::read_symlink(target / "images" / "l.png"), outside / "secret");
  // The batched copy answers each case alike (one call per case, so that a failing one ends no other).
  const fs::path second = tmp.path() / "second";
  prepare(second);
  for (const auto& c : cases) {
    const std::string want = c.answer.starts_with("ERR ")
                                 ? R"({"resolved":1,"copied":0,"error":")" + c.answer.substr(4) + "\"}"
                                 : R"({"resolved":1,"copied":)" + std::string(c.answer == "true" ? "1" : "0") + R"(,"error":null})";
    EXPECT_EQ(invoke("export_trail_folder_copy_images",
                     {{"targetDir", second.string()}, {"images", {{{"srcPath", c.src.string()}, {"destFilename", c.dest}}}}}),
              want)
        << c.src << " -> " << c.dest;
  }
  EXPECT_EQ(slurp(second / "images" / "x.png"), "image bytes");
  EXPECT_EQ(tree(second / "images"), copied_tree);
  EXPECT_EQ(fs::read_symlink(second / "images" / "l.png"), outside / "secret");
  // Outside the program there is no data folder, so nothing is copied.
  EXPECT_EQ(invoke("export_trail_folder_copy_image",
                   {{"targetDir", target.string()}, {"srcPath", img.string()}, {"destFilename", "y.png"}}, false),
            "false");
}

TEST_F(TrailExportRows, TheBatchedImageCopyResolvesBlobsAndStopsAtTheFirstFailure) {
  ASSERT_EQ(invoke("export_trail_folder_prepare", {{"targetDir", target.string()}, {"overwrite", false}}), "null");
  const fs::path img = app.dir / "images" / "x.png";
  put(img, "image bytes");
  put(app.dir / "blobs" / "ab" / "abcd", "blob bytes");
  put(outside / "secret", "secret");
  const auto by_path = [](const fs::path& src, const std::string& dest) {
    return nlohmann::json{{"srcPath", src.string()}, {"destFilename", dest}};
  };
  const auto by_hash = [](const std::string& hash, const std::string& dest) {
    return nlohmann::json{{"blobHash", hash}, {"destFilename", dest}};
  };
  const auto copy_all = [&](const nlohmann::json& images, bool with_app = true) {
    return invoke("export_trail_folder_copy_images", {{"targetDir", target.string()}, {"images", images}}, with_app);
  };
  // A blob without a local file (or with a hash that names none) has no source and is not
  // counted; a source outside the data folder is counted but not copied; the failing copy ends
  // the copies, and nothing after it is copied.
  EXPECT_EQ(copy_all({by_hash("abcd", "abcd.png"), by_hash("abff", "gone.png"), by_hash("../ab", "bad.png"),
                      by_path(img, "x.png"), by_path(outside / "secret", "s.png"), by_path(img, "../x.png"),
                      by_hash("abcd", "after.png")}),
            R"({"resolved":5,"copied":2,"error":"parent-dir traversal rejected"})");
  EXPECT_EQ(slurp(target / "images" / "abcd.png"), "blob bytes");
  EXPECT_EQ(tree(target / "images"), (std::vector<std::string>{"abcd.png", "x.png"}));
  // Again over the same folder: the same bytes are left in place and not counted.
  put(img, "new image bytes");
  EXPECT_EQ(copy_all({by_hash("abcd", "abcd.png"), by_path(img, "x.png")}), R"({"resolved":2,"copied":1,"error":null})");
  EXPECT_EQ(slurp(target / "images" / "x.png"), "new image bytes");
  // Outside the program there is no data folder: no blob resolves and nothing is copied.
  EXPECT_EQ(copy_all({by_hash("abcd", "abcd.png"), by_path(img, "y.png")}, false), R"({"resolved":1,"copied":0,"error":null})");
  EXPECT_EQ(copy_all(nlohmann::json::array()), R"({"resolved":0,"copied":0,"error":null})");
  // Enough images to be copied on several threads, the 30th failing: the 29 before it are in
  // place whole, none after it appears and no temporary file is left.
  {
    nlohmann::json many = nlohmann::json::array();
    std::vector<std::string> want{"abcd.png", "x.png"};
    for (int i = 0; i < 80; ++i) {
      const std::string name = "m" + std::to_string(100 + i) + ".png";
      many.push_back(by_path(img, i == 29 ? "../" + name : name));
      if (i < 29) want.push_back(name);
    }
    EXPECT_EQ(copy_all(many), R"({"resolved":80,"copied":29,"error":"parent-dir traversal rejected"})");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(target / "images"), want);
    EXPECT_EQ(slurp(target / "images" / "m128.png"), "new image bytes");
  }
  const std::string bad = copy_all({{{"blobHash", "abcd"}}});
  EXPECT_EQ(bad.rfind("ERR invalid args `images` for command `export_trail_folder_copy_images`: ", 0), 0u) << bad;
}

TEST_F(TrailExportRows, ACopyOverAnEarlierExportReplacesOnlyChangedImages) {
  ASSERT_EQ(invoke("export_trail_folder_prepare", {{"targetDir", target.string()}, {"overwrite", false}}), "null");
  const fs::path img = app.dir / "images" / "a.png";
  fs::create_directories(target / "images" / "dir.png");
  const struct {
    std::string bytes, dest, answer;
  } steps[] = {
      {"first", "a.png", "true"},
      {"first", "a.png", "false"},        // same bytes: left as it is
      {"second, longer", "a.png", "true"},  // other bytes: replaced
      {"", "a.png", "true"},              // an empty image is still other bytes
      {"", "a.png", "false"},
      {"x", "dir.png", "false"},          // a folder under the name is left alone
  };
  for (const auto& s : steps) {
    put(img, s.bytes);
    EXPECT_EQ(copy(target, img, s.dest), s.answer) << s.bytes << " -> " << s.dest;
    if (s.dest == "a.png") {
      EXPECT_EQ(slurp(target / "images" / "a.png"), s.bytes);
    }
  }
  // No temporary file is left behind.
  EXPECT_EQ(tree(target / "images"), (std::vector<std::string>{"a.png", "dir.png"}));
}

TEST_F(TrailExportRows, ZipShareIsRefusedAfterItsArgumentsRead) {
  const std::string refused = "ERR export to one zip works on android; here, export to a folder";
  EXPECT_EQ(invoke("export_trail_zip_share", {{"files", nlohmann::json::array()}, {"images", nlohmann::json::array()},
                                              {"readme", nullptr}}),
            refused);
  EXPECT_EQ(invoke("export_trail_zip_share",
                   {{"files", {{{"path", "a.md"}, {"content", "x"}}}},
                    {"images", {{{"srcPath", "/x"}, {"destFilename", "x"}}}},
                    {"readme", {{"path", "README.md"}, {"content", "r"}}}}),
            refused);
  const std::string missing = invoke("export_trail_zip_share", {{"files", {{{"path", "a.md"}}}}, {"images", nlohmann::json::array()}});
  EXPECT_EQ(missing.rfind("ERR invalid args `files` for command `export_trail_zip_share`: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("content"), std::string::npos) << missing;
  auto written = tree(tmp.path());
  std::erase_if(written, [](const std::string& p) { return p.starts_with("lodrane.db"); });
  EXPECT_EQ(written, (std::vector<std::string>{"data", "data/blobs", "data/blobs/ab", "data/images", "outside"}));
}

}  // namespace
}  // namespace velbrin::trail_export
