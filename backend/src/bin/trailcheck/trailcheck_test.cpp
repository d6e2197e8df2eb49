// Runs the trailcheck program on database files made by the store and compares its report, its
// failure texts and its exit code with the expected ones, byte for byte. Each report is also checked
// against counts that Debian's sqlite3 program computes on the same file with its own queries.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bin/trailcheck/audit.h"
#include "db/migrations.h"
#include "crypto/launch_open.h"
#include "db/open.h"
#include "db/sqlite.h"
#include "op_log/compaction.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velbrin::db::Blob;
using velbrin::db::Connection;
using velbrin::db::Null;
using velbrin::db::OpenMode;
using velbrin::db::Param;

const fs::path kTestData = fs::path(VELBRIN_SOURCE_DIR) / "backend/src/bin/trailcheck/testdata";

// ---- processes ----

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs program with args in cwd, standard output and error captured through files in capture_dir,
// with TMPDIR set to tmp_dir when one is given.
ProcessResult run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
        const fs::path& capture_dir, const std::optional<fs::path>& tmp_dir = std::nullopt) {
  const fs::path out = capture_dir / "stdout", err = capture_dir / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    // A program that hangs is ended by the alarm (it survives exec), so its case fails instead of
    // stalling the suite.
    alarm(120);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (tmp_dir && setenv("TMPDIR", tmp_dir->c_str(), 1) != 0) _exit(127);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ProcessResult r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "trailcheck-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    fs::create_directory(path_ / "data");
    fs::create_directory(path_ / "capture");
    fs::create_directory(path_ / "tmp");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // The folder the database file lives in (and the tool runs in).
  fs::path data() const { return path_ / "data"; }
  fs::path capture() const { return path_ / "capture"; }
  // The program's temporary directory.
  fs::path tmp() const { return path_ / "tmp"; }
  fs::path db_file() const { return data() / "lodrane.db"; }

 private:
  fs::path path_;
};

ProcessResult trailcheck(const TempDir& dir, const std::vector<std::string>& args = {"lodrane.db"}) {
  return run(TRAILCHECK_PROGRAM, args, dir.data(), dir.capture(), dir.tmp());
}

// ---- fixture files ----

constexpr std::int64_t kBaseMs = 1718000000000;  // 2024-06-10, the fixtures' first operation
constexpr const char* kThisDevice = "d4000000-0000-4000-8000-000000000001";
constexpr const char* kOtherDevice = "d4000000-0000-4000-8000-000000000002";

std::int64_t physical(int tick) { return kBaseMs + tick * 1000; }
std::int64_t stamp(int tick, int logical = 0) { return (physical(tick) << 16) | logical; }

std::string uuid(char prefix, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c0000000-0000-4000-8000-%012d", prefix, n);
  return buf;
}
std::string page_id(int n) { return uuid('a', n); }
std::string trail_id(int n) { return uuid('b', n); }
std::string pin_id(int n) { return uuid('c', n); }

// An editor document holding one paragraph, as the pages store it (JSON text).
std::string doc(const std::string& text) {
  return json{{"type", "doc"},
              {"content", json::array({{{"type", "paragraph"},
                                        {"content", json::array({{{"type", "text"}, {"text", text}}})}}})}}
      .dump();
}

enum class From { ThisDevice, OtherDevice };

// Writes rows into a database file that the store created and migrated. Operation rows take the
// shapes the op-log recorder and the received-op recording give them: payload keys in byte order
// with the stamp inside, doc_id set for local operations and NULL for received ones.
class Store {
 public:
  explicit Store(const fs::path& data_dir) {
    auto h = velbrin::crypto::open_database(data_dir, std::nullopt);
    if (!h) throw std::runtime_error("open_database: " + h.error().message);
    handle_ = *h;
  }
  // A new file as an older store left it: only the first `version` scripts, and that version.
  Store(const fs::path& data_dir, int version) {
    auto c = velbrin::db::Connection::open((data_dir / "lodrane.db").string(), velbrin::db::OpenMode::ReadWriteCreate);
    if (!c) throw std::runtime_error("open: " + c.error().message);
    for (const auto& script : velbrin::db::migration_scripts().first(static_cast<std::size_t>(version)))
      if (auto r = c->execute_batch(script.sql); !r) throw std::runtime_error(std::string(script.name) + ": " + r.error().message);
    if (auto r = c->execute_batch("PRAGMA user_version = " + std::to_string(version) + ";"); !r)
      throw std::runtime_error(r.error().message);
    handle_ = velbrin::db::share(std::move(*c));
  }

  void exec(const std::string& sql, const velbrin::db::Params& params) {
    auto g = handle_->lock();
    if (!g) throw std::runtime_error(g.error().message);
    if (auto r = g->conn().execute(sql, params); !r) throw std::runtime_error(r.error().message + " in " + sql);
  }

  void page(const std::string& id, int number, const std::optional<std::string>& content,
            const std::optional<std::string>& lineage = std::nullopt) {
    exec("INSERT INTO pages (id, date, page_number, content_json, lineage_id, created_at, updated_at) "
         "VALUES (?, '2024-06-10', ?, ?, ?, '2024-06-10T08:00:00+00:00', '2024-06-10T08:00:00+00:00')",
         {id, number, content, lineage});
  }
  void trail(const std::string& id, const std::string& name) {
    exec("INSERT INTO lineages (id, name, created_at) VALUES (?, ?, '2024-06-10T08:00:00+00:00')", {id, name});
  }
  void pin(const std::string& id, const std::string& source_page, const std::string& content) {
    exec("INSERT INTO shared_objects (id, source_page_id, object_type, title, content, created_at, updated_at) "
         "VALUES (?, ?, 'heading', NULL, ?, '2024-06-10T08:00:00+00:00', '2024-06-10T08:00:00+00:00')",
         {id, source_page, content});
  }
  void setting(const std::string& key, const std::string& value) {
    exec("INSERT INTO settings (key, value) VALUES (?, ?)", {key, value});
  }
  void meta(const std::string& key, const std::string& value) {
    exec("INSERT INTO op_log_meta (key, value) VALUES (?, ?)", {key, value});
  }
  void clock(int tick, int logical) {
    exec("INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, ?, ?)", {physical(tick), logical});
  }

  void page_blob(const std::string& page, const std::string& op, json fields, int tick,
                 From from = From::ThisDevice) {
    record("page_blob", 1, page, {{"fields", std::move(fields)}, {"op", op}, {"page_id", page}}, tick, from);
  }
  void lineage_op(const std::string& trail, const std::string& op, json fields, int tick,
                  From from = From::ThisDevice) {
    record("lineage_op", 0, trail, {{"fields", std::move(fields)}, {"lineage_id", trail}, {"op", op}}, tick, from);
  }
  void pin_op(const std::string& pin, const std::string& op, json fields, int tick, From from = From::ThisDevice) {
    record("pin_op", 0, pin, {{"fields", std::move(fields)}, {"op", op}, {"pin_id", pin}}, tick, from);
  }
  void setting_op(const std::string& key, const std::string& value, int tick, From from = From::ThisDevice) {
    record("setting_op", 0, std::nullopt, {{"key", key}, {"op", "set"}, {"value", value}}, tick, from);
  }

  // One operation row; the payload gains its "hlc_ts" and is stored as the bytes of its compact
  // JSON text (nlohmann::json keeps keys in byte order).
  void record(const std::string& kind, int stream, const std::optional<std::string>& doc_id, json payload, int tick,
              From from) {
    payload["hlc_ts"] = stamp(tick);
    const std::string text = payload.dump();
    insert_op(kind, stream, from == From::ThisDevice ? doc_id : std::nullopt, Blob(text.begin(), text.end()),
              tick, from);
  }

  void insert_op(const std::string& kind, int stream, const std::optional<std::string>& doc_id, Param payload,
                 int tick, From from) {
    const bool received = from == From::OtherDevice;
    ++ops_;
    exec("INSERT INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, device_id, state, "
         "user_seq, applied_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {uuid('e', ops_), kind, doc_id, stream, std::move(payload), stamp(tick),
          received ? kOtherDevice : kThisDevice, received ? "received" : "local_only",
          received ? Param(static_cast<long long>(ops_)) : Param(Null{}), physical(tick), physical(tick)});
  }

  // Every operation this device recorded acknowledged by the relay, as the upload leaves them, and
  // the received ones with the sealed bytes the pull fetched.
  void acknowledge_all() {
    exec("UPDATE op_log SET state = 'committed', ciphertext = X'0102', user_seq = 1000 + rowid WHERE state = 'local_only'",
         {});
    exec("UPDATE op_log SET ciphertext = X'0304' WHERE state = 'received'", {});
  }
  // The store's own compaction, run to its end; answers the rows it compacted.
  std::int64_t compact() {
    auto g = handle_->lock();
    if (!g) throw std::runtime_error(g.error().message);
    auto n = velbrin::op_log::compaction::compact_all(g->conn());
    if (!n) throw std::runtime_error(n.error().message);
    return *n;
  }

 private:
  velbrin::db::SharedHandle handle_;
  int ops_ = 0;
};

// Pages, trail, pin and setting all recorded, and every compared page matches its newest content
// operation. Around them the cases the replay must step over: an older content operation inserted
// after the newer one, a NULL page against an empty recorded text, a newest operation without
// content (an older one with other content must not be used), a Yjs-only page and a payload that is
// not JSON at all.
void fill_healthy(Store& s) {
  s.trail(trail_id(1), "Work");
  s.lineage_op(trail_id(1), "create_lineage", {{"mode", "discrete"}, {"name", "Work"}, {"parent_id", nullptr}}, 1);

  s.page(page_id(1), 1, doc("Morning pages"), trail_id(1));
  s.page_blob(page_id(1), "create_new_page", {{"date", "2024-06-10"}, {"page_number", 1}}, 2);
  s.page_blob(page_id(1), "save_page_content", {{"content_json", doc("Morning pages")}}, 5);
  s.page_blob(page_id(1), "save_page_content", {{"content_json", doc("Morning")}}, 3);

  s.page(page_id(2), 2, std::nullopt);
  s.page_blob(page_id(2), "get_or_create_today", {{"date", "2024-06-10"}, {"is_open", true}, {"page_number", 2}}, 6);
  s.page_blob(page_id(2), "save_page_content", {{"content_json", ""}}, 7);

  s.page(page_id(3), 3, doc("Ship the draft"));
  s.page_blob(page_id(3), "save_page_content", {{"content_json", doc("An older draft")}}, 8);
  s.page_blob(page_id(3), "update_what_matters_now", {{"text", "ship it"}}, 9);

  s.page(page_id(4), 4, doc("Shared notes"));
  s.record("page_yjs", 2, page_id(4),
           {{"fields", {{"content_json", doc("Shared notes")}, {"update", "AQID"}}},
            {"op", "yjs_update"},
            {"page_id", page_id(4)}},
           10, From::ThisDevice);

  s.page(page_id(5), 5, doc("Unreadable history"));
  const std::string garbage = "{\"fields\": not json";
  s.insert_op("page_blob", 1, page_id(5), Blob(garbage.begin(), garbage.end()), 11, From::ThisDevice);

  s.pin(pin_id(1), page_id(1), "Morning pages");
  s.pin_op(pin_id(1), "create_pin",
           {{"content", "Morning pages"}, {"lineage_id", nullptr}, {"object_type", "heading"}, {"position", 0},
            {"source_page_id", page_id(1)}, {"title", nullptr}},
           12);
  s.setting("theme", "dark");
  s.setting_op("theme", "dark", 13);

  s.meta("backfill_complete", "true");
  s.clock(13, 0);
}

void build_healthy(const fs::path& dir) {
  Store s(dir);
  fill_healthy(s);
}

void build_orphan_pages(const fs::path& dir) {
  Store s(dir);
  s.page(page_id(1), 1, doc("Recorded"));
  s.page_blob(page_id(1), "create_new_page", {{"date", "2024-06-10"}, {"page_number", 1}}, 1);
  s.page_blob(page_id(1), "save_page_content", {{"content_json", doc("Recorded")}}, 2);
  s.page(page_id(2), 2, doc("Written by an engine that recorded nothing"));
  s.page(page_id(3), 3, std::nullopt);
  s.clock(2, 1);
}

// Five of six pages differ from their newest content operation; the warnings list the first three
// in the table's order (which is neither id order nor the operations' order) and sum up the rest.
// An unrecorded trail and pin put their warnings before the divergences.
void build_divergences(const fs::path& dir) {
  Store s(dir);
  s.trail(trail_id(1), "Unrecorded trail");
  const int order[] = {5, 2, 6, 1, 4, 3};
  for (int n : order) s.page(page_id(n), n, n == 4 ? std::nullopt : std::optional(doc("stored " + std::to_string(n))));
  s.pin(pin_id(1), page_id(6), "stored 6");
  int tick = 1;
  for (int n = 6; n >= 1; --n) {
    const std::string recorded = n == 6 ? doc("stored 6") : doc("recorded " + std::to_string(n));
    s.page_blob(page_id(n), "save_page_content", {{"content_json", recorded}}, tick++);
  }
  s.meta("backfill_complete", "true");
  s.clock(tick - 1, 0);
}

// attachment_blob is longer than the kind column; a page tombstone stays in the log after the page.
void build_attachment_padding(const fs::path& dir) {
  Store s(dir);
  s.page(page_id(1), 1, std::nullopt);
  s.page_blob(page_id(1), "create_new_page", {{"date", "2024-06-10"}, {"page_number", 1}}, 1);
  const std::string hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  s.record("attachment_blob", 1, hash,
           {{"blob_hash", hash}, {"chunks_b64", json::array()}, {"filename", "test.txt"},
            {"mime_type", "text/plain"}, {"object_epoch", 0}, {"object_key", "b3-object"},
            {"op", "attachment_blob"}, {"size_bytes", 4}},
           2, From::ThisDevice);
  s.record("tombstone", 1, page_id(9), {{"op", "delete_page"}, {"page_id", page_id(9)}}, 3, From::ThisDevice);
  s.meta("backfill_complete", "true");
  s.clock(3, 0);
}

// A new database as the store leaves it: nothing recorded, no clock row.
void build_fresh(const fs::path& dir) { Store s(dir); }

// A device that synced: its operations from the other device carry no doc_id, only the ids inside
// the payload. The newest content of page 1 arrived that way, after an older local save.
void build_received(const fs::path& dir) {
  Store s(dir);
  s.trail(trail_id(1), "Shared trail");
  s.lineage_op(trail_id(1), "create_lineage", {{"mode", "discrete"}, {"name", "Shared trail"}, {"parent_id", nullptr}},
               1, From::OtherDevice);
  s.page(page_id(1), 1, doc("Edited on the laptop"), trail_id(1));
  s.page_blob(page_id(1), "save_page_content", {{"content_json", doc("First draft")}}, 2);
  s.page_blob(page_id(1), "save_page_content", {{"content_json", doc("Edited on the laptop")}}, 4, From::OtherDevice);
  s.page(page_id(2), 2, std::nullopt);
  s.page_blob(page_id(2), "get_or_create_today", {{"date", "2024-06-10"}, {"is_open", true}, {"page_number", 2}}, 5,
              From::OtherDevice);
  s.pin(pin_id(1), page_id(1), "Edited on the laptop");
  s.pin_op(pin_id(1), "create_pin",
           {{"content", "Edited on the laptop"}, {"lineage_id", trail_id(1)}, {"object_type", "heading"},
            {"position", 0}, {"source_page_id", page_id(1)}, {"title", nullptr}},
           6, From::OtherDevice);
  s.setting("lock_timeout_minutes", "15");
  s.setting_op("lock_timeout_minutes", "15", 7, From::OtherDevice);
  s.meta("backfill_complete", "true");
  s.clock(7, 2);
}

// The full schema, under a key: the tool gives none.
void build_encrypted(const fs::path& dir) {
  auto conn = Connection::open((dir / "lodrane.db").string(), OpenMode::ReadWriteCreate);
  if (!conn) throw std::runtime_error(conn.error().message);
  if (auto k = conn->execute_batch("PRAGMA key = 'correct horse battery staple';"); !k)
    throw std::runtime_error(k.error().message);
  if (auto m = velbrin::db::run_migrations(*conn); !m) throw std::runtime_error(m.error().message);
}

// A database from before the operation log: only the scripts that precede it.
void build_before_op_log(const fs::path& dir) {
  auto conn = Connection::open((dir / "lodrane.db").string(), OpenMode::ReadWriteCreate);
  if (!conn) throw std::runtime_error(conn.error().message);
  for (const auto& script : velbrin::db::migration_scripts()) {
    if (script.name.starts_with("0016")) break;
    if (auto r = conn->execute_batch(script.sql); !r) throw std::runtime_error(r.error().message);
  }
}

// A payload stored as TEXT: the replay cannot read its row, after the first block is printed.
void build_text_payload(const fs::path& dir) {
  Store s(dir);
  s.page(page_id(1), 1, doc("Typed wrong"));
  const std::string text = json{{"fields", {{"content_json", doc("Typed wrong")}}},
                                {"hlc_ts", stamp(1)},
                                {"op", "save_page_content"},
                                {"page_id", page_id(1)}}
                               .dump();
  s.insert_op("page_blob", 1, page_id(1), text, 1, From::ThisDevice);
  s.clock(1, 0);
}

// The state a program that stopped without closing its database leaves behind: the file and its
// write-ahead log, whose index ("-shm") is gone. The files are taken from a second folder while the
// connection that wrote them is still open, so the log still holds the latest writes.
void copy_leftover_wal(const fs::path& live, const fs::path& dir) {
  ASSERT_GT(fs::file_size(live / "lodrane.db-wal"), 32u) << "the writes are not in the log";
  fs::copy_file(live / "lodrane.db", dir / "lodrane.db");
  fs::copy_file(live / "lodrane.db-wal", dir / "lodrane.db-wal");
}

void build_wal_leftover(const fs::path& dir) {
  const fs::path live = dir.parent_path() / "live";
  Store s(live);
  fill_healthy(s);
  copy_leftover_wal(live, dir);
}

void build_encrypted_wal_leftover(const fs::path& dir) {
  const fs::path live = dir.parent_path() / "live";
  fs::create_directory(live);
  auto conn = Connection::open((live / "lodrane.db").string(), OpenMode::ReadWriteCreate);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->execute_batch("PRAGMA key = 'correct horse battery staple'; PRAGMA journal_mode=WAL;"));
  ASSERT_TRUE(velbrin::db::run_migrations(*conn));
  copy_leftover_wal(live, dir);
}

// A healthy file that a newer velbrin wrote: its schema version is above every one this audit knows.
void build_newer_version(const fs::path& dir) {
  Store s(dir);
  fill_healthy(s);
  s.exec("PRAGMA user_version = " + std::to_string(velbrin::db::kMigrationCount + 1), {});
}

void build_fifo(const fs::path& dir) { ASSERT_EQ(mkfifo((dir / "lodrane.db").c_str(), 0600), 0); }

void build_nothing(const fs::path&) {}

// What a folder holds: each entry's name with the size and checksum of a regular file, or its kind.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto type = entry.symlink_status().type();
    std::string what = "kind " + std::to_string(static_cast<int>(type));
    if (type == fs::file_type::regular) {
      const std::string bytes = slurp(entry.path());
      what = "file of " + std::to_string(bytes.size()) + " bytes, checksum " +
             std::to_string(std::hash<std::string>{}(bytes));
    }
    state[entry.path().filename().string()] = what;
  }
  return state;
}

// ---- the cross-check with Debian's sqlite3 ----

// The figures a report states, by name: the row counts, "kind:<kind>", the three orphan counts
// (0 when the report has no such warning), "compared" and "divergences".
std::map<std::string, std::int64_t> report_figures(const std::string& report) {
  std::map<std::string, std::int64_t> f{{"orphan_pages", 0}, {"orphan_lineages", 0}, {"orphan_pins", 0}};
  std::istringstream in(report);
  std::string line;
  bool in_kinds = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string a, b, c;
    words >> a >> b >> c;
    if (line.starts_with("op_log: ")) {
      f["op_log"] = std::stoll(b);
      in_kinds = true;
    } else if (in_kinds && !line.empty()) {
      f["kind:" + a] = std::stoll(b);
    } else if (line.starts_with("content replay: ")) {
      long long compared = 0, divergences = 0;
      std::sscanf(line.c_str(), "content replay: %lld pages compared, %lld divergences", &compared, &divergences);
      f["compared"] = compared;
      f["divergences"] = divergences;
    } else if (a == "!" && (c == "pages" || c == "lineages" || c == "pins") && line.find("no op_log entry") != std::string::npos) {
      f["orphan_" + c] = std::stoll(b);
    } else if (line.starts_with("  ") && !b.empty() && a != "!") {
      f[a] = std::stoll(b);
    }
    if (line.empty()) in_kinds = false;
  }
  return f;
}

// Independent of the tool's statements: the orphan and replay checks written as correlated
// queries, and run by another build of the engine.
constexpr const char* kReferenceQuery = R"(
WITH ops AS (
  SELECT doc_id, op_kind, hlc_ts,
         CASE WHEN json_valid(CAST(payload_blob AS TEXT)) THEN CAST(payload_blob AS TEXT) END AS j
  FROM op_log),
replay AS (
  SELECT p.content_json,
         (SELECT CASE WHEN json_type(o.j, '$.fields.content_json') = 'text'
                      THEN json_extract(o.j, '$.fields.content_json') END
          FROM ops o
          WHERE o.op_kind = 'page_blob' AND (o.doc_id = p.id OR json_extract(o.j, '$.page_id') = p.id)
          ORDER BY o.hlc_ts DESC LIMIT 1) AS recorded
  FROM pages p)
SELECT 'pages', COUNT(*) FROM pages
UNION ALL SELECT 'lineages', COUNT(*) FROM lineages
UNION ALL SELECT 'pins', COUNT(*) FROM shared_objects
UNION ALL SELECT 'settings', COUNT(*) FROM settings
UNION ALL SELECT 'op_log', COUNT(*) FROM op_log
UNION ALL SELECT * FROM (SELECT 'kind:' || op_kind, COUNT(*) FROM op_log GROUP BY op_kind)
UNION ALL SELECT 'orphan_pages', COUNT(*) FROM pages x
  WHERE NOT EXISTS (SELECT 1 FROM ops WHERE doc_id = x.id OR json_extract(j, '$.page_id') = x.id)
UNION ALL SELECT 'orphan_lineages', COUNT(*) FROM lineages x
  WHERE NOT EXISTS (SELECT 1 FROM ops WHERE doc_id = x.id OR json_extract(j, '$.lineage_id') = x.id)
UNION ALL SELECT 'orphan_pins', COUNT(*) FROM shared_objects x
  WHERE NOT EXISTS (SELECT 1 FROM ops WHERE doc_id = x.id OR json_extract(j, '$.pin_id') = x.id)
UNION ALL SELECT 'compared', COUNT(recorded) FROM replay
UNION ALL SELECT 'divergences', COUNT(*) FROM replay WHERE recorded != IFNULL(content_json, '');
)";

std::map<std::string, std::int64_t> sqlite3_figures(const TempDir& dir) {
  const ProcessResult r = run("/usr/bin/sqlite3", {"-readonly", "-batch", "-noheader", "-list", "lodrane.db", kReferenceQuery},
                    dir.data(), dir.capture());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::int64_t> f;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const auto bar = line.rfind('|');
    if (bar != std::string::npos) f[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
  }
  return f;
}

// ---- the cases ----

struct Case {
  const char* name;
  void (*build)(const fs::path&);
  int exit_code;
  bool report;          // stdout is testdata/<name>.txt; otherwise nothing
  const char* stderr_text;
};

const Case kCases[] = {
    {"healthy", build_healthy, 0, true, ""},
    {"orphan_pages", build_orphan_pages, 1, true, ""},
    {"divergences", build_divergences, 1, true, ""},
    {"attachment_padding", build_attachment_padding, 0, true, ""},
    {"fresh", build_fresh, 0, true, ""},
    {"received", build_received, 0, true, ""},
    {"text_payload", build_text_payload, 2, true,
     "audit failed: Invalid column type Text at index: 2, name: latest_blob\n"},
    {"encrypted", build_encrypted, 2, false, "audit failed: file is not a database\n"},
    {"before_op_log", build_before_op_log, 2, false, "audit failed: no such table: op_log\n"},
    {"newer_version", build_newer_version, 2, false,
     "failed to open lodrane.db: this file was written by a newer version of velbrin\n"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TrailcheckFile : public ::testing::TestWithParam<Case> {};

TEST_P(TrailcheckFile, ReportsExactly) {
  const Case& c = GetParam();
  TempDir dir;
  c.build(dir.data());
  const std::string before = slurp(dir.db_file());
  const auto folder_before = folder_state(dir.data());

  const ProcessResult r = trailcheck(dir);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.err, c.stderr_text);
  const std::string expected = c.report ? slurp(kTestData / (std::string(c.name) + ".txt")) : "";
  ASSERT_TRUE(!c.report || !expected.empty()) << "missing golden report " << c.name;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(slurp(dir.db_file()), before) << "the audit changed the database file";
  EXPECT_EQ(folder_state(dir.data()), folder_before) << "the audit changed the folder";

  if (c.report && c.exit_code != 2) {
    EXPECT_EQ(report_figures(r.out), sqlite3_figures(dir));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TrailcheckFile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Files the engine cannot read in place without changing the folder, and paths that are no file.
// Each leaves the folder exactly as it was: same names, same bytes.
struct FolderCase {
  const char* name;
  void (*build)(const fs::path&);
  const char* path;
  int exit_code;
  const char* report;  // the golden report (its source line naming `path`), or nullptr for none
  const char* stderr_text;
};

const FolderCase kFolderCases[] = {
    {"wal_leftover", build_wal_leftover, "lodrane.db", 0, "healthy", ""},
    {"wal_leftover_uri", build_wal_leftover, "file:lodrane.db?mode=ro", 0, "healthy", ""},
    {"encrypted_wal_leftover", build_encrypted_wal_leftover, "lodrane.db", 2, nullptr,
     "audit failed: file is not a database\n"},
    {"fifo", build_fifo, "lodrane.db", 2, nullptr, "failed to open lodrane.db: not a regular file\n"},
    {"fifo_uri", build_fifo, "file:./lodrane%2Edb?mode=ro", 2, nullptr,
     "failed to open file:./lodrane%2Edb?mode=ro: not a regular file\n"},
    {"directory", build_nothing, ".", 2, nullptr, "failed to open .: not a regular file\n"},
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class TrailcheckFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(TrailcheckFolder, LeavesTheFolderAsItWas) {
  const FolderCase& c = GetParam();
  TempDir dir;
  c.build(dir.data());
  ASSERT_FALSE(HasFatalFailure());
  const auto before = folder_state(dir.data());

  const ProcessResult r = trailcheck(dir, {c.path});
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.err, c.stderr_text);
  std::string expected;
  if (c.report) {
    expected = slurp(kTestData / (std::string(c.report) + ".txt"));
    const std::string line = "source DB: lodrane.db\n";
    ASSERT_NE(expected.find(line), std::string::npos);
    expected.replace(expected.find(line), line.size(), "source DB: " + std::string(c.path) + "\n");
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(folder_state(dir.data()), before);
  EXPECT_TRUE(fs::is_empty(dir.tmp())) << "a private copy was left behind";
}

INSTANTIATE_TEST_SUITE_P(Folders, TrailcheckFolder, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A synced file with every fault the audit finds (a page, a trail and a pin never recorded, pages
// that differ from their newest content save) and saves that compaction replaces: pages saved
// several times here and on the other device, focus lines, trail saves, pin content only received.
// The audit reports the same, byte for byte, once the replaced saves are compacted.
void fill_faults_and_replaced_saves(Store& s) {
  {
    s.trail(trail_id(1), "Work");
    s.lineage_op(trail_id(1), "create_lineage", {{"mode", "continuous"}, {"name", "Work"}, {"parent_id", nullptr}}, 1);
    s.trail(trail_id(2), "Unrecorded trail");
    int tick = 2;
    for (int n = 1; n <= 6; ++n) {
      const std::string stored = "stored " + std::to_string(n);
      s.page(page_id(n), n, doc(stored), n == 6 ? std::optional(trail_id(1)) : std::nullopt);
      if (n == 3) continue;  // never recorded
      s.page_blob(page_id(n), "create_new_page", {{"date", "2024-06-10"}, {"page_number", n}}, tick++);
      for (int i = 0; i < 3; ++i) {
        // The stored text is in an older save too; pages 2 and 5 end on another one.
        const bool last = i == 2;
        const std::string text = last && (n == 2 || n == 5) ? "recorded " + std::to_string(n) : stored;
        const From from = n == 5 || i == 1 ? From::OtherDevice : From::ThisDevice;
        s.page_blob(page_id(n), "update_what_matters_now", {{"text", "focus " + std::to_string(i)}}, tick++, from);
        if (n == 6)
          s.page_blob(page_id(n), "save_trail_content", {{"content_json", doc(text)}, {"lineage_id", trail_id(1)}}, tick++, from);
        else
          s.page_blob(page_id(n), "save_page_content", {{"content_json", doc(text)}}, tick++, from);
      }
    }
    s.pin(pin_id(1), page_id(1), "stored 1");
    for (int i = 0; i < 3; ++i)
      s.pin_op(pin_id(1), "update_pin_content", {{"content", "pin " + std::to_string(i)}, {"title", nullptr}}, tick++,
               From::OtherDevice);
    s.pin(pin_id(2), page_id(2), "unrecorded pin");
    s.meta("backfill_complete", "true");
    s.clock(tick, 0);
    s.acknowledge_all();
  }
}

void expect_every_fault(const ProcessResult& r) {
  EXPECT_EQ(r.exit_code, 1);
  for (const char* fault : {"1 pages have no op_log entry", "1 lineages have no op_log entry", "1 pins have no op_log entry",
                            "content_json diverges", "2 divergences"})
    EXPECT_NE(r.out.find(fault), std::string::npos) << fault << "\n" << r.out;
}

TEST(Trailcheck, ReportsTheSameOnACompactedFile) {
  TempDir dir;
  std::int64_t compacted = 0;
  {
    Store s(dir.data());
    fill_faults_and_replaced_saves(s);
  }
  const ProcessResult before = trailcheck(dir);
  expect_every_fault(before);
  {
    Store s(dir.data());
    compacted = s.compact();
  }
  EXPECT_EQ(compacted, 5 * 2 * 2 + 2);  // per recorded page two older saves of two fields; two pin saves
  // The file is in the compacted form: no sealed copy of an acknowledged row, and the stub of a row
  // this device recorded names its page only in doc_id.
  const ProcessResult form = run("/usr/bin/sqlite3",
                                 {"-readonly", "-batch", "-noheader", "-list", "lodrane.db",
                                  "SELECT COUNT(*) FROM op_log WHERE ciphertext IS NOT NULL; SELECT COUNT(*) FROM op_log "
                                  "WHERE compacted = 1 AND doc_id IS NOT NULL AND json_extract(payload_blob, '$.page_id') "
                                  "IS NULL; SELECT COUNT(*) FROM op_log WHERE compacted = 1 AND doc_id IS NULL AND "
                                  "coalesce(json_extract(payload_blob, '$.page_id'), json_extract(payload_blob, '$.pin_id')) "
                                  "IS NOT NULL;"},
                                 dir.data(), dir.capture());
  // Pages 1, 2, 4 and 6 each lose one save of each field recorded here; the rest were received.
  EXPECT_EQ(form.out, "0\n8\n" + std::to_string(compacted - 8) + "\n") << form.err;
  const ProcessResult after = trailcheck(dir);
  EXPECT_EQ(after.exit_code, before.exit_code);
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.err, before.err);
  EXPECT_EQ(report_figures(after.out), sqlite3_figures(dir));
}

// The same file written by the store before the payload's "op" and page id had columns of their
// own, audited as it is, then after the store's upgrade filled them: the same report, byte for byte,
// every fault still found.
TEST(Trailcheck, ReportsTheSameBeforeAndAfterTheKeyColumns) {
  TempDir dir;
  {
    Store s(dir.data(), 39);
    fill_faults_and_replaced_saves(s);
  }
  const ProcessResult before = trailcheck(dir);
  expect_every_fault(before);
  { Store upgraded(dir.data()); }
  const ProcessResult filled = run("/usr/bin/sqlite3",
                                   {"-readonly", "-batch", "-noheader", "-list", "lodrane.db",
                                    "PRAGMA user_version; SELECT COUNT(*) FROM op_log WHERE payload_page_id IS NOT "
                                    "json_extract(payload_blob, '$.page_id') OR payload_op IS NOT json_extract(payload_blob, '$.op'); "
                                    "SELECT COUNT(*) FROM op_log WHERE payload_page_id IS NOT NULL;"},
                                   dir.data(), dir.capture());
  EXPECT_EQ(filled.out, "40\n0\n35\n") << filled.err;
  const ProcessResult after = trailcheck(dir);
  EXPECT_EQ(after.exit_code, before.exit_code);
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.err, before.err);
}

// The audit ships with the store: the newest schema it reads is the store's.
TEST(Trailcheck, KnowsTheStoresNewestSchema) {
  EXPECT_EQ(trailcheck::kNewestSchemaVersion, velbrin::db::kMigrationCount);
}

TEST(Trailcheck, WithoutArgumentPrintsUsage) {
  TempDir dir;
  const ProcessResult r = trailcheck(dir, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: trailcheck <path/to/lodrane.db>\n");
}

TEST(Trailcheck, MissingPathFailsAndCreatesNothing) {
  TempDir dir;
  for (const std::string path : {"lodrane.db", "no-such-folder/lodrane.db", "file:lodrane.db?mode=ro"}) {
    const ProcessResult r = trailcheck(dir, {path});
    EXPECT_EQ(r.exit_code, 2) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, "failed to open " + path + ": unable to open database file\n");
  }
  EXPECT_TRUE(fs::is_empty(dir.data()));
}

}  // namespace
