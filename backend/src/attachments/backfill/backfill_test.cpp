// The attachment and image rows reached the way the page reaches them, and the local-image
// backfill, on a real database file and a real data folder.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "attachments/backfill/images.h"
#include "attachments/backfill/objects.h"
#include "attachments/backfill/register.h"
#include "attachments/blob_store.h"
#include "commands/register.h"
#include "dispatch/app_context.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "op_log/hlc.h"
#include "sync/config/worker_slot.h"
#include "sync/keys.h"
#include "sync/wire/fault_server.h"
#include "test_fixtures/temp_db.h"

namespace velbrin::attachments::backfill {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Stands in for the running application: the handlers get their shared state and the data folder
// from here, so a test can point both at its own temporary folder.
class FakeApp : public dispatch::AppContext {
 public:
  explicit FakeApp(fs::path dir) : dir_(std::move(dir)) {}
  dispatch::StateRegistry& state() override { return state_; }
  const fs::path& data_dir() const override { return dir_; }

 private:
  dispatch::StateRegistry state_;
  fs::path dir_;
};

class AttachmentRows : public ::testing::Test {
 protected:
  // Puts the database, an engine loaded from that database's own clock and an empty worker slot
  // into the registry before any command runs. The guard that lends the connection to the load is
  // a temporary, released at the end of its statement.
  void SetUp() override {
    app.state().manage(db);
    app.state().manage(*hlc::load(db->lock()->conn()));
    app.state().manage(std::make_shared<sync::config::WorkerSlot>());
    // The opener notes the path instead of starting a program, so a test can check afterwards what
    // would have been opened.
    register_attachment_commands(table, [this](const std::string& p) -> Result<void> {
      opened.push_back(p);
      return ok();
    });
  }

  // Sends a command through the dispatcher and blocks until it is answered. A success gives the
  // answer's JSON text, a failure "ERR " and the message, an unregistered command "UNKNOWN". Args
  // must be valid JSON text, as it is pasted into the message unchanged.
  std::string invoke(const std::string& cmd, const std::string& args) {
    auto doc = dispatch::parse_message(R"({"v":1,"kind":"invoke","cmd":")" + cmd + R"(","args":)" + args + "}");
    EXPECT_TRUE(doc) << args;
    std::shared_ptr<const dispatch::Document> shared(std::move(*doc));
    // The payload points into the parsed document, so the shared document travels with it. The
    // promise is shared as well, because the callback holds its own copy and may run after
    // invoke_dispatch has returned.
    const nlohmann::json* payload = &shared->root()["args"];
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    if (!dispatcher.invoke_dispatch(cmd, shared, payload, &app, [promise](dispatch::Outcome o) {
          promise->set_value(o ? *o : "ERR " + o.error().message);
        }))
      return "UNKNOWN";
    return fut.get();
  }
  // Reads the first column of the first row, so it serves any query answering one integer, not
  // just counts. It takes the database lock itself; call it with no guard held.
  std::int64_t count(const std::string& sql) {
    auto g = db->lock();
    return *g->conn().query_row(sql, {}, [](const db::Row& r) { return r.integer(0); });
  }

  // A picture under images/ and the content of a page that shows it as a local image.
  std::string local_image_page() {
    fs::create_directories(dir.path() / "images");
    const fs::path pic = dir.path() / "images" / "p.png";
    std::ofstream(pic) << "png bytes";
    return json{{"type", "doc"},
                {"content", json::array({json{{"type", "localImage"}, {"attrs", {{"localPath", pic.string()}}}}})}}
        .dump();
  }
  // Pages get the ids p0, p1 and so on, with page numbers from 1, all on one date and with the
  // same content. They therefore all show the same picture.
  void insert_pages(int n, const std::string& content) {
    auto g = db->lock();
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(g->conn().execute(
          "INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES (?1, '2024-03-01', ?2, "
          "?3, '2024-03-01T00:00:00+00:00', '2024-03-01T00:00:00+00:00')",
          {"p" + std::to_string(i), i + 1, content}));
  }

  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // database file lies in it, and the dispatcher last because it is built from the table and the
  // registry.
  test_fixtures::TempDir dir{"velbrin_attachment_rows"};
  std::shared_ptr<db::DbHandle> db =
      std::make_shared<db::DbHandle>(test_fixtures::open_schema_copy(dir.path() / "lodrane.db"));
  FakeApp app{dir.path()};
  std::vector<std::string> opened;
  dispatch::CommandTable table;
  dispatch::Dispatcher dispatcher{table, app.state()};
};

TEST_F(AttachmentRows, AnswersAndErrorTexts) {
  // The bytes 104 and 105 sent below are the letters h and i, so the expected hash can be computed
  // here independently of the command.
  const std::string hi_hash = sha256_hex(std::vector<std::uint8_t>{'h', 'i'});
  auto added = json::parse(invoke("attachment_add_bytes", R"({"bytes":[104,105],"filename":"hi.txt"})"));
  EXPECT_EQ(added["blob_hash"], hi_hash);
  EXPECT_EQ(added["mime_type"], "text/plain");
  EXPECT_EQ(added["sync"], false);
  EXPECT_EQ(added["has_local"], true);
  // Explicit nulls must act like absent keys: the type is again taken from the file name. Adding
  // the same bytes twice also yields the same hash, which is why the table holds one row at the
  // end.
  auto nulls = json::parse(
      invoke("attachment_add_bytes", R"({"bytes":[104,105],"filename":"hi.txt","mimeType":null,"sync":null})"));
  EXPECT_EQ(nulls["blob_hash"], hi_hash);
  EXPECT_EQ(nulls["mime_type"], "text/plain");

  // A blob lies under blobs, in a folder named after the first two characters of its hash, with
  // the whole hash as its file name.
  const std::string blob = (dir.path() / "blobs" / hi_hash.substr(0, 2) / hi_hash).string();
  // The cases share one database and run in order. The local size of 2 is that of the two-byte
  // blob stored above, and the switch to sync near the end is what the later query on the sync
  // column sees as 1.
  struct Case {
    std::string cmd, args, answer;
  } cases[] = {
      {"attachment_add_bytes", R"({"bytes":[1,300],"filename":"x"})",
       "ERR invalid args `bytes` for command `attachment_add_bytes`: invalid value: integer `300`, expected u8"},
      {"attachment_add_bytes", R"({"bytes":[],"filename":"x"})", "ERR file is empty"},
      {"attachment_local_src", R"({"blobHash":")" + hi_hash + R"("})", json(blob).dump()},
      {"attachment_local_src", R"({"blobHash":")" + std::string(64, 'a') + R"("})", "null"},
      {"attachment_open", R"({"blobHash":")" + hi_hash + R"("})",
       "ERR invalid args `filename` for command `attachment_open`: command attachment_open missing required key "
       "filename"},
      {"attachment_open", R"({"blobHash":")" + hi_hash + R"(","filename":"hi.txt"})", "null"},
      {"attachment_local_bytes", "{}", "2"},
      {"attachment_gc", "{}", "0"},
      {"attachment_set_sync", R"({"blobHash":")" + hi_hash + R"(","sync":true})", "null"},
      {"save_image_bytes", R"({"bytes":[1],"ext":"a/b"})", "ERR image extension must not hold a path separator"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.cmd, c.args), c.answer) << c.cmd << " " << c.args;
  // The extension ends up in a file name: anything but 1-16 ASCII letters or digits is refused.
  const std::string refused = "ERR image extension must be 1 to 16 ASCII letters or digits";
  // The refusals cover nothing at all, dots with nothing after them, a space, a semicolon, an
  // inner dot, a letter outside ASCII and, last, 17 letters, one more than allowed.
  for (const char* ext : {"", ".", "..", "p g", "png;rm", "x.png", "ÄPNG", "pngpngpngpngpngpn"}) {
    EXPECT_EQ(invoke("save_image_bytes", json{{"bytes", {1}}, {"ext", ext}}.dump()), refused) << ext;
  }
  // Leading dots are dropped and capitals lowered, so "...Webp2" ends as ".webp2". The second
  // extension is exactly 16 characters long and still accepted.
  for (const auto& [ext, ending] : {std::pair{"...Webp2", ".webp2"}, {"abcdefghij123456", ".abcdefghij123456"}}) {
    const auto path = json::parse(invoke("save_image_bytes", json{{"bytes", {1}}, {"ext", ext}}.dump()));
    ASSERT_TRUE(path.is_string()) << ext;
    EXPECT_TRUE(path.get<std::string>().ends_with(ending)) << path;
  }
  // Two open calls were made, but the one without a filename was refused, so a single path was
  // handed to the opener.
  EXPECT_EQ(opened, std::vector<std::string>{blob});
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(count("SELECT sync FROM attachments"), 1);
  // Searching backwards from position 0 matches at the very start or not at all, so this is a
  // prefix check; the rest of the message is left open.
  EXPECT_EQ(invoke("attachment_add", R"({"sourcePath":"/no/such/file"})").rfind("ERR read source: ", 0), 0u);
  auto listed = json::parse(invoke("attachment_list", "{}"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].begin().key(), "blob_hash");
}

// Switching sharing off deletes the object at the relay. A relay that takes the request and then
// says nothing must not hold up the command thread: a page save sent right after the switch is
// answered at once, while the deletion still waits.
TEST_F(AttachmentRows, APageSaveIsAnsweredWhileTheRelayDeletionHangs) {
  using namespace std::chrono_literals;
  // Atomic, because the handler may be adding to it while the loop further down polls it.
  std::atomic<int> deletes{0};
  sync::wire::testing::FaultServer relay([&](const sync::wire::testing::SeenRequest& r) {
    if (r.head.rfind("DELETE ", 0) == 0) ++deletes;
    return std::vector<sync::wire::testing::Step>{{"", 120s}};  // never answers while the test runs
  });
  // The fixture registers the attachment rows alone; the page save in this test needs the page
  // rows too.
  commands::register_page_commands(table);
  const std::string hash = json::parse(invoke("attachment_add_bytes", R"({"bytes":[1,2,3],"filename":"f.bin","sync":true})"))["blob_hash"].get<std::string>();
  const auto device = sync::keys::generate_device_identity();
  {
    auto g = db->lock();
    const auto& c = g->conn();
    ASSERT_TRUE(sync::keys::store_device_keys(c, device));
    // The row must exist before the update: an update that matches no row changes nothing and
    // still succeeds.
    ASSERT_TRUE(c.execute("INSERT OR IGNORE INTO sync_state (id) VALUES (1)"));
    ASSERT_TRUE(c.execute("UPDATE sync_state SET enabled = 1, relay_url = ?1, user_id = ?2, device_id = ?3 WHERE id = 1",
                          {relay.url(), "6f1c1a52-8f5e-4d3b-9a0e-2b1f9c7d4e11", device.device_id.to_string()}));
    // Makes the attachment look already uploaded. With an object key and an epoch on the row,
    // switching sharing off has an object to delete at the relay.
    ASSERT_TRUE(c.execute("UPDATE attachments SET object_key = ?1, object_epoch = 0 WHERE blob_hash = ?2",
                          {std::string(64, 'c'), hash}));
    ASSERT_TRUE(c.execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('p', "
                          "'2024-03-01', 1, '2024-03-01T00:00:00+00:00', '2024-03-01T00:00:00+00:00')"));
  }
  const auto started = std::chrono::steady_clock::now();
  // The switch gets its own thread because invoke blocks until the answer arrives; if it did wait
  // for the relay, the test could still go on to the page save.
  auto off = std::async(std::launch::async, [&] {
    return invoke("attachment_set_sync", json{{"blobHash", hash}, {"sync", false}}.dump());
  });
  while (deletes.load() == 0 && std::chrono::steady_clock::now() - started < 10s) std::this_thread::sleep_for(5ms);
  // The save is timed only once the deletion has reached the relay. Otherwise it might finish
  // before the deletion began and prove nothing.
  ASSERT_EQ(deletes.load(), 1) << "the relay never heard the deletion";
  const auto saving = std::chrono::steady_clock::now();
  const std::string doc = R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"kept"}]}]})";
  EXPECT_EQ(invoke("save_page_content", json{{"pageId", "p"}, {"contentJson", doc}, {"yjsState", nullptr}}.dump()), "null");
  // One second is far below the 120 the relay stays silent, so a save that had to wait for the
  // deletion would miss this limit clearly.
  EXPECT_LT(std::chrono::steady_clock::now() - saving, 1s);
  // The switch must have been answered as well, although its request to the relay is still
  // hanging.
  ASSERT_EQ(off.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(off.get(), "null");
  // The switch itself is complete: the flag is off, the object forgotten, the retraction recorded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE sync = 0 AND object_key IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE content_json LIKE '%kept%'"), 1);
}

TEST_F(AttachmentRows, ImageFilesLandInTheImageFolder) {
  // Neither "noext" nor ".hidden" has an extension: a leading dot alone starts a hidden name. Both
  // are therefore expected to be stored as ".png", while "pic.JPEG" keeps its own extension in
  // lower case.
  const fs::path noext = dir.path() / "noext";
  const fs::path hidden = dir.path() / ".hidden";
  const fs::path jpeg = dir.path() / "pic.JPEG";
  for (const auto& p : {noext, hidden, jpeg}) std::ofstream(p) << "image bytes";
  const fs::path fifo = dir.path() / "pipe.png";
  // Opening a pipe for reading normally blocks until somebody writes to it. The command has to
  // refuse it by its file type, or the test would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string cmd, args, ending;
  } cases[] = {
      {"save_image_bytes", R"({"bytes":[1,2],"ext":".PNG"})", ".png"},
      {"save_image_bytes", R"({"bytes":[1,2],"ext":"..Gif"})", ".gif"},
      {"save_image_file", json{{"srcPath", noext.string()}}.dump(), ".png"},
      {"save_image_file", json{{"srcPath", hidden.string()}}.dump(), ".png"},
      {"save_image_file", json{{"srcPath", jpeg.string()}}.dump(), ".jpeg"},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.cmd, c.args);
    ASSERT_EQ(answer.rfind("ERR", 0), std::string::npos) << answer;
    const fs::path p = json::parse(answer).get<std::string>();
    EXPECT_EQ(p.parent_path(), dir.path() / "images") << answer;
    EXPECT_TRUE(p.filename().string().ends_with(c.ending)) << answer;
    // Every stored name has 36 characters before the ending, whatever the source was called: 40 in
    // all with ".png" and 41 with ".jpeg".
    EXPECT_EQ(p.filename().string().size(), 36 + c.ending.size()) << answer;
    EXPECT_TRUE(fs::is_regular_file(p)) << answer;
  }
  EXPECT_EQ(invoke("save_image_file", json{{"srcPath", fifo.string()}}.dump()), "ERR not a regular file");
}

TEST_F(AttachmentRows, BackfillTurnsLocalImagesIntoAttachments) {
  fs::create_directories(dir.path() / "images");
  const fs::path beach = dir.path() / "images" / "beach.jpg";
  std::ofstream(beach) << "jpeg bytes";
  const fs::path outside = dir.path() / "outside.jpg";
  std::ofstream(outside) << "not in images";
  // The link itself lies in the images folder while its target does not, so a check of the written
  // path alone would let it through.
  fs::create_symlink(outside, dir.path() / "images" / "link.jpg");
  const fs::path pipe = dir.path() / "images" / "pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto node = [](const json& attrs) { return json{{"type", "localImage"}, {"attrs", attrs}}; };
  auto doc = [](const json& nodes) { return json{{"type", "doc"}, {"content", nodes}}.dump(); };
  // The image sits inside a paragraph, so the walk has to go below the top level. Its attributes
  // mix one to keep (width), one of the wrong type (collapsed as text) and one to drop (blockId).
  const std::string converted = doc(json::array(
      {json{{"type", "paragraph"},
            {"content", json::array({node({{"localPath", beach.string()}, {"width", 300}, {"collapsed", "no"},
                                           {"blockId", "b1"}})})}}}));
  // One image here could be converted and the other could not. The page must then stay as it was
  // as a whole, not half converted.
  const std::string deferred =
      doc(json::array({node({{"localPath", beach.string()}, {"alt", " Sunset "}}),
                       node({{"localPath", (dir.path() / "images" / "link.jpg").string()}})}));
  const std::string blank = doc(json::array({node({{"localPath", "  "}})}));
  // Reading either of these would not come to an end: the pipe has no writer and /dev/zero
  // supplies bytes without limit.
  const std::string special = doc(json::array({node({{"localPath", pipe.string()}}), node({{"localPath", "/dev/zero"}})}));
  // The word appears as ordinary text and not as a node type, so a plain text search finds this
  // page although it has no image to convert.
  const std::string mention = doc(json::array({json{{"type", "text"}, {"text", "localImage"}}}));
  {
    auto g = db->lock();
    int n = 0;
    // The order of this list fixes the ids checked below: p1 converted, p2 deferred, p3 blank, p4
    // mention, p5 special.
    for (const auto& content : {converted, deferred, blank, mention, special}) {
      ++n;
      ASSERT_TRUE(g->conn().execute(
          "INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES (?1, '2024-02-01', "
          "?2, ?3, '2024-02-01T00:00:00+00:00', '2024-02-01T00:00:00+00:00')",
          {"p" + std::to_string(n), n, content}));
    }
  }
  auto counts = backfill_local_images(DataDir(dir.path()), *db);
  ASSERT_TRUE(counts) << counts.error().message;
  // Of the five pages one is converted and two are deferred; the remaining two are counted in
  // neither figure.
  EXPECT_EQ(counts->images_converted, 1);
  EXPECT_EQ(counts->pages_converted, 1);
  EXPECT_EQ(counts->pages_deferred, 2);

  auto content_of = [&](const char* id) {
    auto g = db->lock();
    return *g->conn().query_row("SELECT content_json FROM pages WHERE id = ?1", {id},
                                [](const db::Row& r) { return r.text(0); });
  };
  // These are the bytes written to beach.jpg above, so the hash ties the new node to the content
  // of the file and not to its name.
  const std::string hash = sha256_hex(std::vector<std::uint8_t>{'j', 'p', 'e', 'g', ' ', 'b', 'y', 't', 'e', 's'});
  auto attrs = json::parse(content_of("p1"))["content"][0]["content"][0];
  EXPECT_EQ(attrs["type"], "attachment");
  const json& a = attrs["attrs"];
  EXPECT_EQ(a["blob_hash"], hash);
  EXPECT_EQ(a["filename"], "beach.jpg");
  EXPECT_EQ(a["mime_type"], "image/jpeg");
  EXPECT_EQ(a["kind"], "image");
  EXPECT_EQ(a["width"], 300);
  // The source node gave no display, so "block" is a default. Its collapsed was the text "no",
  // which is not a boolean and becomes false.
  EXPECT_EQ(a["display"], "block");
  EXPECT_EQ(a["collapsed"], false);
  EXPECT_EQ(a["sync"], false);
  EXPECT_FALSE(a.contains("blockId"));
  EXPECT_FALSE(a.contains("localPath"));
  // The deferred page keeps its text; its first image was stored all the same (under its alt).
  EXPECT_EQ(content_of("p2"), deferred);
  EXPECT_EQ(content_of("p3"), blank);
  EXPECT_EQ(content_of("p4"), mention);
  EXPECT_EQ(content_of("p5"), special);
  // The beach picture was stored for p1 and again for p2, but the same bytes share one hash and so
  // one row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  // The pass rewrote a page and added an attachment without recording an operation for either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log"), 0);
}

TEST_F(AttachmentRows, BackfillLeavesAPageSavedMeanwhile) {
  const std::string before = local_image_page();
  // The text saved meanwhile still contains the word localImage, so the page cannot be passed over
  // merely because that word has gone.
  const std::string users = R"({"type":"doc","content":[{"type":"text","text":"typed meanwhile localImage"}]})";
  {
    auto g = db->lock();
    ASSERT_TRUE(g->conn().execute(
        "INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES ('p', '2024-03-01', 1, "
        "?1, '2024-03-01T00:00:00+00:00', '2024-03-01T00:00:00+00:00')",
        {before}));
  }
  // The hook saves the page in the middle of the pass, so what the pass has read is out of date
  // when it wants to write. It takes the database lock itself, which means the pass must not hold
  // that lock while calling it.
  auto counts = backfill_local_images(DataDir(dir.path()), *db, {}, [&](const std::string&) {
    auto g = db->lock();
    ASSERT_TRUE(g->conn().execute("UPDATE pages SET content_json = ?1 WHERE id = 'p'", {users}));
  });
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->pages_converted, 0);
  // The overtaken page counts as deferred, and the text stored last is the user's.
  EXPECT_EQ(counts->pages_deferred, 1);
  auto g = db->lock();
  EXPECT_EQ(*g->conn().query_row("SELECT content_json FROM pages WHERE id = 'p'", {},
                                 [](const db::Row& r) { return r.text(0); }),
            users);
}

// The pass reports the pages holding local images walked of all of them: from 0, in order, to the
// total at the end; a pass stopped midway never reports the total.
TEST_F(AttachmentRows, BackfillProgressRunsInOrderToTheTotal) {
  constexpr int kPages = 120;
  const std::string content = local_image_page();
  insert_pages(kPages, content);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  auto counts = backfill_local_images(DataDir(dir.path()), *db, {}, {},
                                      [&](std::int64_t done, std::int64_t total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->pages_converted, kPages);
  // At least a start, something between and an end. Reports may skip pages, but the loop below
  // demands that done rises strictly, so no figure may come twice.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), std::make_pair(std::int64_t{0}, std::int64_t{kPages}));
  EXPECT_EQ(seen.back(), std::make_pair(std::int64_t{kPages}, std::int64_t{kPages}));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].first, seen[i - 1].first);
    EXPECT_EQ(seen[i].second, kPages);
  }

  // Every page is converted now; put the local images back and stop the pass after a few pages.
  {
    auto g = db->lock();
    // No condition: all 120 pages get their local image back, giving the second pass the same work
    // as the first.
    ASSERT_TRUE(g->conn().execute("UPDATE pages SET content_json = ?1", {content}));
  }
  std::stop_source stop;
  seen.clear();
  counts = backfill_local_images(DataDir(dir.path()), *db, stop.get_token(), {},
                                 [&](std::int64_t done, std::int64_t total) {
                                   seen.emplace_back(done, total);
                                   // The threshold is "5 or more" and not "exactly 5", because a
                                   // report may jump over a number.
                                   if (done >= 5) stop.request_stop();
                                 });
  // A stopped pass still answers with its counts and not with an error; they merely stay below the
  // number of pages.
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_LT(counts->pages_converted, kPages);
  ASSERT_FALSE(seen.empty());
  for (const auto& [done, total] : seen) EXPECT_LT(done, total);
}

// The start-up pass keeps each report where image_backfill_progress reads it and announces it:
// every announcement finds the figures of its own report, in order, ending at the total.
TEST_F(AttachmentRows, TheStartUpPassAnnouncesEachReportThatTheCommandThenReads) {
  constexpr int kPages = 40;
  const std::string content = local_image_page();
  insert_pages(kPages, content);
  std::vector<json> heard;
  // The notifier asks through the command instead of being handed the figures. It sees the right
  // ones only if the pass stores each report before announcing it, and it gets an answer only if
  // the pass holds nothing the command waits for.
  install_image_backfill_notifier([&] { heard.push_back(json::parse(invoke("image_backfill_progress", "{}"))); });
  // Called directly and not on a thread of its own, so all announcements are in by the time it
  // returns and heard needs no lock.
  image_backfill_thread(DataDir(dir.path()), db, {});
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE content_json LIKE '%localImage%'"), 0);
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.front(), (json{{"running", true}, {"done", 0}, {"total", kPages}}));
  // The last announcement already shows running as false, so a page needs no further event to
  // learn that the pass has ended.
  EXPECT_EQ(heard.back(), (json{{"running", false}, {"done", kPages}, {"total", kPages}}));
  for (std::size_t i = 1; i < heard.size(); ++i) {
    EXPECT_GT(heard[i]["done"], heard[i - 1]["done"]);
    EXPECT_EQ(heard[i]["total"], kPages);
  }
  EXPECT_EQ(json::parse(invoke("image_backfill_progress", "{}")), heard.back());
}

TEST(UploadBackOff, DoublesToAnHour) {
  test_fixtures::TempDir dir("velbrin_backoff");
  db::DbHandle db(test_fixtures::open_schema_copy(dir.path() / "lodrane.db"));
  const std::string h(64, 'a');
  {
    auto g = db.lock();
    ASSERT_TRUE(g->conn().execute(
        "INSERT INTO attachments (blob_hash, filename, size_bytes, sync, has_local, created_at, last_seen_at) VALUES "
        "(?1, 'f', 1, 1, 1, 'x', 'x')",
        {h}));
  }
  // The wait after failure n is 60 s doubled n - 1 times, at most 3600 s. The sixth gives 1920 s;
  // the seventh would give 3840 s and is cut to 3600 s, where it stays.
  const std::int64_t waits_s[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  // A fixed time makes the stored retry moments exact: after the first failure 1,000,000 + 60 *
  // 1000 = 1,060,000 ms.
  const std::int64_t now = 1'000'000;
  for (std::size_t i = 0; i < std::size(waits_s); ++i) {
    // Called before the guard is taken, since it gets the handle and not a connection; the guard
    // below ends with each round of the loop.
    record_failed_upload(db, h, now);
    auto g = db.lock();
    auto row = g->conn().query_row("SELECT upload_attempts, upload_retry_at_ms FROM attachments", {},
                                   [](const db::Row& r) -> Result<std::pair<std::int64_t, std::int64_t>> {
                                     return std::make_pair(*r.integer(0), *r.integer(1));
                                   });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(row->second, now + waits_s[i] * 1000) << "after failure " << i + 1;
  }
  // Not a candidate until the wait is over.
  EXPECT_TRUE(pending_object_upload(db, now)->empty());
  // This is exactly the stored retry time, 1,000,000 + 3,600,000 ms, so the attachment is due
  // again at that moment and not just after it.
  EXPECT_EQ(pending_object_upload(db, now + 3'600'000)->size(), 1u);
}

}  // namespace
}  // namespace velbrin::attachments::backfill
