#include "desktop/app.h"

#include <csignal>
#include <optional>

#include <glib-unix.h>
#include <unistd.h>

#include "db/handle.h"
#include "desktop/bridge.h"
#include "logging/log.h"

namespace velbrin::desktop {

App::App(GtkApplication* gtk) : gtk_(gtk), main_thread_(std::this_thread::get_id()) {
  if (gtk_) {
    g_signal_connect(gtk_, "startup", G_CALLBACK(&App::on_startup), this);
    g_signal_connect(gtk_, "shutdown", G_CALLBACK(&App::on_shutdown), this);
  }
}

App::~App() {
  if (flush_timer_) g_source_remove(flush_timer_);
}

dispatch::Dispatcher& App::dispatcher() { return *dispatcher_; }

void App::start_dispatcher() {
  if (!dispatcher_) dispatcher_ = std::make_unique<dispatch::Dispatcher>(commands_, state_);
}

void App::set_main_window(GtkWindow* window, WebKitWebView* webview) {
  // Connected before any other delete handler (the tray's hides the window), so both a close
  // and a hide to the tray wait for the page's writing to be saved.
  if (window && window != main_window_) g_signal_connect(window, "delete-event", G_CALLBACK(&App::on_main_delete), this);
  main_window_ = window;
  main_webview_ = webview;
}

gboolean App::on_main_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<App*>(self);
  if (app->close_flushed_) {
    // The second pass, after the flush: the later handlers and the default close go ahead.
    app->close_flushed_ = false;
    return FALSE;
  }
  app->flush_writing([app] {
    if (GtkWindow* w = app->main_window()) {
      app->close_flushed_ = true;
      gtk_window_close(w);
    }
  });
  return TRUE;
}

void App::flush_writing(std::function<void()> then) {
  if (!bridge_ || !bridge_->listens(kFlushEvent)) {
    then();
    return;
  }
  flush_waiters_.push_back(std::move(then));
  if (flush_waiters_.size() > 1) return;  // one request is out; its answer serves every waiter
  bridge_->deliver_event(kFlushEvent);
  flush_timer_ = g_timeout_add(
      kFlushWaitMs,
      [](gpointer self) -> gboolean {
        auto* app = static_cast<App*>(self);
        app->flush_timer_ = 0;
        logging::logger("velbrin_lib::desktop")->warn("the page did not confirm its save within {} ms", kFlushWaitMs);
        app->writing_flushed();
        return G_SOURCE_REMOVE;
      },
      this);
}

void App::writing_flushed() {
  if (flush_timer_) {
    g_source_remove(flush_timer_);
    flush_timer_ = 0;
  }
  auto waiters = std::move(flush_waiters_);
  flush_waiters_.clear();
  for (auto& w : waiters) w();
}

void App::on_startup(GApplication*, gpointer self) {
  // The end of the desktop session (SIGHUP) and a polite kill (SIGTERM) quit like the tray's
  // "quit": the page saves first and the store closes, instead of the default sudden death.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<App*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, self);
  g_unix_signal_add(SIGHUP, on_signal, self);
}

void App::on_shutdown(GApplication*, gpointer self) {
  // Closing the last connection checkpoints the write-ahead log. The lock stays held until the
  // process ends, so no background pass reaches the closed store.
  static std::optional<db::Guard> held;
  auto* app = static_cast<App*>(self);
  auto db = app->state().get<db::DbHandle>();
  if (!db || held) return;
  auto g = db->lock();
  if (!g) return;
  (void)g->replace(db::Connection{});
  held.emplace(std::move(*g));
  logging::logger("velbrin_lib::desktop")->info("store closed at shutdown");
}

void App::set_bridge(std::unique_ptr<Bridge> bridge) { bridge_ = std::move(bridge); }

void App::emit(const std::string& event) {
  post([this, event] {
    if (bridge_) bridge_->deliver_event(event);
  });
}

void App::post(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::filesystem::path App::exe_path() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("velbrin") : p;
}

void App::quit(int code) {
  if (!on_main_thread()) {
    post([this, code] { quit(code); });
    return;
  }
  exit_code_ = code;
  if (quitting_) return;
  quitting_ = true;
  flush_writing([this] { g_application_quit(G_APPLICATION(gtk_)); });
}

}  // namespace velbrin::desktop
