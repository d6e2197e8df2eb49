#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include <libnotify/notify.h>

#include "desktop/actions.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/window.h"
#include "lib/startup.h"

namespace velbrin::lib {

namespace {

// The application context: the configuration fixed at build time with the embedded assets and
// icons. Built once on a thread with an 8 MiB stack, as the page decoding of a large bundle may
// need deep recursion.
struct AppContext {
  desktop::WindowEntry main_window;
  const desktop::AssetMap* assets = nullptr;
  const desktop::AssetMap* icons = nullptr;
};

Result<AppContext> build_context() {
  AppContext ctx;
  ctx.assets = &desktop::frontend_assets();
  ctx.icons = &desktop::icon_assets();
  if (ctx.assets->find("/index.html") == nullptr) return fail("the embedded front end has no index.html");
  if (ctx.icons->find("/tray-dark.png") == nullptr || ctx.icons->find("/tray-light.png") == nullptr)
    return fail("the embedded tray icons are missing");
  return ctx;
}

struct RunState {
  std::unique_ptr<desktop::App> app;
  std::vector<cli::Action> actions;
  bool started_hidden = false;
  bool setup_done = false;
  AppContext context;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* cl) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  return out;
}

std::string activation_token_of(GApplicationCommandLine* cl) {
  GVariant* pd = g_application_command_line_get_platform_data(cl);
  std::string token;
  if (pd) {
    const char* t = nullptr;
    if (g_variant_lookup(pd, "activation-token", "&s", &t) && t) {
      token = t;
    } else if (g_variant_lookup(pd, "desktop-startup-id", "&s", &t) && t) {
      token = t;
    }
    g_variant_unref(pd);
  }
  return token;
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto& rs = *static_cast<RunState*>(data);
  if (g_application_command_line_get_is_remote(cl)) {
    // Single instance: a second launch hands its whole argument list to this process.
    const char* cwd = g_application_command_line_get_cwd(cl);
    desktop::set_activation_token(*rs.app, activation_token_of(cl));
    desktop::on_second_instance(*rs.app, arguments_of(cl), cwd ? cwd : "");
    return 0;
  }
  if (rs.setup_done) return 0;
  rs.setup_done = true;
  auto r = app_setup(*rs.app, std::move(rs.actions), rs.started_hidden);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return 0;
}

// Deep links: URIs the desktop hands over through the application's open request.
void on_open(GApplication*, GFile** files, gint n, gchar*, gpointer data) {
  auto& rs = *static_cast<RunState*>(data);
  nlohmann::json urls = nlohmann::json::array();
  for (gint i = 0; i < n; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) urls.push_back(std::string(uri));
    g_free(uri);
  }
  desktop::on_deep_link_urls(*rs.app, urls.dump());
}

}  // namespace

int app_run(int argc, char** argv) {
  // 1-3: the command line, screened before anything registers.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<cli::Action> actions = cli::parse(args);
  args.clear();
  if (auto msg = cli::unknown_args_error(actions)) {
    std::cerr << *msg << '\n';
    std::exit(2);
  }
  // 4: started hidden.
  RunState rs;
  rs.started_hidden = std::any_of(actions.begin(), actions.end(), [](const cli::Action& a) { return a.kind == cli::ActionKind::hidden; });
  rs.actions = std::move(actions);

  // 5: the facilities, in their order. stay-on-app is installed on every webview the program
  // makes (desktop/guard.h); single instance and deep links are the GApplication's D-Bus
  // registration and open request; window state is restored explicitly by the hook; start at
  // login writes its entry with "--hidden"; notifications, dialogs, the opener and the
  // clipboard are GTK's and libnotify's.
  GtkApplication* gtk = gtk_application_new(desktop::kAppId,
                                            static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN));
  rs.app = std::make_unique<desktop::App>(gtk);
  g_signal_connect(gtk, "command-line", G_CALLBACK(on_command_line), &rs);
  g_signal_connect(gtk, "open", G_CALLBACK(on_open), &rs);
  notify_init(desktop::kProductName);

  // 6-7: the hook is installed above; the dispatcher with every command group's rows.
  register_all_commands(rs.app->commands());
  rs.app->start_dispatcher();

  // 8: the application context on its own thread with an 8 MiB stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  struct Job {
    Result<AppContext> out = fail("not built");
  } job;
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->out = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.out) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", job.out.error().message.c_str());
    std::exit(101);
  }
  rs.context = *job.out;

  // 9-10: run. The hook runs from the first command line, inside the loop.
  const int status = g_application_run(G_APPLICATION(gtk), argc, argv);
  const int code = rs.app->exit_code() != 0 ? rs.app->exit_code() : status;
  // Nothing is released at exit: background threads end with the process.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace velbrin::lib
