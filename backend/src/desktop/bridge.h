// The bridge between the page and the shell: WebKit's script message handler with reply, named
// "velbrin". The page posts one JSON text {"v":1,"kind":...}; every reply is the JSON text
// {"ok":true,"value":…} or {"ok":false,"error":"<text>"}.
//
// That text goes back as the reply's error message, which the engine carries as a plain string to
// the page (whose promise then rejects with it). A reply value would have to be a script value,
// and the engine converts it inside its own shared script context, whichever context it was made
// in; that context is dropped and made anew when it has been idle a while, so a value made for a
// reply that waited (a held poll, a long command) or in a context of our own came from another
// engine's heap, which damages both heaps. A string crosses no script engine at all.
//
// Kinds: "invoke" (a command by name, through the dispatcher), "listen"/"unlisten" (event names),
// "poll" (held until an event the page listens to is due, then every held poll is answered with
// {"events":[{"event":…,"payload":null},…]} in order), "window", "clipboard", "dialog",
// "notification" and "app"; and "flushed", the page's answer to the event kFlushEvent (it has
// saved the writing it held), handed to App::writing_flushed.
//
// Only the main webview is attached, and it is answered only while its main frame shows the app's
// own pages (velbrin://app/…). Any other page gets no answer at all: every message is refused and
// no event is delivered, and everything held for a page (its poll, its listeners, its queued
// events, the replies of commands still running) is dropped when another page commits.
// Nothing about a message (command names aside) is logged: invoke arguments carry passphrases and
// the recovery phrase.
#pragma once

#include <cstdint>
#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "desktop/app.h"

namespace velbrin::desktop {

inline constexpr const char* kBridgeName = "velbrin";
inline constexpr const char* kAppOrigin = "velbrin://app";
inline constexpr std::size_t kMaxHeldPolls = 8;

// True when the URI is one of the app's own pages: scheme "velbrin", host "app".
bool is_app_uri(const char* uri);

class Bridge {
 public:
  explicit Bridge(App& app) : app_(app) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the handler on the webview's content manager and follows its page loads.
  void attach(WebKitWebView* webview);
  // Queues an event for the page when it listens to it; main thread.
  void deliver_event(const std::string& event);
  // Whether the page now shown listens to `event`.
  bool listens(std::string_view event) const { return page_is_app() && listening_.contains(event); }
  // The generation of the page now shown; changes whenever a new page commits.
  std::uint64_t generation() const { return generation_; }

 private:
  // A message waiting for its answer. Only the reply is held: the message's value lives in the
  // engine's own short-lived context, which the engine drops when it has been idle a moment, and
  // holding it would make our release the one that tears a whole script engine down, at whatever
  // point an answer happens to be sent (inside another message's handler included).
  struct Held {
    WebKitScriptMessageReply* reply = nullptr;  // owned reference
    std::uint64_t generation = 0;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  bool page_is_app() const;
  void handle(const std::string& text, Held held);
  void reply(Held& held, const std::string& json_text);
  void reply_ok(Held& held, const std::string& value_json);
  void reply_error(Held& held, const std::string& text);
  static void release(Held& held);
  void flush();

  App& app_;
  WebKitWebView* webview_ = nullptr;
  std::uint64_t generation_ = 0;
  std::set<std::string, std::less<>> listening_;
  std::deque<std::string> queued_;
  std::deque<Held> polls_;  // outstanding polls of the page now shown (one per listening module)
};

}  // namespace velbrin::desktop
