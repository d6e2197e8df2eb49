// velbrin_sync_device: one device of a test account as its own process. It opens (and on first
// use enrols) <dir>/lodrane.db, runs the real sync worker, and edits through the real command
// bodies, reading one command a line on standard input and answering one line on standard output:
//
//   new <date>            -> "page <id>"        (create_new_page)
//   save <id> <text...>   -> "saved"            (save_page_content, one paragraph of text)
//   revoke <device id>    -> "rotated <epoch>"  (revoke at the relay, then open the next epoch)
//   link <id> <target id> <text...> -> "saved"  (a paragraph of text and a reference to target)
//   shifted <id> <text...> -> "ok"              (update_what_shifted)
//   pin <page id> <text...> -> "pin <id>"       (create_pin, no trail)
//   unpin <pin id>        -> "ok"               (delete_pin)
//   trail <name>          -> "trail <id>"       (create_lineage)
//   untrail <trail id>    -> "ok"               (delete_lineage)
//   set <key> <value>     -> "ok"               (set_setting)
//   delete <id>           -> "ok"               (delete_focus)
//   publish               -> "published 1|0"    (a snapshot now, when one is due)
//   search <query...>     -> "found <ids>"      (search_pages; ids comma-separated)
//   backlinks <id>        -> "backlinks <ids>"  (get_backlinks_for_page)
//   sync                  -> "ok"               (nudges the worker, as a local change does)
//   today                 -> "page <id>"        (get_or_create_today, as the program does at start)
//   setup_init <seed> <relay URL>    -> "enrolled <user id> <device id>"  (sync_init's body)
//   setup_recover <seed> <relay URL> -> "enrolled <user id> <device id>"  (sync_recover's body)
//   resume | pause        -> "ok"               (sync_set_enabled)
//   pair_start            -> "code <pairing code> <pair token>"   (pair_existing_start)
//   pair_sas <token>      -> "sas <six digits> <their key>"       (pair_existing_fetch_sas)
//   pair_confirm <token> <their key> <label> -> "ok"             (pair_existing_confirm)
//   pair_join <code>      -> "sas <six digits>"                   (pair_new_join)
//   pair_complete <code>  -> "enrolled <user id> <device id>"     (pair_new_complete)
//   switch_relay <URL>    -> "ok"               (sync_switch_relay)
//   reset                 -> "ok"               (sync_reset)
//   force_pull            -> "cursor <n>"       (sync_force_pull)
//   quit                  -> "bye", worker stopped, exit 0
//
//   velbrin_sync_device --dir D --relay URL --seed N (--init | --join | --fresh) [--kill-at POINT]
//                       [--slow-pull MS] [--reset-at POINT] [--tick-at identity_stored] [--write TEXT]
//
// --fresh starts a device that is on no account (the program before sync is set up): no worker
// until a set-up or pairing command starts one. The seed of setup_* picks the account's phrase as
// --seed does. --slow-pull sleeps MS after every entry the pull stores (a long catch-up to act
// during). --reset-at runs the op-log reset of a relay change on the database the first time the
// pass reaches POINT, bypassing the commands (a reset that does not wait for the passes).
// --tick-at makes the worker in the slot, if there is one, run a tick at that point of a command
// that stores a new identity, and waits for its upload to have sealed (or 5 s). --write saves a
// page holding TEXT before the worker starts, so the device holds writing from its first pull on
// (it replays the stream rather than starting from a snapshot).
//
// --kill-at ends the process with SIGKILL the first time it reaches POINT: "stored" (a save's
// rows are in op_log, nothing uploaded), "sealed", "post_answered" or "put_answered" (the upload
// pass's points, before the database hears of them), "pull_fetched", "pull_merged" or
// "pull_committed" (the pull pass's points: bodies fetched, an entry merged but not committed, an
// entry committed). Logs go to <dir>/device.log, and the
// worker's callbacks append their names ("pulled", "error", "status", "quota", "revoked") to
// <dir>/events, one a line.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "backend/tests/sync_e2e/device.h"
#include "commands/days.h"
#include "commands/page_content.h"
#include "logging/log.h"
#include "op_log/hlc.h"
#include "commands/page_delete.h"
#include "commands/page_search.h"
#include "sync/commands/reset.h"
#include "sync/commands/setup.h"
#include "sync/commands/state.h"
#include "sync/commands/worker_restart.h"
#include "sync/config/worker_slot.h"
#include "sync/pairing_commands/pairing.h"
#include "sync/pull/pull.h"
#include "sync/snapshot/snapshot.h"
#include "trails/lineage_commands.h"
#include "trails/pin_commands.h"
#include "trails/settings_commands.h"
#include "sync/rotation.h"
#include "sync/upload/upload.h"
#include "sync/wire/devices.h"
#include "sync/wire/epochs.h"
#include "sync/worker/worker.h"

namespace {

std::string g_kill_at;
std::string g_reset_at;
std::string g_tick_at;
int g_slow_pull_ms = 0;
std::atomic<bool> g_sealed{false};
velbrin::db::DbHandle* g_db = nullptr;
velbrin::sync::config::WorkerSlot* g_slot = nullptr;

void kill_point(std::string_view point) {
  if (point == "sealed") g_sealed = true;
  if (!g_kill_at.empty() && point == g_kill_at) {
    std::fflush(stdout);
    kill(getpid(), SIGKILL);
  }
  if (point == "pull_merged" && g_slow_pull_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_pull_ms));
  if (!g_reset_at.empty() && point == g_reset_at && g_db) {
    g_reset_at.clear();
    if (auto g = g_db->lock()) (void)velbrin::sync::commands::reset_op_log_for_relay_change(g->conn());
  }
}

// At the identity point of a set-up or pairing: the worker still in the slot (if any) ticks now.
void identity_point(std::string_view point) {
  if (point != g_tick_at || !g_slot) return;
  g_sealed = false;
  {
    auto g = g_slot->lock();
    if (!g || !g->handle()) return;
    g->handle()->due_at_ms->store(1);
  }
  for (int i = 0; i < 500 && !g_sealed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::function<void()> event_writer(const std::filesystem::path& file, const char* name) {
  return [file, name] {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::ofstream(file, std::ios::app) << name << "\n";
  };
}

std::string paragraph(const std::string& inline_json) {
  return R"({"type":"doc","content":[{"type":"paragraph","content":[)" + inline_json + "]}]}";
}

std::string text_node(const std::string& text) {
  return R"({"type":"text","text":")" + json_escape(text) + R"("})";
}

// The first word of `rest`, and what follows it.
std::pair<std::string, std::string> split_word(const std::string& rest) {
  std::string first = rest.substr(0, rest.find(' '));
  return {first, rest.size() > first.size() ? rest.substr(first.size() + 1) : ""};
}

template <typename T>
void answer(const velbrin::Result<T>& r, const std::string& ok) {
  if (r)
    std::printf("%s\n", ok.c_str());
  else
    std::printf("error %s\n", r.error().message.c_str());
}

template <typename Items, typename F>
std::string joined(const Items& items, F&& id) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + id(i);
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: velbrin_sync_device --dir D --relay URL --seed N (--init|--join|--fresh) [--kill-at P] "
               "[--slow-pull MS] [--reset-at P] [--tick-at P]\n");
  return 2;
}

std::string phrase_of(int seed) { return velbrin::sync_e2e::test_mnemonic(static_cast<std::uint8_t>(seed)).phrase(); }

std::string enrolled(const velbrin::Result<velbrin::sync::commands::EnrollResult>& r) {
  return r ? "enrolled " + r->user_id + " " + r->device_id : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velbrin;
  std::string dir, relay, label = "device", write;
  int seed = 1;
  bool init = false, fresh = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--dir") dir = next();
    else if (a == "--relay") relay = next();
    else if (a == "--seed") seed = std::stoi(next());
    else if (a == "--init") init = true;
    else if (a == "--join") init = false;
    else if (a == "--fresh") fresh = true;
    else if (a == "--slow-pull") g_slow_pull_ms = std::stoi(next());
    else if (a == "--reset-at") g_reset_at = next();
    else if (a == "--tick-at") g_tick_at = next();
    else if (a == "--write") write = next();
    else if (a == "--label") label = next();
    else if (a == "--kill-at") g_kill_at = next();
    else return usage();
  }
  if (dir.empty() || relay.empty()) return usage();

  logging::set_stdout_enabled(false);
  std::filesystem::create_directories(dir);
  logging::set_log_file(dir, "device.log");
  struct Opened {
    db::SharedHandle db;
  };
  std::optional<Opened> dev;
  if (fresh) {
    auto db = crypto::open_database(dir, std::nullopt);
    if (!db) {
      std::printf("error %s\n", db.error().message.c_str());
      return 1;
    }
    dev.emplace(Opened{*db});
  } else {
    auto opened = sync_e2e::open_device(dir, relay, static_cast<std::uint8_t>(seed), init, label);
    if (!opened) {
      std::printf("error %s\n", opened.error().message.c_str());
      return 1;
    }
    dev.emplace(Opened{opened->db});
  }
  // The identity as stored now (a set-up or pairing command may have changed it).
  auto identity = [&]() -> Result<sync_e2e::Enrolled> {
    auto g = dev->db->lock();
    if (!g) return fail(g.error());
    auto user = sync::keys::load_user_keys(g->conn());
    auto device = sync::keys::load_device_keys(g->conn());
    auto cfg = sync::config::load(g->conn());
    if (!user || !*user || !device || !*device || !cfg || !cfg->user_id) return fail("device not configured");
    return sync_e2e::Enrolled{dev->db, **user, **device, *cfg->user_id};
  };
  op_log::SharedEngine engine;
  {
    auto g = dev->db->lock();
    auto e = hlc::load(g->conn());
    if (!g || !e) {
      std::printf("error engine\n");
      return 1;
    }
    engine = *e;
  }
  sync::upload::set_pass_hook(&kill_point);
  sync::pull::set_pass_hook(&kill_point);
  sync::commands::set_identity_hook(&identity_point);
  auto slot = std::make_shared<sync::config::WorkerSlot>();
  g_db = dev->db.get();
  g_slot = slot.get();
  {
    const auto events = std::filesystem::path(dir) / "events";
    sync::worker::install_callback_factory([events] {
      return sync::worker::SyncCallbacks{event_writer(events, "pulled"), event_writer(events, "error"),
                                         event_writer(events, "status"), event_writer(events, "quota"),
                                         event_writer(events, "revoked")};
    });
    if (!write.empty()) {
      auto p = commands::create_new_page(*dev->db, *engine, *slot, "2026-01-01");
      if (!p || !commands::save_page_content(*dev->db, *engine, *slot, p->page.id, paragraph(text_node(write)),
                                             std::nullopt)) {
        std::printf("error write\n");
        return 1;
      }
    }
    if (!fresh) {
      auto h = sync::worker::spawn(dev->db, engine, std::chrono::seconds(30), sync::worker::make_callbacks());
      if (!h || !*h) {
        std::printf("error spawn %s\n", h ? "no keys" : h.error().message.c_str());
        return 1;
      }
      auto g = slot->lock();
      (void)g->exchange(std::move(*h));
    }
  }
  sync::pairing_commands::PairingSessions sessions;
  if (fresh) {
    std::printf("ready fresh\n");
  } else {
    auto me = identity();
    std::printf("ready %s\n", me ? me->device.device_id.to_string().c_str() : "?");
  }
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "new") {
      auto p = commands::create_new_page(*dev->db, *engine, *slot, rest);
      if (p)
        std::printf("page %s\n", p->page.id.c_str());
      else
        std::printf("error %s\n", p.error().message.c_str());
    } else if (cmd == "save") {
      std::string id = rest.substr(0, rest.find(' '));
      std::string text = rest.size() > id.size() ? rest.substr(id.size() + 1) : "";
      std::string doc = paragraph(text_node(text));
      auto r = commands::save_page_content(*dev->db, *engine, *slot, id, doc, std::nullopt);
      if (r) kill_point("stored");
      if (r)
        std::printf("saved\n");
      else
        std::printf("error %s\n", r.error().message.c_str());
    } else if (cmd == "revoke") {
      auto me = identity();
      auto r = me ? sync::wire::devices::revoke_device(relay, me->device, me->user_id, rest)
                  : sync::wire::WireResult<void>(sync::wire::transport("no identity"));
      if (!me) {
        std::printf("error %s\n", me.error().message.c_str());
      } else if (!r) {
        std::printf("error %s\n", sync::wire::display_wire_error(r.error()).c_str());
      } else {
        sync::wire::epochs::RelayEpochs epochs(relay, me->user_id, me->device);
        auto e = sync::rotation::rotate_after_revoke(*dev->db, me->device, epochs, rest);
        if (e)
          std::printf("rotated %lld\n", static_cast<long long>(*e));
        else
          std::printf("error %s\n", e.error().message.c_str());
      }
    } else if (cmd == "link") {
      auto [id, more] = split_word(rest);
      auto [target, text] = split_word(more);
      std::string doc = paragraph(text_node(text) + R"(,{"type":"pageRef","attrs":{"targetId":")" +
                                  json_escape(target) + R"("}})");
      answer(commands::save_page_content(*dev->db, *engine, *slot, id, doc, std::nullopt), "saved");
    } else if (cmd == "shifted") {
      auto [id, text] = split_word(rest);
      answer(commands::update_what_shifted(*dev->db, *engine, *slot, id, text), "ok");
    } else if (cmd == "pin") {
      auto [page, text] = split_word(rest);
      auto p = trails::create_pin(*dev->db, *engine, *slot, std::nullopt, page, "note", text, std::nullopt);
      answer(p, p ? "pin " + p->id : "");
    } else if (cmd == "unpin") {
      answer(trails::delete_pin(*dev->db, *engine, *slot, rest), "ok");
    } else if (cmd == "trail") {
      auto t = trails::create_lineage(*dev->db, *engine, *slot, rest, std::nullopt, std::nullopt);
      answer(t, t ? "trail " + t->id : "");
    } else if (cmd == "untrail") {
      answer(trails::delete_lineage(*dev->db, *engine, *slot, rest, std::nullopt), "ok");
    } else if (cmd == "set") {
      auto [key, value] = split_word(rest);
      answer(trails::set_setting(*dev->db, *engine, *slot, key, value), "ok");
    } else if (cmd == "delete") {
      answer(commands::delete_focus(*dev->db, *engine, *slot, rest), "ok");
    } else if (cmd == "publish") {
      std::optional<sync::config::SyncConfig> cfg;
      if (auto g = dev->db->lock())
        if (auto c = sync::config::load(g->conn())) cfg = std::move(*c);
      auto me = identity();
      Result<bool> published = cfg && me ? sync::snapshot::publish(*dev->db, *cfg, me->user, me->device)
                                         : Result<bool>(fail("sync not configured"));
      answer(published, published && *published ? "published 1" : "published 0");
    } else if (cmd == "search") {
      auto hits = commands::search_pages(*dev->db, rest);
      answer(hits, hits ? "found " + joined(*hits, [](const auto& h) { return h.id; }) : "");
    } else if (cmd == "backlinks") {
      auto links = commands::get_backlinks_for_page(*dev->db, rest);
      answer(links, links ? "backlinks " + joined(*links, [](const auto& h) { return h.page_id; }) : "");
    } else if (cmd == "sync") {
      if (auto g = dev->db->lock()) sync::config::nudge_sync_worker(*slot, g->conn());
      std::printf("ok\n");
    } else if (cmd == "today") {
      auto p = commands::get_or_create_today(*dev->db, *engine, *slot);
      answer(p, p ? "page " + p->page.id : "");
    } else if (cmd == "setup_init" || cmd == "setup_recover") {
      auto [s, url] = split_word(rest);
      const std::string phrase = phrase_of(std::stoi(s));
      auto mode = cmd == "setup_init" ? sync::commands::EnrollMode::Init : sync::commands::EnrollMode::Recover;
      auto r = sync::commands::phrase_enroll(dev->db, engine, *slot, {phrase, url, label}, mode);
      answer(r, enrolled(r));
    } else if (cmd == "resume" || cmd == "pause") {
      answer(sync::commands::sync_set_enabled(*dev->db, cmd == "resume"), "ok");
    } else if (cmd == "pair_start") {
      auto r = sync::pairing_commands::pair_existing_start(*dev->db, 600);
      answer(r, r ? "code " + r->qr_payload + " " + r->pair_token : "");
    } else if (cmd == "pair_sas") {
      auto r = sync::pairing_commands::pair_existing_fetch_sas(*dev->db, rest, std::nullopt);
      answer(r, r ? "sas " + r->sas + " " + r->ephemeral_pub_b64 : "");
    } else if (cmd == "pair_confirm") {
      auto [token, more] = split_word(rest);
      auto [pub, name] = split_word(more);
      answer(sync::pairing_commands::pair_existing_confirm(*dev->db, token, pub, name), "ok");
    } else if (cmd == "pair_join") {
      auto r = sync::pairing_commands::pair_new_join(rest, sessions);
      answer(r, r ? "sas " + r->sas : "");
    } else if (cmd == "pair_complete") {
      auto r = sync::pairing_commands::pair_new_complete(rest, std::nullopt, sessions, dev->db, engine, *slot);
      answer(r, r ? "enrolled " + r->user_id + " " + r->device_id : "");
    } else if (cmd == "switch_relay") {
      answer(sync::commands::sync_switch_relay(dev->db, engine, *slot, rest), "ok");
    } else if (cmd == "reset") {
      answer(sync::commands::sync_reset(dev->db, engine, *slot), "ok");
    } else if (cmd == "force_pull") {
      auto st = sync::commands::sync_force_pull(dev->db, engine);
      answer(st, st ? "cursor " + std::to_string(st->last_seen_user_seq) : "");
    } else if (cmd == "quit") {
      break;
    } else {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  std::optional<sync::config::SyncWorkerHandle> old;
  if (auto g = slot->lock()) old = g->exchange(std::nullopt);
  old.reset();
  std::printf("bye\n");
  std::fflush(stdout);
  return 0;
}
