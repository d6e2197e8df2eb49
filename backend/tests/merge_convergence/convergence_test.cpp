// Convergence of the merge: two author devices run the real commands (pages, content with pinned
// blocks, focus lines, reflections, trail moves, trails, pins, settings, pin deletions, Yjs
// updates of a continuous trail's page) and exchange their operations now and then, so that they
// edit each other's pages. Three receiving devices, each a real database file, then take every
// recorded operation: one in recording order, two in shuffled orders (the devices' feeds
// interleaved at random, operations delivered twice), storing each in op_log as the pull pass does
// and merging it; operations the merge holds (outcome 3 or an error) are replayed until a pass
// changes nothing. All receivers must end with the same shared tables, the same Yjs documents
// (read back by the yjs library) and no dangling foreign key. Further cases widen the mix (see
// Mix).
//
//   VELBRIN_CONVERGENCE_SEED=17 ./merge_convergence_test    # one chosen seed instead of the set
//   VELBRIN_CONVERGENCE_SEEDS=200 ./merge_convergence_test  # seeds 1..200 (a longer run by hand)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/days.h"
#include "commands/navigation.h"
#include "commands/page_content.h"
#include "commands/page_delete.h"
#include "commands/test_support.h"
#include "encoding/base64.h"
#include "logging/log.h"
#include "op_log/emit.h"
#include "op_log/hlc.h"
#include "sync/merge/merge.h"
#include "time/time.h"
#include "trails/continuous_trail.h"
#include "trails/lineage_commands.h"
#include "trails/pin_commands.h"
#include "trails/settings_commands.h"

namespace velbrin {
namespace {

using commands::testing::TestDb;

// One recorded operation as another device receives it.
struct Op {
  std::string op_id;
  std::string kind;
  std::optional<std::string> doc_id;
  std::int64_t stream = 0;
  std::string payload;
  std::int64_t hlc = 0;
  int author = 0;
};

// A device that merges what it receives, with the operations its merge holds for a retry.
struct Peer {
  TestDb db;
  std::vector<Op> held;
  std::int64_t errors = 0;  // merges that ended in an error (each is held)

  // Stores the operation in op_log as received (a second delivery finds it there) and merges it.
  // Answers false when the merge holds it.
  bool deliver(const Op& op) {
    auto g = db.db->lock();
    EXPECT_TRUE(g);
    auto& conn = g->conn();
    const db::Blob bytes(op.payload.begin(), op.payload.end());
    auto stored = conn.execute(
        "INSERT OR IGNORE INTO op_log (op_id, op_kind, doc_id, stream_id, payload_blob, hlc_ts, device_id, state, "
        "applied_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'received', 0, 0)",
        {op.op_id, op.kind, op.doc_id, op.stream, bytes, op.hlc, "author-" + std::to_string(op.author)});
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().message);
    auto r = sync::merge::apply_remote_op(conn, op.kind, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    if (!r) {
      ++errors;
      return false;
    }
    return static_cast<int>(*r) != 3;
  }

  void deliver_or_hold(const Op& op) {
    if (!deliver(op)) held.push_back(op);
  }

  // Replays held operations until a whole pass merges none of them.
  void replay() {
    for (int pass = 0; pass < 64 && !held.empty(); ++pass) {
      auto list = std::move(held);
      held.clear();
      for (const auto& op : list) deliver_or_hold(op);
      if (held.size() == list.size()) break;
    }
  }
};

// A device whose user runs commands; what it records goes out, what the other author recorded
// comes in through the merge.
struct Author : Peer {
  int index = 0;
  std::int64_t watermark = 0;  // last op_log rowid taken into the outbox
  std::vector<Op> outbox;      // everything this device recorded, in recording order
  std::size_t received = 0;    // how much of the other author's outbox has been merged here

  void collect() {
    auto g = db.db->lock();
    ASSERT_TRUE(g);
    auto rows = g->conn().query_map(
        "SELECT rowid, op_id, op_kind, doc_id, stream_id, CAST(payload_blob AS TEXT), hlc_ts FROM op_log "
        "WHERE rowid > ? AND state = 'local_only' ORDER BY rowid",
        {watermark}, [&](const db::Row& r) -> Result<Op> {
          watermark = *r.integer(0);
          return Op{*r.text(1), *r.text(2), *r.opt_text(3), *r.integer(4), *r.text(5), *r.integer(6), index};
        });
    ASSERT_TRUE(rows) << rows.error().message;
    for (auto& op : *rows) outbox.push_back(std::move(op));
  }

  // The ids a query selects, in insertion order (never index order: ids are random, and the
  // choices a seed makes must not depend on them).
  std::vector<std::string> ids(const std::string& sql) {
    auto g = db.db->lock();
    EXPECT_TRUE(g);
    auto v = g->conn().query_map(sql + " ORDER BY rowid", {}, [](const db::Row& r) { return r.text(0); });
    EXPECT_TRUE(v) << sql;
    return v ? *v : std::vector<std::string>{};
  }
};

// The yjs_stream.mjs helper, run by node.
std::string yjs_tool(const std::string& args) {
  return commands::testing::run(std::string("node ") + VELBRIN_SOURCE_DIR +
                                "/backend/tests/merge_convergence/yjs_stream.mjs " + args);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The rows every device must agree on. Local slots and local times are left out: page_number
// (two devices that create a page for the same day each take the next free number, and a
// receiver numbers them in arrival order), created_at/updated_at (the time of the merge), and the
// derived columns (pin divergence, refs, full-text rows). Yjs states are compared as documents.
std::vector<std::string> canonical_dump(TestDb& t, std::vector<std::pair<std::string, std::string>>* yjs) {
  std::vector<std::string> out;
  auto g = t.db->lock();
  EXPECT_TRUE(g);
  auto& c = g->conn();
  auto dump = [&](const std::string& label, const std::string& sql) {
    auto rows = c.query_map(sql, {}, [](const db::Row& r) -> Result<std::string> {
      nlohmann::json row = nlohmann::json::array();
      for (int i = 0; i < r.column_count(); ++i) {
        switch (r.storage_class(i)) {
          case db::StorageClass::Null: row.push_back(nullptr); break;
          case db::StorageClass::Integer: row.push_back(*r.integer(i)); break;
          default: row.push_back(*r.text(i)); break;
        }
      }
      return row.dump();
    });
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message);
    if (rows)
      for (auto& line : *rows) out.push_back(label + " " + line);
  };
  dump("page", "SELECT id, date, lineage_id, content_json, what_matters_now, what_shifted, applied_hlc_ts, hlc_content, "
               "hlc_focus, hlc_shifted, hlc_lineage, yjs_state IS NOT NULL FROM pages ORDER BY id");
  dump("trail", "SELECT id, name, mode, parent_id, applied_hlc_ts FROM lineages ORDER BY id");
  dump("pin", "SELECT id, lineage_id, source_page_id, object_type, title, content, status, position, auto_insert, "
              "applied_hlc_ts FROM shared_objects ORDER BY id");
  auto settings = c.query_map("SELECT key, value, applied_hlc_ts FROM settings ORDER BY key", {},
                              [](const db::Row& r) -> Result<std::string> {
                                return nlohmann::json{*r.text(0), *r.text(1), *r.integer(2)}.dump();
                              });
  EXPECT_TRUE(settings);
  if (settings)
    for (auto& s : *settings)
      if (!op_log::is_device_local_setting(nlohmann::json::parse(s)[0].get<std::string>())) out.push_back("setting " + s);
  if (yjs) {
    auto states = c.query_map("SELECT id, yjs_state FROM pages WHERE yjs_state IS NOT NULL ORDER BY id", {},
                              [](const db::Row& r) -> Result<std::pair<std::string, std::string>> {
                                auto b = *r.blob(1);
                                return std::pair{*r.text(0), encoding::base64_encode(b)};
                              });
    EXPECT_TRUE(states);
    if (states) *yjs = std::move(*states);
  }
  return out;
}

std::vector<std::string> foreign_key_problems(TestDb& t) {
  auto g = t.db->lock();
  EXPECT_TRUE(g);
  auto rows = g->conn().query_map("PRAGMA foreign_key_check", {}, [](const db::Row& r) -> Result<std::string> {
    return *r.text(0) + " row " + std::to_string(*r.integer(1)) + " -> " + *r.text(2);
  });
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

// What the authors do. shared_rows: both authors change every trail and pin, delete and fold
// trails, and a receiver reads each stream apart with a few operations held back to the end;
// without it a trail or pin is changed only by the device that made it and each device's
// operations arrive in order. delete_pages: pages are deleted while the other device edits them.
struct Mix {
  bool shared_rows = false;
  bool delete_pages = false;
};

class Scenario {
 public:
  Scenario(std::uint32_t seed, Mix mix)
      : rng_(seed), seed_(seed), shared_rows_(mix.shared_rows), delete_pages_(mix.delete_pages) {
    authors_[0].index = 0;
    authors_[1].index = 1;
    for (const auto& line : split_lines(yjs_tool("make " + std::to_string(seed) + " 40"))) {
      auto space = line.find(' ');
      if (space == std::string::npos) continue;
      auto bytes = encoding::base64_decode_strict(line.substr(space + 1));
      if (bytes) yjs_updates_.emplace_back(line[0] == '1' ? 1 : 0, std::move(*bytes));
    }
  }

  void author(int steps) {
    setup_living_trail();
    for (int i = 0; i < steps; ++i) {
      Author& a = authors_[pick(2)];
      if (chance(0.12)) exchange(a);
      act(a);
      a.collect();
      share_clock(a);
    }
  }

  // Every recorded operation of both authors, by device and stream, in recording order.
  std::vector<Op> recorded() const {
    std::vector<Op> all;
    for (const auto& a : authors_) all.insert(all.end(), a.outbox.begin(), a.outbox.end());
    std::stable_sort(all.begin(), all.end(), [](const Op& x, const Op& y) { return x.hlc < y.hlc; });
    return all;
  }

  void deliver_in_order(Peer& p) {
    for (const auto& op : recorded()) p.deliver_or_hold(op);
    p.replay();
  }

  // How a shuffled receiver gets the operations: each device's operations in recording order
  // with the devices interleaved at random (one feed per device), or each (device, stream) feed
  // in order with the feeds interleaved (a pull that reads stream by stream); in the full mix some
  // operations are besides held back to the very end. Both deliver some operations twice.
  enum class Feeds { PerDevice, PerStream };

  void deliver_shuffled(Peer& p, Feeds feeds) {
    std::map<std::pair<int, std::int64_t>, std::vector<Op>> queues;
    for (const auto& a : authors_)
      for (const auto& op : a.outbox) queues[{op.author, feeds == Feeds::PerStream ? op.stream : 0}].push_back(op);
    std::map<std::pair<int, std::int64_t>, std::size_t> next;
    std::vector<Op> delivered, late;
    for (int n = 0;; ++n) {
      std::vector<std::pair<int, std::int64_t>> open;
      for (const auto& [k, q] : queues)
        if (next[k] < q.size()) open.push_back(k);
      if (open.empty()) break;
      auto k = open[pick(static_cast<int>(open.size()))];
      const Op& op = queues[k][next[k]++];
      if (feeds == Feeds::PerStream && shared_rows_ && chance(0.03)) {
        late.push_back(op);
        continue;
      }
      p.deliver_or_hold(op);
      delivered.push_back(op);
      if (chance(0.08)) p.deliver_or_hold(delivered[pick(static_cast<int>(delivered.size()))]);
      if (n % 25 == 24) p.replay();
    }
    std::shuffle(late.begin(), late.end(), rng_);
    for (const auto& op : late) p.deliver_or_hold(op);
    p.replay();
  }

  // The recorded operations that name the row of any dump line (its first value), one a line.
  std::string history_of(const std::vector<std::string>& lines) const {
    std::string out;
    for (const auto& line : lines) {
      auto row = nlohmann::json::parse(line.substr(line.find(' ') + 1));
      const std::string id = row[0].is_string() ? row[0].get<std::string>() : "";
      for (const auto& op : recorded())
        if (!id.empty() && op.payload.find(id) != std::string::npos)
          out += "    author " + std::to_string(op.author) + " stream " + std::to_string(op.stream) + " " + op.kind +
                 " " + op.payload.substr(0, 400) + "\n";
    }
    return out;
  }

  std::size_t yjs_recorded() const { return yjs_sent_; }
  // The living page's Yjs updates that outlive its deletions: those stamped after the newest
  // deletion of the page (all of them when it was never deleted), joined by ",".
  std::string surviving_yjs_updates_line() const {
    std::int64_t deleted = 0;
    for (const auto& op : recorded())
      if (op.kind == "tombstone" && op.payload.find(living_page_) != std::string::npos) deleted = std::max(deleted, op.hlc);
    std::string line;
    for (const auto& op : recorded()) {
      if (op.kind != "page_yjs" || op.hlc <= deleted) continue;
      auto j = nlohmann::json::parse(op.payload);
      if (!line.empty()) line += ',';
      line += j["fields"]["update"].get<std::string>();
    }
    return line;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::string fresh(const std::string& stem) { return stem + "-" + std::to_string(seed_) + "-" + std::to_string(++names_); }
  template <typename T>
  std::optional<T> any(const std::vector<T>& v) {
    if (v.empty()) return std::nullopt;
    return v[pick(static_cast<int>(v.size()))];
  }

  // The trails or pins an author may change: all of them when rows are shared, else the ones it
  // created (ownership is tracked only for rows made by the random steps). Pages: the ones it made.
  std::vector<std::string> editable(Author& a, const std::string& sql) {
    auto all = a.ids(sql);
    if (shared_rows_) return all;
    std::vector<std::string> own;
    for (auto& id : all)
      if (auto it = owner_.find(id); it != owner_.end() && it->second == a.index) own.push_back(id);
    return own;
  }

  // After each command the other device's clock observes the stamps made, as if every change were
  // seen at once: stamps stay distinct across devices, so no outcome hangs on a tie.
  void share_clock(Author& a) {
    Author& other = authors_[1 - a.index];
    auto g = other.db.db->lock();
    ASSERT_TRUE(g);
    auto moved = other.db.engine->observe(g->conn(), hlc::pack(a.db.engine->state()), time::now_ms());
    ASSERT_TRUE(moved) << moved.error().message;
  }

  // The author merges everything the other one recorded since the last exchange.
  void exchange(Author& a) {
    Author& other = authors_[1 - a.index];
    for (; a.received < other.outbox.size(); ++a.received) a.deliver_or_hold(other.outbox[a.received]);
    a.replay();
  }

  // Author 0 makes a continuous trail with its page; author 1 learns of it at its first exchange.
  void setup_living_trail() {
    Author& a = authors_[0];
    auto trail = trails::create_lineage(*a.db.db, *a.db.engine, a.db.slot, fresh("living"), "continuous", std::nullopt);
    ASSERT_TRUE(trail) << trail.error().message;
    auto page = commands::create_new_page(*a.db.db, *a.db.engine, a.db.slot, commands::local_today());
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_TRUE(commands::set_focus_lineage(*a.db.db, *a.db.engine, a.db.slot, page->page.id, trail->id));
    living_trail_ = trail->id;
    living_page_ = page->page.id;
    a.collect();
    share_clock(a);
  }

  std::string document(Author& a) {
    nlohmann::json content = nlohmann::json::array();
    for (int i = pick(3); i > 0; --i)
      content.push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", fresh("text")}}}}});
    if (auto pin = any(editable(a, "SELECT id FROM shared_objects")); pin && chance(0.5))
      content.push_back({{"type", "paragraph"},
                         {"attrs", {{"pinId", *pin}}},
                         {"content", {{{"type", "text"}, {"text", fresh("pinned")}}}}});
    return nlohmann::json{{"type", "doc"}, {"content", content}}.dump();
  }

  void act(Author& a) {
    auto& db = *a.db.db;
    auto& engine = *a.db.engine;
    auto& slot = a.db.slot;
    const std::string not_living = " WHERE id != '" + living_page_ + "'";
    auto page = any(a.ids("SELECT id FROM pages" + not_living));
    auto trail = any(a.ids("SELECT id FROM lineages WHERE id != '" + living_trail_ + "'"));
    auto own_trail = any(editable(a, "SELECT id FROM lineages WHERE id != '" + living_trail_ + "'"));
    // What a new or moved trail or pin may refer to: anything when rows are shared, else only rows
    // of the same device, so that no trail or pin waits for the other device's rows.
    auto ref_trail = shared_rows_ ? trail : own_trail;
    auto ref_page = shared_rows_ ? page : any(editable(a, "SELECT id FROM pages" + not_living));
    auto pin = any(editable(a, "SELECT id FROM shared_objects"));
    auto opt = [&](const std::optional<std::string>& v) { return chance(0.25) ? std::nullopt : v; };
    // Commands may refuse (a cycle, a continuous trail's page); a refusal records nothing.
    switch (pick(20)) {
      case 0:
        if (auto p = commands::get_or_create_today(db, engine, slot)) owner_.emplace(p->page.id, a.index);
        break;
      case 1:
        if (auto p = commands::create_new_page(db, engine, slot, commands::local_today())) owner_.emplace(p->page.id, a.index);
        break;
      case 2:
      case 3:
        if (page) (void)commands::save_page_content(db, engine, slot, *page, document(a), std::nullopt);
        break;
      case 4:
        if (page) (void)commands::update_what_matters_now(db, engine, slot, *page, fresh("focus"));
        break;
      case 5:
        if (page) (void)commands::update_what_shifted(db, engine, slot, *page, opt(fresh("shift")));
        break;
      case 6:
        if (page) (void)commands::set_focus_lineage(db, engine, slot, *page, opt(trail));
        break;
      case 7:
        if (auto t = trails::create_lineage(db, engine, slot, fresh("trail"), std::nullopt, opt(ref_trail))) owner_[t->id] = a.index;
        break;
      case 8:
        if (own_trail) (void)trails::rename_lineage(db, engine, slot, *own_trail, fresh("renamed"));
        break;
      case 9:
        if (own_trail) (void)trails::set_lineage_parent(db, engine, slot, *own_trail, opt(any(editable(a, "SELECT id FROM lineages"))));
        break;
      case 10:
        if (ref_page)
          if (auto p = trails::create_pin(db, engine, slot, opt(ref_trail), *ref_page, "note", fresh("pin"), opt(fresh("title"))))
            owner_[p->id] = a.index;
        break;
      case 11:
        if (pin) {
          switch (pick(4)) {
            case 0: (void)trails::update_pin_content(db, engine, slot, *pin, fresh("pin"), opt(fresh("title"))); break;
            case 1: (void)trails::update_pin_status(db, engine, slot, *pin, chance(0.5) ? "done" : "open"); break;
            case 2: (void)trails::update_pin_auto_insert(db, engine, slot, *pin, chance(0.5)); break;
            default: (void)trails::update_pin_scope(db, engine, slot, *pin, opt(ref_trail)); break;
          }
        }
        break;
      case 12: {
        auto pins = editable(a, "SELECT id FROM shared_objects");
        std::shuffle(pins.begin(), pins.end(), rng_);
        if (!pins.empty()) (void)trails::reorder_pins(db, engine, slot, pins);
        break;
      }
      case 13:
        if (pin && chance(0.5)) (void)trails::delete_pin(db, engine, slot, *pin);
        break;
      case 14: {
        static const char* const kKeys[] = {"canvas_tone", "font_size", "ui_scale", "daily_prompt"};
        (void)trails::set_setting(db, engine, slot, kKeys[pick(4)], fresh("v"));
        break;
      }
      case 15:
        // Now and then the continuous trail's living page goes, while the other device still
        // writes into it.
        if (delete_pages_ && chance(0.1)) (void)commands::delete_focus(db, engine, slot, living_page_);
        else if (page && delete_pages_ && chance(0.4)) (void)commands::delete_focus(db, engine, slot, *page);
        break;
      case 16:
        if (own_trail && shared_rows_ && chance(0.4)) {
          auto other = any(a.ids("SELECT id FROM lineages WHERE id != '" + *own_trail + "' AND id != '" + living_trail_ + "'"));
          if (other && chance(0.5)) (void)trails::fold_lineage(db, engine, slot, *own_trail, *other);
          else (void)trails::delete_lineage(db, engine, slot, *own_trail, opt(other));
        }
        break;
      case 17:
        if (a.ids("SELECT id FROM pages WHERE id = '" + living_page_ + "'").size() == 1)
          (void)trails::save_trail_content(db, engine, slot, living_trail_, living_page_, document(a));
        break;
      default: yjs_step(a); break;
    }
  }

  // The next Yjs update goes out from the device of the writer that made it, once that device
  // has the living page.
  void yjs_step(Author& a) {
    if (yjs_sent_ >= yjs_updates_.size()) return;
    Author& writer = authors_[yjs_updates_[yjs_sent_].first];
    if (writer.ids("SELECT id FROM pages WHERE id = '" + living_page_ + "'").empty()) exchange(writer);
    if (writer.ids("SELECT id FROM pages WHERE id = '" + living_page_ + "'").empty()) return;
    const auto& update = yjs_updates_[yjs_sent_].second;
    auto saved = commands::save_page_content(*writer.db.db, *writer.db.engine, writer.db.slot, living_page_,
                                             document(writer), update);
    ASSERT_TRUE(saved) << saved.error().message;
    ++yjs_sent_;
    if (&writer != &a) {
      writer.collect();
      share_clock(writer);
    }
  }

  std::mt19937 rng_;
  std::uint32_t seed_;
  bool shared_rows_;
  bool delete_pages_;
  std::map<std::string, int> owner_;
  int names_ = 0;
  Author authors_[2];
  std::vector<std::pair<int, std::vector<std::uint8_t>>> yjs_updates_;
  std::size_t yjs_sent_ = 0;
  std::string living_trail_, living_page_;
};

// The chosen seed, or seeds 1..count from the first one; by default 1..5 and the case's known
// seeds (histories that once ended different).
std::vector<std::uint32_t> seeds(const std::vector<std::uint32_t>& known) {
  if (const char* s = std::getenv("VELBRIN_CONVERGENCE_SEED")) return {static_cast<std::uint32_t>(std::stoul(s))};
  std::uint32_t count = 5;
  const bool by_hand = std::getenv("VELBRIN_CONVERGENCE_SEEDS") || std::getenv("VELBRIN_CONVERGENCE_FIRST_SEED");
  if (const char* s = std::getenv("VELBRIN_CONVERGENCE_SEEDS")) count = static_cast<std::uint32_t>(std::stoul(s));
  std::uint32_t first = 1;
  if (const char* s = std::getenv("VELBRIN_CONVERGENCE_FIRST_SEED")) first = static_cast<std::uint32_t>(std::stoul(s));
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(first + i);
  if (!by_hand) out.insert(out.end(), known.begin(), known.end());
  return out;
}

// Pages are edited by both devices in every mix, field against field; pin deletions are always in.
void expect_convergence(Mix mix, const std::vector<std::uint32_t>& known = {}) {
  const bool shared_rows = mix.shared_rows;
  logging::set_stdout_enabled(false);  // held operations warn on every replay
  for (auto seed : seeds(known)) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with VELBRIN_CONVERGENCE_SEED=" + std::to_string(seed) + ")");
    Scenario run(seed, mix);
    run.author(160);
    // With deletions the living page may go before its first update (the other cases check node).
    if (!mix.delete_pages) {
      ASSERT_GT(run.yjs_recorded(), 0u) << "no Yjs update was recorded; is node with yjs installed?";
    }

    Peer receivers[3];
    run.deliver_in_order(receivers[0]);
    run.deliver_shuffled(receivers[1], Scenario::Feeds::PerDevice);
    run.deliver_shuffled(receivers[2], shared_rows ? Scenario::Feeds::PerStream : Scenario::Feeds::PerDevice);

    std::vector<std::pair<std::string, std::string>> yjs[3];
    std::vector<std::string> dumps[3];
    for (int i = 0; i < 3; ++i) {
      dumps[i] = canonical_dump(receivers[i].db, &yjs[i]);
      std::sort(dumps[i].begin(), dumps[i].end());
      EXPECT_EQ(foreign_key_problems(receivers[i].db), std::vector<std::string>{}) << "receiver " << i;
    }
    ASSERT_FALSE(dumps[0].empty());
    for (int i = 1; i < 3; ++i) {
      std::vector<std::string> only_first, only_other;
      std::set_difference(dumps[0].begin(), dumps[0].end(), dumps[i].begin(), dumps[i].end(),
                          std::back_inserter(only_first));
      std::set_difference(dumps[i].begin(), dumps[i].end(), dumps[0].begin(), dumps[0].end(),
                          std::back_inserter(only_other));
      EXPECT_TRUE(only_first.empty() && only_other.empty())
          << "receiver " << i << " differs from the in-order receiver\n  in order only:\n    "
          << testing::PrintToString(only_first) << "\n  receiver " << i << " only:\n    "
          << testing::PrintToString(only_other) << "\n  operations naming these rows:\n"
          << run.history_of(only_first);
    }

    // The Yjs documents, loaded by the yjs library: each receiver's folded state must read as the
    // document the updates that outlive the page's deletions make together. The living page may
    // be gone everywhere (deleted after its last change); then no receiver holds a state.
    const std::string surviving = run.surviving_yjs_updates_line();
    if (!mix.delete_pages) {
      ASSERT_EQ(yjs[0].size(), 1u);
    }
    if (yjs[0].empty()) {
      for (int i = 1; i < 3; ++i) EXPECT_EQ(yjs[i].size(), 0u) << "receiver " << i;
      continue;
    }
    ASSERT_FALSE(surviving.empty());
    std::string input = surviving + "\n";
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(yjs[i].size(), 1u) << "receiver " << i;
      input += yjs[i][0].second + "\n";
    }
    // The first update alone, to see the library read the traffic: it writes into an empty
    // document, so it always holds text, while all of them together may have deleted every word.
    input += surviving.substr(0, surviving.find(',')) + "\n";
    char tmpl[] = "/tmp/velbrin_yjs_states_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(tmpl) << input;
    auto shown = split_lines(yjs_tool("show < " + std::string(tmpl)));
    std::remove(tmpl);
    ASSERT_EQ(shown.size(), 5u) << testing::PrintToString(shown);
    // Updates stamped after a deletion may all build on text from before it, which they no
    // longer find: such a document can be empty.
    if (!mix.delete_pages) {
      EXPECT_NE(shown[4], "\"\"");
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shown[i + 1], shown[0]) << "Yjs document of receiver " << i;
  }
}

TEST(MergeConvergence, ReceiversInAnyOrderEndEqual) { expect_convergence({}); }

// Both devices rename, re-parent, delete and fold every trail and change every field of every
// pin. Each field carries its own stamp, and a removal wins over the changes made concurrently
// with it wherever it arrives: members move with it, and a later assignment naming the removed
// trail lands where its members went.
// Seed 73: a trail's creation arrives after its fold; 115: two devices remove one trail, each to
// its own target.
TEST(MergeConvergence, BothDevicesEditingEveryTrailAndPin) { expect_convergence({.shared_rows = true}, {73, 115}); }

// Pages deleted on one device while the other still edits them, the continuous trail's living page
// among them. Wherever the deletion arrives, the page ends holding only what is newer than it
// (changes made after it bring the page back, pins taken from it after it too, and what predates it
// goes; its Yjs document is made of the updates made after it). A pin taken from a deleted page is
// held by the page that carries its block with the newest content, or by none, whichever of those
// pages' edits arrived before the deletion.
TEST(MergeConvergence, PageDeletedWhileTheOtherDeviceEditsIt) {
  // Seed 230: a pin taken from a page after its deletion is deleted in turn.
  expect_convergence({.shared_rows = true, .delete_pages = true}, {230});
}

}  // namespace
}  // namespace velbrin
