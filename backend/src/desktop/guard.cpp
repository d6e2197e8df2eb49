/*
 * Decides what becomes of every navigation the webview asks about. on_decide_policy tests the file
 * scheme first, then the app's own pages, then driven sessions, and whatever is left is ignored in
 * the webview and perhaps handed to the desktop. The order matters, since each branch returns
 * before the later ones.
 */
#include "desktop/guard.h"

#include <string>

#include "desktop/actions.h"
#include "desktop/bridge.h"
#include "desktop/cli.h"
#include "desktop/host_ops.h"

namespace velbrin::desktop {

namespace {

std::string scheme_of(const char* url) {
  if (url == nullptr) return {};
  char* s = g_uri_parse_scheme(url);
  std::string out = s ? s : "";
  g_free(s);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// Returning TRUE tells WebKit the decision is settled here; FALSE, for other decision types,
// leaves WebKit's default handling in place.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  App& app = *static_cast<App*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The helper returns false for a file URL, so the negated test is the refusing branch.
  if (!refuse_file_navigation(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const std::string scheme = scheme_of(uri);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if ((is_app_uri(uri) || scheme == "about") && !new_window) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  const bool gesture = webkit_navigation_action_is_user_gesture(action);
  // An unprompted load in a driven session stays in the webview; clicked links and new windows
  // still fall through.
  if (app.automation() && !new_window && !gesture && scheme != "velbrin") {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (scheme == "velbrin") {
    dispatch_actions(app, {cli::parse_deep_link(uri)});
  } else if (gesture) {
    (void)open_with_default_app(uri);
  }
  return TRUE;
}

}  // namespace

bool refuse_file_navigation(const char* url) { return scheme_of(url) != "file"; }

void install_stay_on_app(App& app, WebKitWebView* webview) {
  g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), &app);
}

}  // namespace velbrin::desktop
