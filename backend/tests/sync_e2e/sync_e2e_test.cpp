// Two device processes on their own database files syncing through a real relay process: a save
// on one arrives on the other, and a device killed (SIGKILL) at each point of its upload and
// started again leaves every operation on the relay once and both devices with equal tables; a
// device joining later starts from the newest snapshot; edits made while the relay is down on
// both sides converge once it is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "backend/tests/sync_e2e/device.h"
#include "backend/tests/sync_e2e/device_process.h"
#include "db/sqlite.h"
#include "relay/tests/pg_cluster.h"
#include "relay/tests/relay_process.h"
#include "sync/epoch_keys.h"
#include "sync/keys.h"
#include "sync/op_auth.h"
#include "sync/primitives/uuid.h"
#include "sync/wire/ops.h"
#include "sync/wire/snapshot.h"

namespace velbrin::sync_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using relay::testing::RelayProcess;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("velbrin-e2e-" + sync::primitives::Uuid::random_v4().to_string());
  ~TempDir() {
    if (std::getenv("VELBRIN_E2E_KEEP")) return;  // left for a look after a failed run
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string cell(const db::Row& r, int i) {
  auto v = r.opt_text(i);
  return v ? v->value_or("NULL") : "?";
}

// Reads one device's file from outside its process.
struct DeviceFile {
  fs::path path;
  template <typename F>
  auto read(F&& fn) const -> decltype(fn(std::declval<const db::Connection&>())) {
    auto c = db::Connection::open(path.string(), db::OpenMode::ReadOnly);
    if (!c) return {};
    if (!c->execute_batch("PRAGMA busy_timeout = 2000;")) return {};
    return fn(*c);
  }
  // One statement on the file from outside the device's process (as another program would).
  bool exec(const std::string& sql, db::Params p = {}) const {
    auto c = db::Connection::open(path.string(), db::OpenMode::ReadWrite);
    if (!c || !c->execute_batch("PRAGMA busy_timeout = 5000;")) return false;
    return static_cast<bool>(c->execute(sql, p));
  }
  std::optional<std::int64_t> count(const std::string& sql, db::Params p = {}) const {
    return read([&](const db::Connection& c) -> std::optional<std::int64_t> {
      auto v = c.query_row(sql, p, [](const db::Row& r) { return r.integer(0); });
      return v ? std::optional(*v) : std::nullopt;
    });
  }
  std::optional<std::string> content(const std::string& page_id) const {
    return read([&](const db::Connection& c) -> std::optional<std::string> {
      auto v = c.query_row("SELECT content_json FROM pages WHERE id = ?", {page_id},
                           [](const db::Row& r) { return r.opt_text(0); });
      return v && *v ? std::optional(**v) : std::nullopt;
    });
  }
  // The operations whose merge failed or waits, one line each (kind, sub-operation, id, stamp, state,
  // error) with the page's operations beside, for the message of a failed check.
  std::string held_ops() const {
    auto rows = read([&](const db::Connection& c) -> std::optional<std::vector<std::string>> {
      auto v = c.query_map(
          "SELECT h.op_kind || ' ' || COALESCE(json_extract(CAST(h.payload_blob AS TEXT), '$.op'), '?') || ' ' || "
          "COALESCE(json_extract(CAST(h.payload_blob AS TEXT), '$.page_id'), '-') || ' @' || h.hlc_ts || ' ' || h.state || ': ' || "
          "h.merge_error || ' | the page: ' || COALESCE((SELECT group_concat(o.op_kind || ' ' || "
          "COALESCE(json_extract(CAST(o.payload_blob AS TEXT), '$.op'), '?') || ' @' || o.hlc_ts || ' ' || o.state || "
          "CASE WHEN o.merge_error IS NULL THEN '' ELSE ' (held)' END, ', ') FROM (SELECT * FROM op_log o2 WHERE "
          "json_extract(CAST(o2.payload_blob AS TEXT), '$.page_id') = json_extract(CAST(h.payload_blob AS TEXT), '$.page_id') "
          "ORDER BY o2.hlc_ts) o), '') FROM op_log h WHERE h.merge_error IS NOT NULL",
          {}, [](const db::Row& r) { return r.text(0); });
      return v ? std::optional(*v) : std::nullopt;
    });
    std::string out;
    for (const auto& r : rows.value_or(std::vector<std::string>{})) out += r + "\n";
    return out;
  }
  // Every row of the shared tables (device-local settings left out), each as text, per table,
  // column by column except the columns each device fills by itself by design: a merged row's
  // created_at and updated_at are the receiving device's merge time (a received page's created_at
  // comes from the operation's stamp, while the writing device took its own clock at creation),
  // and a pin's diverged flag is set only by merges of other devices' changes to its source page,
  // never by a local save.
  std::map<std::string, std::vector<std::string>> shared_tables() const {
    static const std::map<std::string, std::set<std::string>> device_filled = {
        {"pages", {"created_at", "updated_at"}},
        {"lineages", {"created_at"}},
        {"shared_objects", {"created_at", "updated_at", "diverged"}},
    };
    return read([&](const db::Connection& c) {
      std::map<std::string, std::vector<std::string>> out;
      for (const auto& t : sync::wire::snapshot_tables()) {
        auto all = c.query_map("SELECT name FROM pragma_table_info(?)", {t}, [](const db::Row& r) { return r.text(0); });
        if (!all || all->empty()) continue;
        std::vector<std::string> cols;
        auto skip = device_filled.find(t);
        for (auto& name : *all)
          if (skip == device_filled.end() || !skip->second.contains(name)) cols.push_back(std::move(name));
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < cols.size(); ++i) sql += (i ? " || '|' || quote(\"" : "quote(\"") + cols[i] + "\")";
        auto rows = c.query_map(sql + " FROM \"" + t + "\"", {}, [](const db::Row& r) { return r.text(0); });
        if (!rows) continue;
        std::vector<std::string> kept;
        for (auto& row : *rows) {
          auto key = row.substr(0, row.find('|'));
          if (t != "settings" || key.size() < 2 ||
              !sync::wire::is_device_local_setting(std::string_view(key).substr(1, key.size() - 2)))
            kept.push_back(std::move(row));
        }
        std::sort(kept.begin(), kept.end());
        out[t] = std::move(kept);
      }
      return out;
    });
  }
  std::vector<std::string> foreign_key_faults() const {
    return read([&](const db::Connection& c) -> std::vector<std::string> {
      auto rows = c.query_map("PRAGMA foreign_key_check", {}, [](const db::Row& r) -> Result<std::string> {
        return cell(r, 0) + " row " + cell(r, 1) + " -> " + cell(r, 2);
      });
      return rows ? *rows : std::vector<std::string>{"(check failed)"};
    });
  }
  // The shared page rows, as text, in id order.
  std::vector<std::string> pages() const {
    return read([&](const db::Connection& c) -> std::vector<std::string> {
      auto rows = c.query_map(
          "SELECT id || '|' || date || '|' || page_number || '|' || COALESCE(content_json, '') FROM pages ORDER BY id",
          {}, [](const db::Row& r) { return r.text(0); });
      return rows ? *rows : std::vector<std::string>{};
    });
  }
};

bool has_text(const DeviceFile& f, const std::string& page, const std::string& text) {
  auto c = f.content(page);
  return c && c->find(text) != std::string::npos;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

struct Account {
  TempDir tmp;
  RelayProcess relay;
  std::uint8_t seed;

  explicit Account(std::uint8_t s) : seed(s) {}

  std::string last_ready;
  // With `must_be_ready` false the device may be killed (by `kill_at`) before it says so.
  std::unique_ptr<DeviceProcess> start(const std::string& name, bool init, const std::string& kill_at = "",
                                       bool must_be_ready = true) {
    std::vector<std::string> args = {VELBRIN_SYNC_DEVICE_BIN, "--dir",   (tmp.path / name).string(),
                                     "--relay",               relay.url(), "--seed",
                                     std::to_string(seed),    init ? "--init" : "--join", "--label", name};
    if (!kill_at.empty()) {
      args.push_back("--kill-at");
      args.push_back(kill_at);
    }
    auto p = std::make_unique<DeviceProcess>(args);
    auto ready = p->read_line(60s);
    if (must_be_ready) {
      EXPECT_TRUE(ready && ready->starts_with("ready ")) << name << ": " << ready.value_or("(no answer)");
    }
    last_ready = ready && ready->size() > 6 ? ready->substr(6) : "";
    return p;
  }
  // A device with the given mode and options ("--fresh", "--init", "--join", "--slow-pull" 15, ...).
  std::unique_ptr<DeviceProcess> start_with(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {VELBRIN_SYNC_DEVICE_BIN, "--dir",   (tmp.path / name).string(), "--relay",
                                     relay.url(),             "--seed",  std::to_string(seed),        "--label",
                                     name};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<DeviceProcess>(args);
    auto ready = p->read_line(60s);
    EXPECT_TRUE(ready && ready->starts_with("ready ")) << name << ": " << ready.value_or("(no answer)");
    last_ready = ready && ready->size() > 6 ? ready->substr(6) : "";
    return p;
  }
  DeviceFile file(const std::string& name) const { return DeviceFile{tmp.path / name / "lodrane.db"}; }
};

// The words of an answer line.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void quit(std::unique_ptr<DeviceProcess>& p) {
  EXPECT_EQ(p->ask("quit").value_or(""), "bye");
  auto st = p->wait_exit();
  EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  p.reset();
}

std::string new_page(DeviceProcess& p, const std::string& date) {
  auto r = p.ask("new " + date);
  if (!r || !r->starts_with("page ")) return "";
  return r->substr(5);
}

TEST(SyncEndToEnd, ASaveArrivesOnTheOtherDevice) {
  Account acct(21);
  auto a = acct.start("a", true);
  auto b = acct.start("b", false);
  const std::string page = new_page(*a, "2026-03-04");
  ASSERT_FALSE(page.empty());
  auto bf = acct.file("b");
  // The first save also waits for both workers' first ticks.
  ASSERT_EQ(a->ask("save " + page + " warming up").value_or(""), "saved");
  ASSERT_TRUE(wait_for([&] { return has_text(bf, page, "warming up"); }, 30s));
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    const std::string text = "line number " + std::to_string(i) + " of the day";
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(a->ask("save " + page + " " + text).value_or(""), "saved");
    ASSERT_TRUE(wait_for([&] { return has_text(bf, page, text); }, 30s)) << "save " << i << " did not arrive";
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("A->B latency over 20 saves: median %.0f ms, max %.0f ms\n", latencies[10], latencies.back());
  // Nudged by the save and woken by the live stream, B has it within a couple of seconds.
  EXPECT_LE(latencies[10], 2000.0);
  quit(a);
  quit(b);
  EXPECT_EQ(acct.file("a").pages(), bf.pages());
}

// The relay's entries (snapshots left out), each opened far enough to read its operation id (the
// first 16 bytes of a sealed body), by position.
std::vector<std::pair<std::int64_t, std::string>> relay_entries(const Account& acct, const DeviceFile& f) {
  auto keys = f.read([](const db::Connection& c) { return sync::keys::load_device_keys(c).value_or(std::nullopt); });
  auto uid = f.read([](const db::Connection& c) -> std::optional<std::string> {
    auto v = c.query_row("SELECT user_id FROM sync_state WHERE id = 1", {}, [](const db::Row& r) { return r.opt_text(0); });
    return v ? *v : std::nullopt;
  });
  std::vector<std::pair<std::int64_t, std::string>> out;
  if (!keys || !uid) {
    ADD_FAILURE() << "no device keys in " << f.path;
    return out;
  }
  auto page = sync::wire::get_ops(acct.relay.url(), *keys, *uid, 0, 1000, std::nullopt);
  EXPECT_TRUE(page);
  if (!page) return out;
  EXPECT_FALSE(page->has_more);
  for (const auto& op : page->ops) {
    if (op.op_kind == "snapshot") continue;
    auto body = sync::wire::fetch_entry_blob(acct.relay.url(), *keys, *uid, op);
    EXPECT_TRUE(body && body->size() >= 16);
    if (!body || body->size() < 16) continue;
    out.emplace_back(op.user_seq,
                     sync::primitives::Uuid::from_bytes(std::span<const std::uint8_t, 16>(body->data(), 16)).to_string());
  }
  return out;
}

void expect_exactly_once(const Account& acct, const std::vector<std::string>& names);

TEST(SyncEndToEnd, KilledAtEachUploadPointThenRestarted) {
  Account acct(22);
  auto b = acct.start("b0", true);  // opens the account; "a" joins it
  auto a = acct.start("a", false);
  auto af = acct.file("a");
  auto bf = acct.file("b0");
  const std::string page = new_page(*a, "2026-05-06");
  ASSERT_FALSE(page.empty());
  // A blank page would be swept as an orphan at the next start: give it words first.
  ASSERT_EQ(a->ask("save " + page + " first words").value_or(""), "saved");
  ASSERT_TRUE(wait_for([&] { return has_text(bf, page, "first words"); }, 30s));
  quit(a);

  const char* points[] = {"stored", "sealed", "post_answered", "put_answered"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    const std::string text = std::string("written before a kill at ") + point;
    a = acct.start("a", false, point);
    auto answer = a->ask("save " + page + " " + text);
    auto status = a->wait_exit(30s);
    ASSERT_TRUE(status) << "the device was not killed at " << point << "; it answered " << answer.value_or("nothing");
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    a.reset();

    a = acct.start("a", false);
    if (!has_text(af, page, text)) {
      ASSERT_EQ(a->ask("save " + page + " " + text).value_or(""), "saved");
    }
    EXPECT_TRUE(wait_for([&] { return has_text(bf, page, text); }, 30s)) << "the save never arrived";
    EXPECT_TRUE(wait_for(
        [&] {
          return af.count("SELECT COUNT(*) FROM op_log WHERE state IN ('local_only', 'pending_upload')") == 0;
        },
        30s));
    quit(a);
  }
  quit(b);

  EXPECT_EQ(af.pages(), bf.pages());
  // Every operation either device wrote is on the relay once, and every relay entry is in both
  // logs once, but for the entries under a snapshot the opening device started from (it holds
  // only its blank page when the joining device's first snapshot can come before its first pull).
  expect_exactly_once(acct, {"a", "b0"});
}

std::vector<std::string> events_of(const Account& acct, const std::string& name) {
  std::ifstream in(acct.tmp.path / name / "events");
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::optional<std::int64_t> cursor_of(const DeviceFile& f) {
  return f.count("SELECT last_seen_user_seq FROM sync_state WHERE id = 1");
}

bool settled(const DeviceFile& f) {
  return f.count("SELECT COUNT(*) FROM op_log WHERE state IN ('local_only', 'pending_upload')") == 0;
}

// A revokes C and opens epoch 1: C's next pass is refused, its worker records the revocation and
// ends with only the revoked callback; A and B go on under epoch 1, which C cannot open.
TEST(SyncEndToEnd, ARevokedDeviceStopsAndTheOthersGoOnUnderTheNextEpoch) {
  Account acct(23);
  auto a = acct.start("a", true);
  auto b = acct.start("b", false);
  auto c = acct.start("c", false);
  const std::string c_id = acct.last_ready;
  auto bf = acct.file("b");
  auto cf = acct.file("c");
  const std::string page = new_page(*a, "2026-07-08");
  ASSERT_EQ(a->ask("save " + page + " before the revocation").value_or(""), "saved");
  ASSERT_TRUE(wait_for([&] { return has_text(bf, page, "before the revocation") &&
                                    has_text(cf, page, "before the revocation"); }, 30s));
  // Everything is quiet: every worker is in its 30 s wait, none has a wake pending.
  auto af = acct.file("a");
  ASSERT_TRUE(wait_for([&] { return settled(af) && settled(bf) && settled(cf) && cursor_of(af) == cursor_of(cf) &&
                                    cursor_of(bf) == cursor_of(cf); }, 30s));
  std::this_thread::sleep_for(2s);

  ASSERT_EQ(a->ask("revoke " + c_id).value_or(""), "rotated 1");
  // The relay closes C's live stream at once, which wakes C's worker: it learns of the revocation
  // within seconds, long before its next 30 s tick, with nothing done on C.
  EXPECT_TRUE(wait_for([&] {
    return cf.count("SELECT COUNT(*) FROM settings WHERE key = 'sync_revoked' AND value = '1'") == 1;
  }, 10s));
  // A save on C afterwards makes no pass: the worker has ended.
  ASSERT_EQ(c->ask("save " + page + " written on the revoked device").value_or(""), "saved");
  auto ev = events_of(acct, "c");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), "revoked");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "revoked"), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "error"), 0);

  ASSERT_EQ(a->ask("save " + page + " after the revocation").value_or(""), "saved");
  EXPECT_TRUE(wait_for([&] { return has_text(bf, page, "after the revocation"); }, 30s));
  EXPECT_EQ(bf.count("SELECT current_epoch FROM sync_state"), 1);
  EXPECT_EQ(cf.count("SELECT current_epoch FROM sync_state"), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(has_text(cf, page, "after the revocation"));
  quit(a);
  quit(b);
  quit(c);
}


std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cursor a bootstrap set, read from the device's log, or -1.
std::int64_t bootstrap_cursor(const Account& acct, const std::string& name) {
  const std::string log = read_text(acct.tmp.path / name / "device.log");
  const std::string mark = "snapshot bootstrap: applied ";
  auto at = log.find(mark);
  if (at == std::string::npos) return -1;
  auto arrow = log.find("cursor -> ", at);
  if (arrow == std::string::npos) return -1;
  return std::stoll(log.substr(arrow + 10));
}

// A and B write (one page referring to another), a snapshot is published, and C enrols after:
// C starts from the snapshot, fetches only the bodies after it, and finds and links A's pages.
TEST(SyncEndToEnd, ADeviceJoiningLaterStartsFromTheSnapshot) {
  Account acct(24);
  auto a = acct.start("a", true);
  auto b = acct.start("b", false);
  auto af = acct.file("a");
  auto bf = acct.file("b");
  const std::string target = new_page(*a, "2026-09-01");
  ASSERT_FALSE(target.empty());
  ASSERT_EQ(a->ask("save " + target + " marigold lanterns over the harbour").value_or(""), "saved");
  // B writes only once A's writing reached it: until then B holds only blank pages, and its first
  // pass may start it from a snapshot of A's, which takes their place.
  ASSERT_TRUE(wait_for([&] { return has_text(bf, target, "marigold"); }, 30s));
  const std::string source = new_page(*b, "2026-09-02");
  ASSERT_FALSE(source.empty());
  ASSERT_EQ(b->ask("link " + source + " " + target + " quillwort by the harbour page").value_or(""), "saved");

  // Enough operations for a snapshot to be due, then one published (by the worker or on demand),
  // with both devices quiet at the time.
  bool published = false;
  std::int64_t quiet_at = -1;
  for (int round = 0; round < 12 && !published; ++round) {
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(a->ask("save " + target + " marigold lanterns draft " + std::to_string(round * 8 + i)).value_or(""),
                "saved");
    ASSERT_TRUE(wait_for([&] { return settled(af) && settled(bf) && cursor_of(af) == cursor_of(bf); }, 30s));
    auto keys = af.read([](const db::Connection& c) { return sync::keys::load_device_keys(c).value_or(std::nullopt); });
    ASSERT_TRUE(keys);
    auto snap = sync::wire::latest_snapshot_entry(acct.relay.url(), *keys, acct.file("a").read([](const db::Connection& c) {
      auto v = c.query_row("SELECT user_id FROM sync_state WHERE id = 1", {}, [](const db::Row& r) { return r.text(0); });
      return v ? *v : std::string();
    }));
    ASSERT_TRUE(snap);
    quiet_at = cursor_of(af).value_or(-1);
    published = snap->has_value() || a->ask("publish").value_or("") == "published 1";
  }
  ASSERT_TRUE(published) << "no snapshot was published";
  ASSERT_EQ(a->ask("save " + target + " marigold lanterns past the snapshot").value_or(""), "saved");
  ASSERT_TRUE(wait_for([&] { return settled(af) && has_text(bf, target, "past the snapshot"); }, 30s));
  quit(b);

  auto c = acct.start("c", false);
  auto cf = acct.file("c");
  ASSERT_TRUE(wait_for([&] { return bootstrap_cursor(acct, "c") >= 0; }, 30s)) << read_text(acct.tmp.path / "c" / "device.log");
  const std::int64_t at = bootstrap_cursor(acct, "c");
  EXPECT_GT(at, 0);
  EXPECT_LE(at, quiet_at);
  ASSERT_TRUE(wait_for([&] { return has_text(cf, target, "past the snapshot"); }, 30s));
  // Nothing the snapshot holds was fetched again: every received row is from after it.
  EXPECT_EQ(cf.count("SELECT COUNT(*) FROM op_log WHERE user_seq <= ?", {at}), 0);
  EXPECT_GE(cf.count("SELECT COUNT(*) FROM op_log WHERE user_seq > ?", {at}).value_or(0), 1);
  // The pages the snapshot brought are searchable and their references resolve.
  EXPECT_EQ(c->ask("search quillwort").value_or(""), "found " + source);
  EXPECT_EQ(c->ask("backlinks " + target).value_or(""), "backlinks " + source);

  const std::string later = new_page(*a, "2026-09-03");
  ASSERT_EQ(a->ask("save " + later + " written after the join").value_or(""), "saved");
  ASSERT_TRUE(wait_for([&] { return has_text(cf, later, "written after the join"); }, 30s));
  EXPECT_EQ(cf.count("SELECT COUNT(*) FROM op_log WHERE user_seq <= ?", {at}), 0);
  EXPECT_GE(cursor_of(cf).value_or(0), at);
  EXPECT_EQ(c->ask("search marigold").value_or(""), "found " + target);
  // C's own first writes (its settings) go up too and A takes them.
  EXPECT_TRUE(wait_for([&] { return settled(cf) && cursor_of(af) == cursor_of(cf) &&
                                    af.shared_tables() == cf.shared_tables(); }, 30s));
  quit(a);
  quit(c);
  EXPECT_EQ(af.shared_tables(), cf.shared_tables());
  if (::testing::Test::HasFailure()) std::printf("c's log:\n%s\n", read_text(acct.tmp.path / "c" / "device.log").c_str());
}

std::int64_t count_of(const std::vector<std::string>& lines, const std::string& what) {
  return std::count(lines.begin(), lines.end(), what);
}

std::int64_t log_mentions(const Account& acct, const std::string& name, const std::string& what) {
  const std::string log = read_text(acct.tmp.path / name / "device.log");
  std::int64_t n = 0;
  for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) ++n;
  return n;
}

// Saves made while the relay is away each run a pass at once (and fail), however far the back-off
// has grown; once the relay is back, the next save goes up at once rather than at the back-off's
// end or the next 30 s tick, and the other device takes it when its live stream is back.
TEST(SyncEndToEnd, ALocalSaveEndsTheBackoffAfterTheRelayReturns) {
  Account acct(26);
  auto a = acct.start("a", true);
  auto b = acct.start("b", false);
  auto bf = acct.file("b");
  const std::string away = new_page(*a, "2026-11-01");
  const std::string back = new_page(*a, "2026-11-02");
  ASSERT_EQ(a->ask("save " + away + " before the relay went away").value_or(""), "saved");
  ASSERT_EQ(a->ask("save " + back + " a page for later").value_or(""), "saved");
  ASSERT_TRUE(wait_for([&] { return has_text(bf, back, "a page for later"); }, 30s));

  const std::string url = acct.relay.url();
  const std::string listen = url.substr(url.find("//") + 2);
  const auto errors_before = count_of(events_of(acct, "a"), "error");
  acct.relay.stop();
  // Four failures: the back-off has grown to 16 s.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(a->ask("save " + away + " written while the relay was away " + std::to_string(i)).value_or(""), "saved");
    ASSERT_TRUE(wait_for([&] { return count_of(events_of(acct, "a"), "error") == errors_before + i + 1; }, 10s))
        << "save " << i << " ran no pass";
  }
  const auto b_connects = log_mentions(acct, "b", "sse: connected");
  RelayProcess relay_back({}, acct.relay.data_dir(), listen);
  ASSERT_EQ(relay_back.url(), url);
  // A writes before B's live stream is back, so no wake reaches B for it: B's stream, once it
  // connects again, catches up on what it missed instead of leaving it to B's next tick.
  ASSERT_EQ(a->ask("save " + back + " written after the relay returned").value_or(""), "saved");
  ASSERT_TRUE(wait_for([&] { return log_mentions(acct, "b", "sse: connected") > b_connects; }, 20s));
  EXPECT_TRUE(wait_for([&] { return has_text(bf, back, "written after the relay returned") &&
                                    has_text(bf, away, "written while the relay was away 3"); }, 10s));
  // And with the stream back, a save wakes B at once.
  ASSERT_EQ(a->ask("save " + back + " written once both were back").value_or(""), "saved");
  EXPECT_TRUE(wait_for([&] { return has_text(bf, back, "written once both were back"); }, 10s));
  quit(a);
  quit(b);
}

// With the relay down, A and B both edit one page, its fields, pins, trails and settings, and
// delete things; the relay comes back on the same folder and port and both end with equal
// shared tables and no dangling reference.
TEST(SyncEndToEnd, EditsOnBothSidesWhileTheRelayIsDownConverge) {
  Account acct(25);
  auto a = acct.start("a", true);
  auto b = acct.start("b", false);
  auto af = acct.file("a");
  auto bf = acct.file("b");
  const std::string page = new_page(*a, "2026-10-01");
  const std::string doomed = new_page(*a, "2026-10-02");
  ASSERT_EQ(a->ask("save " + page + " the shared page").value_or(""), "saved");
  ASSERT_EQ(a->ask("save " + doomed + " a page to delete").value_or(""), "saved");
  auto pin_a = a->ask("pin " + page + " a pin to keep").value_or("");
  auto pin_gone = a->ask("pin " + page + " a pin to remove").value_or("");
  auto trail_gone = a->ask("trail morning walks").value_or("");
  ASSERT_TRUE(pin_a.starts_with("pin ") && pin_gone.starts_with("pin ") && trail_gone.starts_with("trail "))
      << pin_a << " / " << pin_gone << " / " << trail_gone;
  ASSERT_TRUE(wait_for([&] { return settled(af) && has_text(bf, doomed, "a page to delete") &&
                                    bf.count("SELECT COUNT(*) FROM lineages") == 1 &&
                                    bf.count("SELECT COUNT(*) FROM shared_objects") == 2; }, 30s));

  const std::string url = acct.relay.url();
  const std::string listen = url.substr(url.find("//") + 2);
  acct.relay.stop();

  struct Edit { DeviceProcess* dev; std::string line; std::string answer; };
  const std::vector<Edit> edits = {
      {a.get(), "save " + page + " written on A while the relay was away", "saved"},
      {b.get(), "save " + page + " written on B while the relay was away", "saved"},
      {a.get(), "shifted " + page + " what shifted, said A", "ok"},
      {b.get(), "shifted " + page + " what shifted, said B", "ok"},
      {a.get(), "set theme dusk", "ok"},
      {b.get(), "set theme dawn", "ok"},
      {b.get(), "set font_size 17", "ok"},
      {b.get(), "unpin " + pin_gone.substr(4), "ok"},
      {a.get(), "delete " + doomed, "ok"},
      {b.get(), "untrail " + trail_gone.substr(6), "ok"},
      {a.get(), "trail evening notes", ""},
      {b.get(), "pin " + page + " a pin made on B", ""},
  };
  for (const auto& e : edits) {
    auto r = e.dev->ask(e.line).value_or("(no answer)");
    if (e.answer.empty())
      EXPECT_FALSE(r.starts_with("error")) << e.line << ": " << r;
    else
      EXPECT_EQ(r, e.answer) << e.line;
  }
  EXPECT_FALSE(settled(af));
  EXPECT_FALSE(settled(bf));

  RelayProcess back({}, acct.relay.data_dir(), listen);
  ASSERT_EQ(back.url(), url);
  // A save on each side nudges its worker at once rather than at the next 30 s tick.
  ASSERT_EQ(a->ask("save " + page + " A again, the relay is back").value_or(""), "saved");
  ASSERT_EQ(b->ask("shifted " + page + " B again, the relay is back").value_or(""), "ok");
  EXPECT_TRUE(wait_for([&] {
    return settled(af) && settled(bf) && cursor_of(af) == cursor_of(bf) && af.shared_tables() == bf.shared_tables();
  }, 60s));
  quit(a);
  quit(b);
  EXPECT_EQ(af.shared_tables(), bf.shared_tables());
  EXPECT_EQ(af.count("SELECT COUNT(*) FROM pages WHERE id = ?", {doomed}), 0);
  EXPECT_EQ(af.count("SELECT COUNT(*) FROM lineages"), 1);
  EXPECT_EQ(af.count("SELECT COUNT(*) FROM shared_objects"), 2);
  for (const auto* f : {&af, &bf}) {
    EXPECT_EQ(f->foreign_key_faults(), std::vector<std::string>{}) << f->path;
    EXPECT_EQ(f->count("SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL"), 0) << f->path;
  }
}

// Every operation once everywhere: on the relay, each operation id once; in every log, no id and
// no relay position twice, and each relay entry after the snapshot the device started from (if it
// joined from one; the snapshot holds what came before) exactly once; every operation a device
// wrote went up; no merge failure; equal shared tables and no dangling reference.
void expect_exactly_once(const Account& acct, const std::vector<std::string>& names) {
  std::vector<DeviceFile> files;
  for (const auto& n : names) files.push_back(acct.file(n));
  auto entries = relay_entries(acct, files.front());
  std::set<std::string> distinct;
  for (const auto& e : entries) distinct.insert(e.second);
  EXPECT_EQ(distinct.size(), entries.size()) << "an operation went up twice";
  std::int64_t written = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    SCOPED_TRACE(f.path.string());
    const std::int64_t from = std::max<std::int64_t>(bootstrap_cursor(acct, names[i]), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL"), 0) << f.held_ops();
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM op_log"), f.count("SELECT COUNT(DISTINCT op_id) FROM op_log"));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM op_log WHERE user_seq IS NOT NULL"),
              f.count("SELECT COUNT(DISTINCT user_seq) FROM op_log WHERE user_seq IS NOT NULL"));
    std::int64_t after = 0;
    for (const auto& [seq, id] : entries) {
      if (seq <= from) {
        EXPECT_LE(f.count("SELECT COUNT(*) FROM op_log WHERE op_id = ?", {id}).value_or(9), 1) << id;
        continue;
      }
      ++after;
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM op_log WHERE op_id = ? AND user_seq = ?", {id, seq}), 1)
          << id << " at " << seq;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM op_log WHERE user_seq > ?", {from}), after);
    written += f.count("SELECT COUNT(*) FROM op_log WHERE state != 'received'").value_or(-1);
    EXPECT_EQ(f.foreign_key_faults(), std::vector<std::string>{});
    EXPECT_EQ(f.shared_tables(), files.front().shared_tables());
  }
  EXPECT_EQ(written, static_cast<std::int64_t>(entries.size())) << "an operation never went up";
}

bool converged(const std::vector<DeviceFile>& files) {
  for (const auto& f : files)
    if (!settled(f) || cursor_of(f) != cursor_of(files.front()) || f.shared_tables() != files.front().shared_tables())
      return false;
  return true;
}

// B is killed at each point of its pull (bodies fetched; an entry merged but not committed; an
// entry committed) while taking in A's writes, and started again: it takes each entry once.
TEST(SyncEndToEnd, KilledAtEachPullPointThenRestarted) {
  Account acct(27);
  auto a = acct.start("a", true);
  auto b = acct.start("b", false);
  auto af = acct.file("a");
  auto bf = acct.file("b");
  const std::string page = new_page(*a, "2026-12-01");
  ASSERT_EQ(a->ask("save " + page + " first words").value_or(""), "saved");
  ASSERT_TRUE(wait_for([&] { return has_text(bf, page, "first words"); }, 30s));
  quit(b);

  int day = 2;
  for (const char* point : {"pull_fetched", "pull_merged", "pull_committed"}) {
    SCOPED_TRACE(point);
    const std::string text = std::string("pulled through a kill at ") + point;
    // Several entries for B to take in: a page, a pin, a setting and the save. The pin goes on the
    // new page, which is not saved again: the driver's pins hold no block of their page, so a later
    // local save would orphan them on the saving device only, while a merged save marks them
    // diverged instead.
    const std::string more = new_page(*a, "2026-12-0" + std::to_string(day++));
    ASSERT_EQ(a->ask("save " + more + " another page for " + point).value_or(""), "saved");
    ASSERT_TRUE(a->ask("pin " + more + " a pin before " + point).value_or("").starts_with("pin "));
    ASSERT_EQ(a->ask(std::string("set theme ") + point).value_or(""), "ok");
    ASSERT_EQ(a->ask("save " + page + " " + text).value_or(""), "saved");
    ASSERT_TRUE(wait_for([&] { return settled(af); }, 30s));

    b = acct.start("b", false, point, false);
    auto status = b->wait_exit(30s);
    ASSERT_TRUE(status) << "the device was not killed at " << point;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    b.reset();
    b = acct.start("b", false);
    EXPECT_TRUE(wait_for([&] { return has_text(bf, page, text) && converged({af, bf}); }, 30s));
    quit(b);
  }
  quit(a);
  expect_exactly_once(acct, {"a", "b"});
}

// A relay folder that the devices filled is moved into PostgreSQL (`velbrin_relay migrate`) and a
// relay on the database takes the same address: both devices go on syncing without enrolling
// again, and every operation is on the relay once and in each log once.
TEST(SyncEndToEnd, MovedOntoPostgresTheDevicesGoOnWithNothingLostOrRepeated) {
  Account acct(28);
  auto a = acct.start("a", true);
  auto b = acct.start("b", false);
  auto af = acct.file("a");
  auto bf = acct.file("b");
  const std::string page = new_page(*a, "2026-12-01");
  const std::string other = new_page(*b, "2026-12-02");
  ASSERT_EQ(a->ask("save " + page + " written before the move").value_or(""), "saved");
  ASSERT_EQ(b->ask("save " + other + " also before the move").value_or(""), "saved");
  ASSERT_EQ(a->ask("pin " + page + " a pin before the move").value_or("").rfind("pin ", 0), 0u);
  ASSERT_TRUE(wait_for([&] { return settled(af) && settled(bf) && cursor_of(af) == cursor_of(bf) &&
                                    has_text(af, other, "also before the move") &&
                                    has_text(bf, page, "written before the move"); }, 60s));

  const std::string url = acct.relay.url();
  const std::string listen = url.substr(url.find("//") + 2);
  acct.relay.stop();
  auto cluster = relay::testing::PgCluster::start();
  ASSERT_TRUE(cluster);
  cluster->export_password();
  relay::testing::PgDatabase db(*cluster);
  const std::string cmd = std::string(VELBRIN_RELAY_BIN) + " migrate --from '" + acct.relay.data_dir().string() +
                          "' --to '" + db.url() + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  RelayProcess moved({"--database", db.url()}, {}, listen);
  ASSERT_EQ(moved.url(), url);

  // New pages after the move (a save over the pinned page would orphan its pin, which the
  // devices settle apart from any move).
  const std::string later = new_page(*a, "2026-12-03");
  ASSERT_EQ(a->ask("save " + later + " written after the move").value_or(""), "saved");
  ASSERT_EQ(b->ask("save " + other + " B after the move").value_or(""), "saved");
  EXPECT_TRUE(wait_for([&] {
    return converged({af, bf}) && has_text(bf, later, "written after the move") && has_text(af, other, "B after the move");
  }, 60s));
  quit(a);
  quit(b);
  expect_exactly_once(acct, {"a", "b"});
}

// Random edit scripts on two and on three devices, with pages deleted while another device still
// writes on them, devices killed (SIGKILL at a random moment or at a named point of a pass) and
// started again, and the relay stopped and started on the same folder and port: every device ends with the same shared tables and every operation
// once in every log and on the relay. VELBRIN_SYNC_SEED=<n> replays a run; the seed is printed.
TEST(SyncProperty, RandomEditsKillsAndRelayRestartsConverge) {
  std::uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("VELBRIN_SYNC_SEED")) seed = std::strtoull(env, nullptr, 10);
  std::printf("sync property seed: %llu (VELBRIN_SYNC_SEED=%llu replays it)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* points[] = {"stored",       "sealed",      "post_answered", "put_answered",
                          "pull_fetched", "pull_merged", "pull_committed"};
  const char* words[] = {"heron", "lantern", "quince", "ember", "moss", "tide", "cedar", "flint"};
  auto text = [&] { return std::string(words[pick(8)]) + " " + words[pick(8)] + " " + std::to_string(rng() % 1000); };

  for (std::size_t n : {std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(std::to_string(n) + " devices");
    Account acct(static_cast<std::uint8_t>(40 + n));
    const std::string url = acct.relay.url();
    const std::string listen = url.substr(url.find("//") + 2);
    std::optional<RelayProcess> relay_again;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<DeviceProcess>> devs;
    std::vector<DeviceFile> files;
    for (std::size_t i = 0; i < n; ++i) {
      names.push_back("d" + std::to_string(i));
      devs.push_back(acct.start(names.back(), i == 0));
      files.push_back(acct.file(names.back()));
    }
    std::vector<std::string> pages;
    for (int i = 0; i < 2; ++i) {
      pages.push_back(new_page(*devs[0], "2027-01-0" + std::to_string(i + 1)));
      ASSERT_EQ(devs[0]->ask("save " + pages.back() + " the first words").value_or(""), "saved");
    }
    // Pins go on a page of their own that no step saves again (see the pull-kill case).
    const std::string pin_page = new_page(*devs[0], "2027-01-09");
    ASSERT_EQ(devs[0]->ask("save " + pin_page + " the page the pins point at").value_or(""), "saved");
    ASSERT_TRUE(wait_for([&] { return converged(files); }, 30s));
    // Deleted pages stay in the list: a device that has not received the deletion yet edits them
    // (a device that has answers an error). Steps that must save use a page nobody deleted.
    std::set<std::string> deleted;
    auto any_page = [&] { return pages[pick(pages.size())]; };
    auto live_page = [&] {
      std::vector<std::string> live;
      for (const auto& p : pages)
        if (!deleted.contains(p)) live.push_back(p);
      return live[pick(live.size())];
    };

    for (int step = 0; step < 8; ++step) {
      const std::size_t d = pick(n);
      const std::size_t what = pick(12);
      SCOPED_TRACE("step " + std::to_string(step) + ", device " + names[d] + ", action " + std::to_string(what));
      if (what <= 4) {  // an edit
        std::string line;
        const std::string page = any_page();
        switch (pick(5)) {
          case 0: line = "shifted " + page + " " + text(); break;
          case 1: line = "set theme " + std::string(words[pick(8)]); break;
          case 2: line = "pin " + pin_page + " " + text(); break;
          default: line = "save " + page + " " + text(); break;
        }
        auto r = devs[d]->ask(line).value_or("(no answer)");
        EXPECT_NE(r, "(no answer)") << line;
        if (!deleted.contains(page)) {
          EXPECT_FALSE(r.starts_with("error")) << line << ": " << r;
        }
      } else if (what == 5) {  // a new page with words on it
        auto page = new_page(*devs[d], "2027-02-" + std::to_string(10 + step));
        ASSERT_FALSE(page.empty());
        ASSERT_EQ(devs[d]->ask("save " + page + " " + text()).value_or(""), "saved");
        // Other devices edit it only once it has reached them (a save of an unknown page fails).
        ASSERT_TRUE(wait_for([&] {
          return std::all_of(files.begin(), files.end(), [&](const DeviceFile& f) {
            return f.count("SELECT COUNT(*) FROM pages WHERE id = ?", {page}) == 1;
          });
        }, 30s));
        pages.push_back(page);
      } else if (what <= 7) {  // killed at a random moment after a save, then started again
        ASSERT_EQ(devs[d]->ask("save " + live_page() + " " + text()).value_or(""), "saved");
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(300)));
        devs[d].reset();  // SIGKILL
        devs[d] = acct.start(names[d], false);
      } else if (what == 8) {  // killed at a point of a pass, then started again
        const char* point = points[pick(7)];
        SCOPED_TRACE(point);
        devs[d].reset();
        devs[d] = acct.start(names[d], false, point, false);
        // Another device writes, so there is something to pull, and this one, so something to upload.
        ASSERT_EQ(devs[(d + 1) % n]->ask("save " + live_page() + " " + text()).value_or(""), "saved");
        devs[d]->send("save " + live_page() + " " + text());
        (void)devs[d]->wait_exit(3s);  // killed, or the point was not reached: stopped either way
        devs[d].reset();
        devs[d] = acct.start(names[d], false);
      } else if (what == 9) {  // the relay stops and comes back on the same folder and port
        if (relay_again)
          relay_again.reset();
        else
          acct.relay.stop();
        EXPECT_EQ(devs[pick(n)]->ask("save " + live_page() + " while the relay was away " + text()).value_or(""),
                  "saved");
        relay_again.emplace(std::vector<std::string>{}, acct.relay.data_dir(), listen);
        ASSERT_EQ(relay_again->url(), url);
      } else {  // a page deleted while another device still writes on it
        const std::string page = live_page();
        if (pages.size() - deleted.size() < 2) continue;  // one page stays for the saves that must land
        EXPECT_EQ(devs[d]->ask("delete " + page).value_or(""), "ok");
        deleted.insert(page);
        auto r = devs[(d + 1) % n]->ask("save " + page + " written while it was deleted " + text());
        EXPECT_TRUE(r.has_value()) << "no answer to the save of the deleted page";
      }
    }
    // Nudge every device now and then until they agree (a live stream may still be reconnecting).
    bool agreed = false;
    for (int round = 0; round < 20 && !agreed; ++round) {
      for (auto& dev : devs) EXPECT_EQ(dev->ask("sync").value_or(""), "ok");
      agreed = wait_for([&] { return converged(files); }, 3s);
    }
    EXPECT_TRUE(agreed) << "the devices did not converge";
    for (auto& dev : devs) quit(dev);
    expect_exactly_once(acct, names);
  }
}

}  // namespace
bool has_snapshot(const std::string& relay_url, const DeviceFile& f) {
  auto keys = f.read([](const db::Connection& c) { return sync::keys::load_device_keys(c).value_or(std::nullopt); });
  auto uid = f.read([](const db::Connection& c) -> std::optional<std::string> {
    auto v = c.query_row("SELECT user_id FROM sync_state WHERE id = 1", {}, [](const db::Row& r) { return r.opt_text(0); });
    return v ? *v : std::nullopt;
  });
  if (!keys || !uid) return false;
  auto snap = sync::wire::latest_snapshot_entry(relay_url, *keys, *uid);
  return snap && snap->has_value();
}

constexpr const char* kTodayPages = "SELECT COUNT(*) FROM pages WHERE date = date('now', 'localtime')";

// Two programs that each made today's blank page at start: A sets up a new account and B joins it
// by pairing, the six digits read on both. B's page goes up and B publishes a snapshot before A
// turns sync on; A's first tick then uploads A's own blank page and starts from B's snapshot,
// which removes that page on A. Both end with the same pages: one page for today.
TEST(SyncEndToEnd, DevicesSetUpByPairingEndWithTheSamePages) {
  Account acct(31);
  auto a = acct.start_with("a", {"--fresh"});
  auto b = acct.start_with("b", {"--fresh"});
  auto af = acct.file("a");
  auto bf = acct.file("b");
  ASSERT_TRUE(a->ask("today").value_or("").starts_with("page "));
  ASSERT_TRUE(b->ask("today").value_or("").starts_with("page "));

  auto ida = words_of(a->ask("setup_init 31 " + acct.relay.url()).value_or(""));
  ASSERT_EQ(ida.size(), 3u);
  ASSERT_EQ(ida[0], "enrolled");
  auto code = words_of(a->ask("pair_start").value_or(""));
  ASSERT_EQ(code.size(), 3u);
  ASSERT_EQ(code[0], "code");
  auto on_b = words_of(b->ask("pair_join " + code[1]).value_or(""));
  auto on_a = words_of(a->ask("pair_sas " + code[2]).value_or(""));
  ASSERT_EQ(on_b.size(), 2u);
  ASSERT_EQ(on_a.size(), 3u);
  EXPECT_EQ(on_b[1].size(), 6u);
  EXPECT_TRUE(std::all_of(on_b[1].begin(), on_b[1].end(), [](char c) { return c >= '0' && c <= '9'; })) << on_b[1];
  EXPECT_EQ(on_a[1], on_b[1]) << "the two devices show different digits";
  ASSERT_EQ(a->ask("pair_confirm " + code[2] + " " + on_a[2] + " b").value_or(""), "ok");
  auto idb = words_of(b->ask("pair_complete " + code[1]).value_or(""));
  ASSERT_EQ(idb.size(), 3u) << (idb.empty() ? "" : idb[0]);
  EXPECT_EQ(idb[1], ida[1]);
  EXPECT_NE(idb[2], ida[2]);

  // Pairing turns B on: its page goes up, then its snapshot (the worker's own or one on demand).
  ASSERT_TRUE(wait_for([&] { return settled(bf) && bf.count("SELECT COUNT(*) FROM op_log WHERE user_seq IS NOT NULL") > 0; }, 30s));
  ASSERT_TRUE(wait_for([&] { return has_snapshot(acct.relay.url(), bf) || b->ask("publish").value_or("") == "published 1"; }, 30s));

  // A turns on; its first tick uploads its blank page, then starts from B's snapshot.
  ASSERT_EQ(a->ask("resume").value_or(""), "ok");
  ASSERT_EQ(a->ask("sync").value_or(""), "ok");
  ASSERT_TRUE(wait_for([&] { return bootstrap_cursor(acct, "a") >= 0; }, 30s)) << read_text(acct.tmp.path / "a" / "device.log");
  EXPECT_TRUE(wait_for([&] {
    return settled(af) && settled(bf) && cursor_of(af) == cursor_of(bf) && af.pages() == bf.pages() &&
           af.count(kTodayPages) == 1 && bf.count(kTodayPages) == 1;
  }, 60s));
  quit(a);
  quit(b);
  EXPECT_EQ(af.pages(), bf.pages());
  EXPECT_EQ(af.shared_tables(), bf.shared_tables());
  EXPECT_EQ(af.count(kTodayPages), 1);
  EXPECT_EQ(bf.count(kTodayPages), 1);
}

// The writer of a long history for another device to catch up: `n` setting changes, all sent.
void write_history(Account& acct, DeviceProcess& w, int n, int from = 0) {
  for (int i = from; i < from + n; ++i) ASSERT_EQ(w.ask("set note_" + std::to_string(i) + " v" + std::to_string(i)).value_or(""), "ok");
  ASSERT_TRUE(wait_for([&] { return settled(acct.file("w")); }, 120s));
}

constexpr const char* kOldRelayRows = "SELECT COUNT(*) FROM op_log WHERE state = 'received' AND user_seq IS NOT NULL";

// A device catching up a long history (its pull slowed; writing of its own, so it replays the
// stream rather than starting from a snapshot) is moved to another relay, or reset, part way through: nothing of the old relay's stream is left once the command answers, and nothing
// comes back after it (the pass in flight ended before the reset wrote).
TEST(SyncEndToEnd, AResetDuringACatchUpLeavesNothingOfTheOldRelay) {
  Account acct(32);
  auto w = acct.start("w", true);
  write_history(acct, *w, 200);
  const std::vector<std::pair<std::string, std::string>> cases = {{"r1", "switch_relay http://127.0.0.1:9"},
                                                                   {"r2", "reset"}};
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(command);
    auto r = acct.start_with(name, {"--join", "--slow-pull", "20", "--write", "its own writing"});
    auto rf = acct.file(name);
    ASSERT_TRUE(wait_for([&] { return cursor_of(rf).value_or(0) >= 40; }, 60s));
    ASSERT_EQ(r->ask(command).value_or(""), "ok");
    EXPECT_EQ(cursor_of(rf), 0);
    EXPECT_EQ(rf.count(kOldRelayRows), 0);
    EXPECT_LT(rf.count("SELECT COUNT(*) FROM op_log WHERE state = 'received'").value_or(200), 200)
        << "the catch-up was over before the command";
    std::this_thread::sleep_for(1500ms);  // a pass still running would have moved both on by now
    EXPECT_EQ(cursor_of(rf), 0);
    EXPECT_EQ(rf.count(kOldRelayRows), 0);
    quit(r);
  }
  quit(w);
}

// A forced pull asked while the worker's pull runs starts from the beginning all the same: an
// entry this device took and then lost is taken again.
TEST(SyncEndToEnd, AForcedPullDuringAPullStartsFromTheBeginning) {
  Account acct(33);
  auto w = acct.start("w", true);
  // Writing of its own: a pull from the beginning replays the stream rather than taking a snapshot.
  auto r = acct.start_with("r", {"--join", "--slow-pull", "10", "--write", "the reader's own writing"});
  auto wf = acct.file("w");
  auto rf = acct.file("r");
  // The newest sequence number of an operation, as the two devices know it (the relay also
  // numbers entries that are not operations, so a cursor may stand past it).
  const auto newest = [&] {
    const std::string sql = "SELECT IFNULL(MAX(user_seq), 0) FROM op_log";
    return std::max(wf.count(sql).value_or(0), rf.count(sql).value_or(0));
  };
  write_history(acct, *w, 60);
  ASSERT_TRUE(wait_for([&] { return settled(rf) && cursor_of(rf).value_or(0) >= newest(); }, 60s))
      << "settled " << settled(rf) << ", cursor " << cursor_of(rf).value_or(-1) << " of " << newest() << "\n"
      << read_text(acct.tmp.path / "r" / "device.log");
  const std::string lost = rf.read([](const db::Connection& c) {
    auto v = c.query_row("SELECT op_id FROM op_log WHERE state = 'received' ORDER BY user_seq LIMIT 1", {},
                         [](const db::Row& row) { return row.text(0); });
    return v ? *v : std::string();
  });
  ASSERT_FALSE(lost.empty());
  ASSERT_TRUE(rf.exec("DELETE FROM op_log WHERE op_id = ?", {lost}));
  const std::int64_t head = cursor_of(rf).value_or(0);
  // Paused while the history grows, so that it has a long catch-up to run when it resumes.
  ASSERT_EQ(r->ask("pause").value_or(""), "ok");
  write_history(acct, *w, 150, 60);
  ASSERT_EQ(r->ask("resume").value_or(""), "ok");
  ASSERT_EQ(r->ask("sync").value_or(""), "ok");
  ASSERT_TRUE(wait_for([&] { return cursor_of(rf).value_or(0) > head; }, 30s));
  EXPECT_LT(cursor_of(rf).value_or(0), newest()) << "the worker's pull was over already";
  auto answer = r->ask("force_pull", 120s);
  ASSERT_TRUE(answer && answer->starts_with("cursor ")) << answer.value_or("(no answer)");
  EXPECT_EQ(rf.count("SELECT COUNT(*) FROM op_log WHERE op_id = ?", {lost}), 1) << "the pull did not start from 0";
  quit(r);
  quit(w);
}

// Entries on a relay whose bodies do not open under the epoch-0 content key of the account of
// phrase `seed`, listed with the device keys that `f` holds.
std::int64_t unopenable_entries(const std::string& relay_url, const DeviceFile& f, std::uint8_t seed) {
  struct Held {
    sync::keys::DeviceKeys device;
    sync::keys::Key32 content;
    std::string uid;
  };
  const auto user = sync::keys::derive_user_keys(test_mnemonic(seed));
  auto held = f.read([&](const db::Connection& c) -> std::optional<Held> {
    auto device = sync::keys::load_device_keys(c);
    auto uid = c.query_row("SELECT user_id FROM sync_state WHERE id = 1", {}, [](const db::Row& r) { return r.text(0); });
    if (!device || !*device || !uid) return std::nullopt;
    auto key = sync::epoch::content_master_key_for_epoch(c, user, 0);
    if (!key || !*key) return std::nullopt;
    return Held{**device, **key, *uid};
  });
  if (!held) {
    ADD_FAILURE() << "no keys in " << f.path;
    return -1;
  }
  auto page = sync::wire::get_ops(relay_url, held->device, held->uid, 0, 1000, std::nullopt);
  if (!page) {
    ADD_FAILURE() << "no listing";
    return -1;
  }
  std::int64_t bad = 0;
  for (const auto& op : page->ops) {
    if (op.op_kind == "snapshot") continue;
    auto body = sync::wire::fetch_entry_blob(relay_url, held->device, held->uid, op);
    if (!body || !sync::op_auth::open_authored(held->content.span(), *body)) ++bad;
  }
  return bad;
}

// A device that leaves one account for another, with writing its old relay never received, while
// its old worker is made to tick at the moment the new identity is stored: everything it sends to
// the new account opens there.
TEST(SyncEndToEnd, AnAccountChangeSealsTheUnsentRowsWithTheNewAccountsKeys) {
  Account acct(34);  // the account the device joins
  RelayProcess old_relay;
  auto x = acct.start("x", true);
  auto xf = acct.file("x");
  DeviceProcess d({VELBRIN_SYNC_DEVICE_BIN, "--dir", (acct.tmp.path / "d").string(), "--relay", old_relay.url(),
                   "--seed", "35", "--init", "--label", "d", "--tick-at", "identity_stored"});
  ASSERT_TRUE(d.read_line(60s).value_or("").starts_with("ready "));
  auto df = acct.file("d");
  const std::string page = new_page(d, "2026-04-04");
  ASSERT_EQ(d.ask("save " + page + " sent before the move").value_or(""), "saved");
  ASSERT_TRUE(wait_for([&] { return settled(df); }, 30s));
  old_relay.stop();
  ASSERT_EQ(d.ask("save " + page + " written while the old relay was away").value_or(""), "saved");
  ASSERT_FALSE(settled(df));

  auto moved = d.ask("setup_recover 34 " + acct.relay.url(), 60s).value_or("");
  ASSERT_TRUE(moved.starts_with("enrolled ")) << moved;
  const auto sent = [&] { return df.count("SELECT COUNT(*) FROM op_log WHERE state = 'committed' AND user_seq IS NOT NULL"); };
  // X takes every operation D sends it (one that does not open would be skipped).
  EXPECT_TRUE(wait_for([&] {
    return settled(df) && has_text(xf, page, "written while the old relay was away") &&
           xf.count("SELECT COUNT(*) FROM op_log WHERE state = 'received'") == sent();
  }, 60s));
  EXPECT_EQ(unopenable_entries(acct.relay.url(), xf, 34), 0);
  EXPECT_EQ(d.ask("quit").value_or(""), "bye");
  quit(x);
}

}  // namespace velbrin::sync_e2e
