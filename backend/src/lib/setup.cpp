// app_setup: the start-up hook. Its steps run in exactly this order; the numbers in the comments
// are the step numbers of the two halves (data and background work, then window and desktop
// wiring), so the order can be checked against the log. The database steps (7 to 13) run on a
// worker thread, in their order, while the GTK thread makes the web context; every managed state
// is still registered on the GTK thread, in its order, before the window exists.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "account_lock/lock_commands.h"
#include "account_lock/register.h"
#include "account_lock/unlock_clock.h"
#include "attachments/backfill/images.h"
#include "attachments/backfill/objects.h"
#include "attachments/backfill/register.h"
#include "attachments/backfill/startup.h"
#include "commands/register.h"
#include "crypto/key_store.h"
#include "crypto/launch_open.h"
#include "crypto/rekey.h"
#include "db/handle.h"
#include "db/location.h"
#include "db/open.h"
#include "desktop/actions.h"
#include "desktop/app.h"
#include "desktop/register.h"
#include "desktop/shortcut.h"
#include "desktop/window.h"
#include "lib/startup.h"
#include "lib/sync_callbacks.h"
#include "logging/log.h"
#include "op_log/compaction.h"
#include "op_log/backfill.h"
#include "op_log/hlc.h"
#include "op_log/stats.h"
#include "search/index.h"
#include "sync/commands/register.h"
#include "sync/config/worker_slot.h"
#include "sync/pairing_commands/register.h"
#include "sync/pairing_commands/pairing.h"
#include "sync/register.h"
#include "sync/worker/worker.h"
#include "trails/register.h"
#include "trail_export/register.h"
#include "tray/tray.h"

namespace velbrin::lib {

namespace fs = std::filesystem;

// Owns the thread of the search-index upgrade (managed state, found again by the unlock); the
// thread is joined when its owner goes.
class SearchUpgrade {
 public:
  explicit SearchUpgrade(desktop::App& app) : app_(&app) {}
  // Starts the upgrade on its own thread, unless one was started already.
  void start(std::shared_ptr<db::DbHandle> handle);
  // Its progress, read by the command search_reindex_progress.
  const std::shared_ptr<search::ReindexStatus>& status() const { return status_; }

 private:
  desktop::App* app_;
  std::shared_ptr<search::ReindexStatus> status_ = std::make_shared<search::ReindexStatus>();
  std::mutex mu_;
  std::jthread thread_;
};

namespace {

constexpr std::string_view kNeedsPassphrasePrefix = crypto::kPassphraseRequired;
static_assert(kNeedsPassphrasePrefix.size() == 56);

std::atomic<bool> g_skipped_data_steps{false};
std::once_flag g_deferred_once;

auto log() { return logging::logger("velbrin_lib"); }

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The in-memory stand-in of a file that could not be opened: full schema, no rows, read-only, so
// a write fails visibly instead of vanishing at unlock.
Result<db::Connection> read_only_stand_in() {
  auto mem = db::open_in_memory_with_schema();
  if (!mem) return fail(mem.error());
  if (auto r = mem->execute_batch("PRAGMA query_only=ON;"); !r) return fail(r.error());
  return std::move(*mem);
}

// ---- Seams: facilities of other modules that do not exist yet. Each does nothing. ----

// Attachments: the "attachments-fetched" notifier and the start-up passes (object pass, then the
// local-image backfill).
void seam_install_attachments_fetched_notifier(desktop::App& app) {
  desktop::App* app_ptr = &app;
  attachments::backfill::install_fetched_notifier([app_ptr](std::int64_t) { app_ptr->emit("attachments-fetched"); });
  attachments::backfill::install_image_backfill_notifier([app_ptr] { app_ptr->emit("image-backfill-progress"); });
}
// The threads belong to the application's state, which joins them when it goes.
void seam_spawn_attachment_startup_threads(desktop::App& app, const std::shared_ptr<db::DbHandle>& db,
                                           const op_log::SharedEngine& engine) {
  if (!engine) return;
  if (auto threads = attachments::backfill::spawn_startup_threads(app.data_dir(), db, engine)) app.state().manage(threads);
}
// Sync worker: the callback factory, and a spawn with a 30-second tick (a spawn failure is logged
// and leaves no worker).
void install_sync_callback_factory(const EventEmitter& emit) {
  sync::worker::install_callback_factory([emit] { return sync_event_callbacks(emit); });
}
std::optional<sync::config::SyncWorkerHandle> spawn_sync_worker(const std::shared_ptr<db::DbHandle>& db,
                                                                const op_log::SharedEngine& engine) {
  auto h = sync::worker::spawn(db, engine, std::chrono::seconds(30), sync::worker::make_callbacks());
  if (!h) {
    log()->warn("sync worker spawn failed: {}", h.error().message);
    return std::nullopt;
  }
  return std::move(*h);
}
// After an unlock: a worker when the slot is empty. A worker that another start put in the slot
// meanwhile is kept, and the fresh one stopped after the slot's lock is released.
void spawn_worker_after_unlock(desktop::App& app) {
  auto slot = app.state().get<sync::config::WorkerSlot>();
  auto db = app.state().get<db::DbHandle>();
  auto engine = app.state().get<op_log::OpLogEngine>();
  if (!slot || !db || !engine) return;
  {
    auto g = slot->lock();
    if (!g || g->handle()) return;
  }
  std::optional<sync::config::SyncWorkerHandle> fresh = spawn_sync_worker(db, engine);
  if (!fresh) return;
  auto g = slot->lock();
  if (g && !g->handle()) g->exchange(std::move(fresh));
}

// What the data half hands to the registration steps.
struct StartupData {
  std::shared_ptr<db::DbHandle> handle;
  op_log::SharedEngine engine;
};

// Each chunk holds the lock for a bounded time; after each one the page hears
// "search-reindex-progress" and can read the figures.
void run_search_upgrade(db::DbHandle& handle, desktop::App& app, search::ReindexStatus& status) {
  auto r = search::reindex_all_if_needed_in_chunks(handle, {}, [&](std::int64_t done, std::int64_t total) {
    status.set({done < total, done, total});
    app.emit("search-reindex-progress");
  });
  if (status.get().running) status.set({false, status.get().done, status.get().total});
  if (!r) {
    log()->warn("fts reindex failed: {}", r.error().message);
  } else if (*r) {
    log()->info("fts reindex: rewrote {} page(s)", **r);
  }
}

}  // namespace

// The upgrade rewrites every page's search row when the extraction rules changed, which can take
// seconds on a large file: it runs on its own thread in short chunks, taking the database mutex
// for each, so the window paints meanwhile and commands run between chunks.
// At most one runs per process: at launch, or after the unlock that followed a failed launch.
void SearchUpgrade::start(std::shared_ptr<db::DbHandle> handle) {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return;
  try {
    thread_ = std::jthread([handle = std::move(handle), app = app_, status = status_](std::stop_token stop) {
      run_search_upgrade(*handle, *app, *status);
      // Then the op-log compaction: once over the whole log after the upgrade that brought it,
      // and over what was acknowledged since the last run; the same short holds of the lock.
      auto compacted = op_log::compaction::run(*handle, {}, [&stop] { return stop.stop_requested(); },
                                               op_log::compaction::Scope::with_sweep);
      if (!compacted) log()->warn("op-log compaction failed: {}", compacted.error().message);
      else if (*compacted) log()->info("op-log compaction: {} save(s) compacted", *compacted);
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

namespace {

// Steps 7 to 13 of the data half, in their order; run off the GTK thread.
StartupData open_startup_data(desktop::App& app, const fs::path& data_dir, SearchUpgrade& search_upgrade) {
  // 7. The database, or the read-only in-memory stand-in.
  StartupData out;
  std::shared_ptr<db::DbHandle>& handle = out.handle;
  const fs::path db_file = data_dir / "lodrane.db";
  {
    // A change of encryption cut short by a crash may have left the file only as its backup.
    if (auto repaired = crypto::recover_interrupted_change(db_file)) log()->warn("{}", *repaired);
    auto key = crypto::load_database_key(db_file);
    auto opened = crypto::open_database(data_dir, key);
    if (opened) {
      handle = *opened;
    } else {
      const std::string& message = opened.error().message;
      log()->error("could not open the database at launch: {}", message);
      const bool needs = message.size() >= kNeedsPassphrasePrefix.size() &&
                         message.compare(0, kNeedsPassphrasePrefix.size(), kNeedsPassphrasePrefix) == 0;
      account_lock::record_startup_failure(db_file.string(), message, needs);
    }
  }
  if (!handle) {
    auto mem = read_only_stand_in();
    if (!mem) fatal("an in-memory database always opens");
    handle = std::make_shared<db::DbHandle>(std::move(*mem));
    g_skipped_data_steps = true;
  }

  // 8-9. The op-log engine and its statistics.
  op_log::SharedEngine& engine = out.engine;
  {
    auto g = handle->lock();
    if (!g) fatal("db mutex poisoned");
    auto loaded = hlc::load(g->conn());
    if (!loaded) fatal("failed to load op-log engine");
    engine = *loaded;
  }
  account_lock::follow_clock_on_unlock(engine);
  {
    auto g = handle->lock();
    if (!g) fatal("db mutex poisoned");
    auto stats = op_log::stats::collect(g->conn());
    if (stats) {
      log()->info("{}", op_log::stats::log_line(*stats));
    } else {
      log()->warn("op_log stats collect failed: {}", stats.error().message);
    }
  }

  // 10-12. The attachments-fetched notifier and the background passes.
  seam_install_attachments_fetched_notifier(app);
  if (!g_skipped_data_steps) op_log::backfill::spawn_backfill_thread(handle, engine);
  if (!g_skipped_data_steps) seam_spawn_attachment_startup_threads(app, handle, engine);

  // 13. The search index, on its own thread (skipped on the read-only stand-in, where a rebuild
  // could write nothing; it runs after a successful unlock instead).
  if (!g_skipped_data_steps) search_upgrade.start(handle);
  return out;
}

}  // namespace

void on_database_unlocked(desktop::App& app) {
  if (!g_skipped_data_steps.load()) return;
  std::call_once(g_deferred_once, [&app] {
    auto db = app.state().get<db::DbHandle>();
    if (!db) return;
    if (auto search_upgrade = app.state().get<SearchUpgrade>()) search_upgrade->start(db);
    if (auto engine = app.state().get<op_log::OpLogEngine>()) {
      op_log::backfill::spawn_backfill_thread(db, std::shared_ptr<op_log::OpLogEngine>(engine));
    }
    seam_spawn_attachment_startup_threads(app, db, app.state().get<op_log::OpLogEngine>());
  });
}

void register_all_commands(dispatch::CommandTable& table) {
  desktop::register_desktop_commands(table);
  commands::register_page_commands(table);
  commands::register_line_commands(table);
  account_lock::SecurityHooks hooks;
  hooks.data_dir = [](const dispatch::Call& call) -> std::optional<fs::path> {
    if (call.app_ptr() == nullptr || call.app().data_dir().empty()) return std::nullopt;
    return call.app().data_dir();
  };
  hooks.unlocked = [](const dispatch::Call& call) {
    if (auto* app = dynamic_cast<desktop::App*>(call.app_ptr())) {
      on_database_unlocked(*app);
      spawn_worker_after_unlock(*app);
    }
  };
  hooks.emit = [](const dispatch::Call& call, const char* event) {
    if (auto* app = dynamic_cast<desktop::App*>(call.app_ptr())) app->emit(event);
  };
  account_lock::register_security_commands(table, std::move(hooks));
  sync::register_sync_commands(table);
  sync::pairing_commands::register_pairing_commands(table);
  sync::commands::register_sync_setup_commands(table);
  trails::register_trail_commands<tray::CloseToTray>(table);
  attachments::backfill::register_attachment_commands(table);
  trail_export::register_trail_export_commands(table);
}

Result<void> app_setup(desktop::App& app, std::vector<cli::Action> actions, bool started_hidden) {
  auto& state = app.state();
  // 1. pending
  state.manage(std::make_shared<desktop::PendingActions>());

  // 5 (resolved first: the log folder lives inside it). The data folder of the identifier.
  const fs::path data_dir = db::default_data_dir();
  app.set_data_dir(data_dir);

  // 6 (before the log opens its file inside the folder): the one-time move from the old identifier.
  std::string migrated_log;
  std::string migration_failure;
  const fs::path old_dir = data_dir.parent_path() / "com.velbrin.app";
  {
    std::error_code ec;
    if (!fs::exists(data_dir, ec) && data_dir.has_parent_path() && fs::exists(old_dir, ec)) {
      fs::rename(old_dir, data_dir, ec);
      if (ec) {
        migration_failure = ec.message();
      } else {
        migrated_log = "ok";
      }
    }
  }

  // 2. The logger: standard output and a log file in the data folder's log folder.
  if (!logging::set_log_file(data_dir / "logs", "velbrin.log")) {
    return fail("failed to set up logging in " + (data_dir / "logs").string());
  }
  if (!migrated_log.empty()) log()->info("migrated data dir: {} -> {}", old_dir.string(), data_dir.string());
  if (!migration_failure.empty())
    log()->warn("data dir migration failed ({} -> {}): {}", old_dir.string(), data_dir.string(), migration_failure);

  // 3. CloseToTray, off.
  auto close_to_tray = std::make_shared<tray::CloseToTray>();
  state.manage(close_to_tray);

  // 4. The global-shortcut facility.
  if (auto r = desktop::init_global_shortcuts(app); !r) {
    log()->warn("failed to set up the global shortcut plugin: {}", r.error().message);
  }

  // 7-13 run on a worker thread while this thread makes the web context (WebKit's first use,
  // which costs more than the open): the database open, the engine, its statistics, the
  // background passes and the search upgrade never run on the GTK thread. The window icon is
  // decoded meanwhile too. The state is registered below in its fixed order once both are done,
  // so no command can meet a half-made start.
  // The search upgrade's thread belongs to this managed value, so an unlock can start the upgrade
  // a failed launch skipped.
  auto search_upgrade = std::make_shared<SearchUpgrade>(app);
  state.manage(search_upgrade);
  state.manage(search_upgrade->status());
  std::future<StartupData> data;
  std::future<GdkPixbuf*> icon;
  try {
    data = std::async(std::launch::async, [&app, data_dir, search_upgrade] {
      return open_startup_data(app, data_dir, *search_upgrade);
    });
    icon = std::async(std::launch::async, [] { return desktop::load_window_icon(); });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  desktop::prepare_web_context(app);
  StartupData opened = data.get();
  std::shared_ptr<db::DbHandle> handle = opened.handle;
  op_log::SharedEngine engine = opened.engine;

  // 14. engine
  state.manage(engine);

  // 15-17. The sync callbacks and the worker.
  desktop::App* app_ptr = &app;
  EventEmitter emit = [app_ptr](const char* event) { app_ptr->emit(event); };
  install_sync_callback_factory(emit);
  std::optional<sync::config::SyncWorkerHandle> first_worker = spawn_sync_worker(handle, engine);

  // 18-20. workerSlot, sessions, db.
  {
    auto slot = std::make_shared<sync::config::WorkerSlot>();
    if (first_worker) {
      if (auto g = slot->lock()) g->exchange(std::move(first_worker));
    }
    state.manage(slot);
  }
  state.manage(std::make_shared<sync::pairing_commands::PairingSessions>());
  state.manage(handle);

  // ---- The window and desktop wiring ----
  // 1. The saved global shortcut.
  desktop::register_shortcut_at_launch(app);

  // 2. Close-to-tray from the settings (exactly "true").
  {
    auto g = handle->lock();
    if (g) {
      auto v = g->conn().query_row("SELECT value FROM settings WHERE key = 'close_to_tray'", {},
                                   [](const db::Row& r) { return r.text(0); });
      if (v && *v == "true") close_to_tray->on = true;
    }
  }

  // 3. The main window. Hidden only with close-to-tray on, "--hidden" given and a tray host to
  // bring it back from.
  const bool tray_host = tray::status_notifier_host_available();
  const bool hide_at_start = close_to_tray->on.load() && started_hidden && tray_host;
  if (auto r = desktop::build_main_window(app, desktop::WindowEntry{}, !hide_at_start); !r) return fail(r.error());
  (void)desktop::restore_window_state(app, desktop::kStateMaskAll);
  if (hide_at_start && app.main_window()) gtk_widget_hide(GTK_WIDGET(app.main_window()));

  // 4. Deep links arrive through the application's open request and second launches (run.cpp).

  // 5. Launch actions other than toggle, show and hidden.
  std::vector<cli::Action> rest;
  for (auto& a : actions) {
    if (a.kind != cli::ActionKind::toggle && a.kind != cli::ActionKind::show && a.kind != cli::ActionKind::hidden)
      rest.push_back(std::move(a));
  }
  if (!rest.empty()) desktop::dispatch_actions(app, rest);

  // 6. Developer tools on request.
  if (std::getenv("VELBRIN_DEVTOOLS") != nullptr) desktop::open_devtools(app);

  // 7. The window icon.
  desktop::set_window_icon(app, icon.get());

  // 8. The tray.
  if (auto r = tray::setup_tray(app); !r) log()->warn("failed to set up system tray: {}", r.error().message);

  // Window state is written when the window moves or resizes and when the program ends.
  g_signal_connect(app.gtk(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer d) {
                     desktop::save_window_state(*static_cast<desktop::App*>(d));
                   }),
                   &app);
  return ok();
}

}  // namespace velbrin::lib
