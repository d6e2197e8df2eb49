// The attachment commands and the garbage collection on a real database file and a real blob
// folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "attachments/blob_store.h"
#include "attachments/records/commands.h"
#include "attachments/records/gc.h"
#include "attachments/records/insert.h"
#include "attachments/source_file.h"
#include "op_log/hlc.h"
#include "test_fixtures/temp_db.h"
#include "time/time.h"

namespace velbrin::attachments {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// One temporary folder holding both the database and the blobs. The members depend on their order:
// `dir` must exist before the other two are built from its path, and it is destroyed last.
struct Store {
  test_fixtures::TempDir dir{"velbrin_attachments"};
  db::DbHandle db{test_fixtures::open_schema_copy(dir.path() / "lodrane.db")};
  DataDir data{dir.path()};

  // Reads a single integer; a failed query marks the test as failed and answers -1. It takes the
  // database lock itself, so it must not be called while a test holds a guard.
  std::int64_t integer(const std::string& sql, const db::Params& p = {}) {
    auto g = db.lock();
    auto v = g->conn().query_row(sql, p, [](const db::Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : -1;
  }
  // ASSERT_TRUE leaves only this helper, so a test goes on after a failed statement although it is
  // already marked as failed.
  void exec(const std::string& sql, const db::Params& p = {}) {
    auto g = db.lock();
    auto r = g->conn().execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  fs::path write_file(const std::string& name, std::string_view body) {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  // The insert makes sure row 1 exists and the update fills it, so this works whether or not the
  // schema copy brings the row along.
  void configure_sync() {
    exec("INSERT OR IGNORE INTO sync_state (id) VALUES (1)");
    exec("UPDATE sync_state SET enabled = 1, relay_url = 'http://127.0.0.1:9', user_id = 'u', device_id = 'd' WHERE "
         "id = 1");
  }
  // Makes a row and its blob file look older than the sweep's grace period.
  void age(const std::string& hash) {
    // Row and file are aged separately because either one alone would still protect the blob from
    // a sweep. Two hours is well past the one hour of grace.
    exec("UPDATE attachments SET created_at = '2020-01-01T00:00:00+00:00' WHERE blob_hash = ?1", {hash});
    fs::last_write_time(*blob_path(dir.path(), hash), fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
};

// Walks the size limit from both sides, 104857600 bytes accepted and 104857601 refused, and checks
// that things which are not regular files are turned away with their own text.
TEST(AttachmentAdd, SizesAndSpecialFiles) {
  Store s;
  const fs::path empty = s.write_file("empty.txt", "");
  const fs::path at_cap = s.dir.path() / "at_cap.bin";
  const fs::path over_cap = s.dir.path() / "over_cap.bin";
  // Sparse files: the size without the disk space.
  for (auto [p, size] : {std::pair{at_cap, kMaxAttachmentBytes}, std::pair{over_cap, kMaxAttachmentBytes + 1}}) {
    std::ofstream(p).close();
    fs::resize_file(p, size);
  }
  const fs::path fifo = s.dir.path() / "pipe";
  // Opening a pipe for reading normally waits for a writer, so this case also shows that the add
  // returns instead of hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
  } cases[] = {
      {empty, "file is empty"},
      {over_cap, "file is 104857601 bytes; v0.4 caps attachments at 104857600"},
      {fifo, "read source: not a regular file"},
      {"/dev/zero", "read source: not a regular file"},
      {s.dir.path() / "missing.txt", "read source: No such file or directory"},
      {s.dir.path(), "read source: not a regular file"},
      {at_cap, ""},
  };
  for (const auto& c : cases) {
    auto row = attachment_add(s.data, s.db, c.path.string(), false);
    if (c.error.empty()) {
      ASSERT_TRUE(row) << c.path << ": " << row.error().message;
      EXPECT_EQ(row->size_bytes, static_cast<std::int64_t>(kMaxAttachmentBytes));
      EXPECT_EQ(row->filename, "at_cap.bin");
      EXPECT_EQ(fs::file_size(*blob_path(s.dir.path(), row->blob_hash)), kMaxAttachmentBytes);
    } else {
      ASSERT_FALSE(row) << c.path;
      EXPECT_EQ(row.error().message, c.error) << c.path;
    }
  }
  // Only the file at the limit left a row; none of the refused ones did.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM attachments"), 1);
  // The same limit on bytes handed over directly.
  std::vector<std::uint8_t> over(kMaxAttachmentBytes + 1);
  // This goes past the file reader, so the refusal comes from the size check inside
  // insert_attachment itself.
  auto refused = insert_attachment(s.data, s.db, over, "big.bin", std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "file is 104857601 bytes; v0.4 caps attachments at 104857600");
}

// The type is guessed from the last extension without regard to case, so "archive.tar.gz" is
// judged by "gz" and gets none. An empty given type falls back to the guess, and any other given
// type wins over it.
TEST(AttachmentAdd, TypeGuessAndNames) {
  Store s;
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::optional<std::string> stored;
  } cases[] = {
      {"Photo.JPG", std::nullopt, "image/jpeg"},
      {"notes.md", std::nullopt, "text/plain"},
      {"data.CSV", std::nullopt, "text/csv"},
      {"clip.webm", std::nullopt, "video/webm"},
      {"drawing.svg", std::nullopt, "image/svg+xml"},
      {"archive.tar.gz", std::nullopt, std::nullopt},
      {"README", std::nullopt, std::nullopt},
      {"x.png", std::string(""), "image/png"},
      {"x.png", std::string("application/x-mine"), "application/x-mine"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter makes each body different, "body 0", "body 1" and so on. Equal bodies would
    // share a hash and update one row instead of making a row per case.
    auto row = insert_attachment(s.data, s.db, bytes_of("body " + std::to_string(i++)), c.name, c.given, false);
    ASSERT_TRUE(row) << c.name << ": " << row.error().message;
    EXPECT_EQ(row->mime_type, c.stored) << c.name;
  }
  // A file name that is not UTF-8 is stored as "untitled".
  const fs::path odd = s.write_file("caf\xe9.txt", "latin-1 name");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a full stop follows it, so the name is
  // invalid.
  auto row = attachment_add(s.data, s.db, odd.string(), false);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->filename, "untitled");
}

// Covers the three values of the sync argument. `a` and `d` both leave it open and differ only in
// being inserted before and after sync is configured.
TEST(AttachmentAdd, SyncFlagAndFirstUploadDelay) {
  Store s;
  auto a = insert_attachment(s.data, s.db, bytes_of("a"), "a.txt", std::nullopt, std::nullopt);
  auto t = insert_attachment(s.data, s.db, bytes_of("t"), "t.txt", std::nullopt, true);
  auto f = insert_attachment(s.data, s.db, bytes_of("f"), "f.txt", std::nullopt, false);
  s.configure_sync();
  // The clock is read on both sides of the insert, since the exact moment the delay was computed
  // from is not known to the test.
  const std::int64_t before = time::now_ms();
  auto d = insert_attachment(s.data, s.db, bytes_of("d"), "d.txt", std::nullopt, std::nullopt);
  const std::int64_t after = time::now_ms();
  ASSERT_TRUE(a && t && f && d);
  EXPECT_FALSE(a->sync);
  EXPECT_TRUE(t->sync);
  EXPECT_FALSE(f->sync);
  EXPECT_TRUE(d->sync);
  // Packs two facts into one number: 0 is unshared, 10 is shared with no upload delay, and 11
  // would be shared with the first upload held back.
  const char* q = "SELECT sync * 10 + (upload_retry_at_ms > 0) FROM attachments WHERE blob_hash = ?1";
  EXPECT_EQ(s.integer(q, {a->blob_hash}), 0);
  EXPECT_EQ(s.integer(q, {t->blob_hash}), 10);
  EXPECT_EQ(s.integer(q, {f->blob_hash}), 0);
  const std::int64_t retry = s.integer("SELECT upload_retry_at_ms FROM attachments WHERE blob_hash = ?1", {d->blob_hash});
  EXPECT_GE(retry, before + kFirstUploadDelayMs);
  EXPECT_LE(retry, after + kFirstUploadDelayMs);

  // A second add of the same bytes keeps the stored flag and created_at, answers this call's time.
  const std::string first_created = a->created_at;
  // Asks for sharing on a row stored unshared. The answer must show the stored flag, false, and
  // not the one passed in.
  auto again = insert_attachment(s.data, s.db, bytes_of("a"), "renamed.txt", std::nullopt, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->sync);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM attachments WHERE blob_hash = ?1 AND created_at = ?2 AND filename = "
                      "'renamed.txt'",
                      {a->blob_hash, first_created}),
            1);
}

// Follows one shared attachment through being switched off, off again and on, counting the
// operations recorded on the way.
TEST(AttachmentSetSync, SwitchingOffRetractsTheObject) {
  Store s;
  // The guard is a temporary that ends with this statement, so the lock is free again when the
  // calls below take it.
  auto engine = hlc::load(s.db.lock()->conn());
  ASSERT_TRUE(engine);
  sync::config::WorkerSlot slot;
  auto row = insert_attachment(s.data, s.db, bytes_of("shared"), "s.txt", std::nullopt, true);
  ASSERT_TRUE(row);
  const std::string key(64, 'c');
  // Puts the row in the state an upload would leave, with no relay involved. Without an object key
  // there would be nothing to retract.
  s.exec("UPDATE attachments SET object_key = ?1, object_epoch = 0 WHERE blob_hash = ?2", {key, row->blob_hash});

  // configure_sync was not called and no hand-off is given, yet the switch must succeed, because a
  // failed deletion at the relay does not fail the call.
  ASSERT_TRUE(attachment_set_sync(s.db, **engine, slot, row->blob_hash, false));
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM attachments WHERE sync = 0 AND object_key IS NULL AND object_epoch IS NULL"),
            1);
  // The payload is cast to text so that json_extract reads it as JSON text; a JSON true comes out
  // as 1.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob' AND doc_id = ?1 AND "
                      "json_extract(CAST(payload_blob AS TEXT), '$.revoked') = 1 AND "
                      "json_extract(CAST(payload_blob AS TEXT), '$.object_key') = ?2",
                      {row->blob_hash, key}),
            1);
  // Off again, and on: nothing more is recorded.
  ASSERT_TRUE(attachment_set_sync(s.db, **engine, slot, row->blob_hash, false));
  ASSERT_TRUE(attachment_set_sync(s.db, **engine, slot, row->blob_hash, true));
  // The first switch cleared the object key, so the later ones had nothing to retract and the
  // count stays at 1.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM op_log WHERE op_kind = 'attachment_blob'"), 1);
  // No row has this hash, and the caller gets the database's own text for a query without rows.
  auto missing = attachment_set_sync(s.db, **engine, slot, std::string(64, 'd'), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Query returned no rows");
}

// Checks what is handed out for bytes that are here, for an unknown hash, for a failing data
// folder and for a row whose has_local is 0.
TEST(AttachmentLocal, SourceOpenAndBytes) {
  Store s;
  EXPECT_EQ(*attachment_local_bytes(s.db), 0);
  auto row = insert_attachment(s.data, s.db, bytes_of("12345"), "n.txt", std::nullopt, false);
  ASSERT_TRUE(row);
  EXPECT_EQ(*attachment_local_bytes(s.db), 5);
  auto src = attachment_local_src(s.data, s.db, row->blob_hash);
  ASSERT_TRUE(src && *src);
  EXPECT_EQ(fs::path(**src), *blob_path(s.dir.path(), row->blob_hash));
  std::string opened;
  // Stands in for the system's opener and records the path, so the test can tell what was opened
  // and whether the opener ran at all.
  FileOpener opener = [&](const std::string& p) -> Result<void> {
    opened = p;
    return ok();
  };
  ASSERT_TRUE(attachment_open(s.data, s.db, row->blob_hash, opener));
  EXPECT_EQ(opened, **src);
  EXPECT_EQ(attachment_open(s.data, s.db, std::string(64, 'e'), opener).error().message, "file not on this device");
  // The failing data folder's own text, "no folder", is replaced by a fixed message; the same goes
  // for "no handler" below.
  EXPECT_EQ(attachment_open(DataDir(fail("no folder")), s.db, row->blob_hash, opener).error().message,
            "could not reach this app's own storage");
  FileOpener refusing = [](const std::string&) -> Result<void> { return fail("no handler"); };
  EXPECT_EQ(attachment_open(s.data, s.db, row->blob_hash, refusing).error().message,
            "could not hand this file to another app");
  // A name that is not a hash is answered with none and not with an error: the outer result holds
  // a value, which is empty.
  EXPECT_FALSE(*attachment_local_src(s.data, s.db, "../../etc"));

  // A row that says its bytes are not here (the upload found the file damaged) hands out nothing,
  // though a file still lies under the name; the bytes inserted again are handed out again.
  {
    // The inner block ends the guard's life, releasing the lock before the next calls need it.
    auto g = s.db.lock();
    ASSERT_TRUE(g->conn().execute("UPDATE attachments SET has_local = 0 WHERE blob_hash = ?1", {row->blob_hash}));
  }
  ASSERT_TRUE(fs::exists(*blob_path(s.dir.path(), row->blob_hash)));
  EXPECT_FALSE(*attachment_local_src(s.data, s.db, row->blob_hash));
  // Cleared so that a path left over from the earlier successful open cannot pass for a new call;
  // it must still be empty afterwards.
  opened.clear();
  EXPECT_EQ(attachment_open(s.data, s.db, row->blob_hash, opener).error().message, "file not on this device");
  EXPECT_EQ(opened, "");
  // The same bytes hash to the same row, and the upsert sets has_local back to 1, so the path is
  // handed out as before.
  ASSERT_TRUE(insert_attachment(s.data, s.db, bytes_of("12345"), "n.txt", std::nullopt, false));
  EXPECT_EQ(*attachment_local_src(s.data, s.db, row->blob_hash), **src);
}

// Sets up one blob for each kind of protection beside two with none, then follows the unprotected
// attachment through sweep, re-arm and adding again.
TEST(AttachmentGc, SweepsOnlyWhatNothingProtects) {
  Store s;
  auto referenced = insert_attachment(s.data, s.db, bytes_of("on a page"), "p.txt", std::nullopt, false);
  auto pinned = insert_attachment(s.data, s.db, bytes_of("in a pin"), "q.txt", std::nullopt, false);
  auto fresh = insert_attachment(s.data, s.db, bytes_of("just added"), "r.txt", std::nullopt, false);
  auto old = insert_attachment(s.data, s.db, bytes_of("forgotten"), "o.txt", std::nullopt, false);
  ASSERT_TRUE(referenced && pinned && fresh && old);
  // `fresh` is left out on purpose: no document names it, so its recent row and recent file are
  // what keep it.
  for (const auto* r : {&*referenced, &*pinned, &*old}) s.age(r->blob_hash);
  // The hash sits inside an attachment within a table, so it is found only if the collector goes
  // down through nested content.
  s.exec("INSERT INTO pages (id, date, page_number, content_json, created_at, updated_at) VALUES ('p1', '2024-01-01', "
         "1, ?1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
         {R"({"type":"doc","content":[{"type":"table","content":[{"type":"attachment","attrs":{"blob_hash":")" +
          referenced->blob_hash + R"("}}]}]})"});
  // Here the attributes are at the top of the document, with no content array around them.
  s.exec("INSERT INTO shared_objects (id, object_type, content, created_at, updated_at) VALUES ('pin1', 'block', ?1, "
         "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
         {R"({"attrs":{"blob_hash":")" + pinned->blob_hash + R"("}})"});
  // A blob file written a moment ago that no row names yet (a fetch about to mark its row), and
  // an old one without a row.
  const auto young_bytes = bytes_of("fetched just now");
  const auto orphan_bytes = bytes_of("orphan");
  const std::string young = sha256_hex(young_bytes);
  const std::string orphan = sha256_hex(orphan_bytes);
  // Written straight to the store without a row, so this file's only protection is its recent
  // write time.
  ASSERT_TRUE(write_blob(s.dir.path(), young, young_bytes));
  ASSERT_TRUE(write_blob(s.dir.path(), orphan, orphan_bytes));
  // Takes that same protection away from the orphan, which leaves it open to the sweep.
  fs::last_write_time(*blob_path(s.dir.path(), orphan), fs::file_time_type::clock::now() - std::chrono::hours(2));
  // Stray names: not a hash, upper case, and a hash in the wrong shard.
  const fs::path shard = s.dir.path() / "blobs" / "ab";
  fs::create_directories(shard);
  std::ofstream(shard / "notes.txt") << "x";
  std::ofstream(shard / ("AB" + std::string(62, 'C'))) << "x";
  // Sixty-four times "f" is a well-formed hash, but it belongs in the shard "ff" and not in "ab".
  std::ofstream(shard / std::string(64, 'f')) << "x";

  auto swept = gc_sweep(s.db, s.dir.path());
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(*swept, 2);  // the old attachment and the old orphan file
  EXPECT_FALSE(blob_exists(s.dir.path(), old->blob_hash));
  EXPECT_FALSE(blob_exists(s.dir.path(), orphan));
  for (const auto& h : {referenced->blob_hash, pinned->blob_hash, fresh->blob_hash, young}) {
    EXPECT_TRUE(blob_exists(s.dir.path(), h)) << h;
  }
  EXPECT_TRUE(fs::exists(shard / "notes.txt"));
  // The value is 0 * 10 + 1: the bytes are gone and the row remains, marked as swept.
  EXPECT_EQ(s.integer("SELECT has_local * 10 + gc_swept FROM attachments WHERE blob_hash = ?1", {old->blob_hash}), 1);
  // A second sweep finds no unprotected file left, and the strays do not count.
  EXPECT_EQ(*gc_sweep(s.db, s.dir.path()), 0);

  // A reference to the swept row re-arms it; adding the bytes again makes it local.
  EXPECT_EQ(*rearm_swept_referenced(s.db), 0);
  // Overwrites the page so that it now names the swept attachment in place of the first one.
  s.exec("UPDATE pages SET content_json = ?1 WHERE id = 'p1'",
         {R"({"content":[{"attrs":{"blob_hash":")" + old->blob_hash + R"("}}]})"});
  EXPECT_EQ(*rearm_swept_referenced(s.db), 1);
  // Both parts are 0: the mark is lifted, but the bytes are still missing until they are added
  // again.
  EXPECT_EQ(s.integer("SELECT has_local * 10 + gc_swept FROM attachments WHERE blob_hash = ?1", {old->blob_hash}), 0);
  ASSERT_TRUE(insert_attachment(s.data, s.db, bytes_of("forgotten"), "o.txt", std::nullopt, false));
  // Inserting the same bytes restores the file, giving 1 * 10 + 0.
  EXPECT_EQ(s.integer("SELECT has_local * 10 + gc_swept FROM attachments WHERE blob_hash = ?1", {old->blob_hash}), 10);
}

// Runs sweeps in a loop against forty inserts, so both sides compete for the database lock, and
// then checks that every insert still has its file and its has_local flag.
TEST(AttachmentGc, AnInsertDuringSweepsKeepsItsFile) {
  Store s;
  std::atomic<bool> done{false};
  std::jthread sweeper([&] {
    while (!done.load()) {
      auto r = gc_sweep(s.db, s.dir.path());
      EXPECT_TRUE(r) << r.error().message;
      // The pause leaves the lock free between sweeps so that the inserts can get their turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::string> hashes;
  for (int i = 0; i < 40; ++i) {
    // The number in the text gives every round its own hash and therefore its own row and file.
    auto row = insert_attachment(s.data, s.db, bytes_of("concurrent " + std::to_string(i)), "c.txt", std::nullopt, false);
    ASSERT_TRUE(row) << row.error().message;
    hashes.push_back(row->blob_hash);
  }
  // The flag must be set before the join, since the sweeper leaves its loop only once it reads
  // true. The checks after the join then look at a state that no sweep can still change.
  done = true;
  sweeper.join();
  for (const auto& h : hashes) {
    EXPECT_TRUE(blob_exists(s.dir.path(), h)) << h;
    EXPECT_EQ(s.integer("SELECT has_local FROM attachments WHERE blob_hash = ?1", {h}), 1);
  }
}

}  // namespace
}  // namespace velbrin::attachments
