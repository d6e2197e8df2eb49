#include "desktop/app.h"

#include <unistd.h>

#include "desktop/bridge.h"

namespace velbrin::desktop {

App::App(GtkApplication* gtk) : gtk_(gtk), main_thread_(std::this_thread::get_id()) {}

App::~App() = default;

dispatch::Dispatcher& App::dispatcher() { return *dispatcher_; }

void App::start_dispatcher() {
  if (!dispatcher_) dispatcher_ = std::make_unique<dispatch::Dispatcher>(commands_, state_);
}

void App::set_main_window(GtkWindow* window, WebKitWebView* webview) {
  main_window_ = window;
  main_webview_ = webview;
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
  exit_code_ = code;
  g_application_quit(G_APPLICATION(gtk_));
}

}  // namespace velbrin::desktop
