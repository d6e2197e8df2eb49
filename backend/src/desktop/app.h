// The application handle: what commands and shell code reach the running program through. It
// owns the managed state, the command table and dispatcher, and knows the main window, its
// webview and the bridge to the page. Commands see it as their dispatch::AppContext.
//
// Ending: closing or hiding the main window and quitting first ask the page to save the writing it
// still holds (flush_writing) and wait for its answer, for at most kFlushWaitMs. SIGTERM and
// SIGHUP (the end of the desktop session) quit the same way, and the store is closed when the
// application shuts down, so the write-ahead log is checkpointed.
//
// Threads: GTK and WebKit are touched only on the main thread. emit() and post() may be called
// from any thread; on_main() runs a function on the main thread and waits for it (never call it
// from code the main thread itself waits for).
//
//   app.emit("sync-pulled");
//   bool visible = app.on_main([&] { return app.main_window() && gtk_widget_get_visible(...); });
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "dispatch/app_context.h"
#include "dispatch/dispatcher.h"
#include "dispatch/state.h"
#include "dispatch/table.h"

namespace velbrin::desktop {

inline constexpr const char* kAppId = "app.velbrin.Velbrin";
inline constexpr const char* kProductName = "velbrin";
inline constexpr const char* kVersion = "0.8.3";
inline constexpr const char* kMainLabel = "main";
// The event that asks the page to save now; the page answers with the bridge message "flushed".
inline constexpr const char* kFlushEvent = "flush-writing";
// How long closing, hiding or quitting waits for that answer.
inline constexpr unsigned kFlushWaitMs = 8000;

class Bridge;

class App : public dispatch::AppContext {
 public:
  explicit App(GtkApplication* gtk);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  GtkApplication* gtk() const { return gtk_; }
  dispatch::StateRegistry& state() override { return state_; }
  dispatch::CommandTable& commands() { return commands_; }
  // Built once the table is complete; every invoke goes through it.
  dispatch::Dispatcher& dispatcher();
  void start_dispatcher();

  // The window labelled "main" and its webview, or nullptr before it exists (main thread only).
  GtkWindow* main_window() const { return main_window_; }
  WebKitWebView* main_webview() const { return main_webview_; }
  void set_main_window(GtkWindow* window, WebKitWebView* webview);
  Bridge* bridge() const { return bridge_.get(); }
  void set_bridge(std::unique_ptr<Bridge> bridge);

  // Sends a named event with no payload to the page's listeners; any thread, never fails.
  void emit(const std::string& event);
  // Runs fn on the main thread later; any thread.
  void post(std::function<void()> fn);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Runs fn on the main thread and returns its result; runs it at once when already there.
  template <typename F>
  auto on_main(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut.get();
  }

  // The application-data folder ($XDG_DATA_HOME/app.velbrin.Velbrin).
  const std::filesystem::path& data_dir() const override { return data_dir_; }
  void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }
  // The running program's own file, for the login entry.
  std::filesystem::path exe_path() const;

  // Ends the event loop once the page has saved its writing; the process exits with `code`. Any
  // thread; a second call while the first waits changes nothing but the code.
  void quit(int code);
  // Asks the page to save the writing it holds and runs `then` on the main thread once it answers
  // (writing_flushed), after kFlushWaitMs without an answer, or at once when no page listens.
  // Main thread.
  void flush_writing(std::function<void()> then);
  // The page's answer to kFlushEvent; main thread.
  void writing_flushed();
  int exit_code() const { return exit_code_; }

  // Whether the web context lets WebKitWebDriver drive the program (only when it launched us).
  bool automation() const { return automation_; }
  void set_automation(bool on) { automation_ = on; }

 private:
  GtkApplication* gtk_;
  std::thread::id main_thread_;
  dispatch::StateRegistry state_;
  dispatch::CommandTable commands_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
  GtkWindow* main_window_ = nullptr;
  WebKitWebView* main_webview_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::filesystem::path data_dir_;
  int exit_code_ = 0;
  bool automation_ = false;
  bool quitting_ = false;
  // Set while a flushed close goes through the window's delete handlers a second time.
  bool close_flushed_ = false;
  std::vector<std::function<void()>> flush_waiters_;
  guint flush_timer_ = 0;

  static gboolean on_main_delete(GtkWidget* window, GdkEvent* event, gpointer self);
  static void on_startup(GApplication* gapp, gpointer self);
  static void on_shutdown(GApplication* gapp, gpointer self);
};

}  // namespace velbrin::desktop
