/*
 * Receives the page's JSON messages, routes them by kind and sends each reply back on the main
 * thread. A message's reply is referenced on arrival and travels as a Held, which is answered at
 * once, kept as a poll, or boxed for a callback that finishes later. Events take the other
 * direction: they queue until a poll is there to carry them. The generation counter ties each Held
 * to the page that sent it, so an answer that arrives after another page has committed is released
 * unsent.
 */
#include "desktop/bridge.h"

#include <cstring>
#include <memory>

#include "desktop/host_ops.h"
#include "json/write.h"
#include "dispatch/dispatcher.h"
#include "dispatch/payload.h"
#include "logging/log.h"

namespace velbrin::desktop {

namespace {

std::string json_quoted(const std::string& text) { return json::dump_compact(nlohmann::ordered_json(text)); }

// Static because the pointer to it is handed to the dispatcher and may be read after handle has
// returned.
const nlohmann::json& empty_object() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace

bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::size_t n = std::strlen(kAppOrigin);
  return std::strncmp(uri, kAppOrigin, n) == 0 && (uri[n] == '/' || uri[n] == '\0' || uri[n] == '?' || uri[n] == '#');
}

void Bridge::attach(WebKitWebView* webview) {
  webview_ = webview;
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(webview);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // signal detail must equal kBridgeName.
  g_signal_connect(ucm, "script-message-with-reply-received::velbrin", G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeName, nullptr);
  g_signal_connect(webview, "load-changed", G_CALLBACK(&Bridge::on_load_changed), this);
}

bool Bridge::page_is_app() const {
  return webview_ != nullptr && webview_ == app_.main_webview() && is_app_uri(webkit_web_view_get_uri(webview_));
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* b = static_cast<Bridge*>(self);
  // A new document: nothing held for the old one may reach it (or its successor).
  ++b->generation_;
  b->listening_.clear();
  b->queued_.clear();
  // Only polls are released here. Replies of running commands sit in their own boxes and are
  // dropped by the generation check in reply when they finish.
  for (auto& h : b->polls_) release(h);
  b->polls_.clear();
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  auto* b = static_cast<Bridge*>(self);
  // Takes a reference so the reply can outlive this signal call. Held is a plain copyable struct,
  // so exactly one copy may release that reference; handing it to handle passes the duty on.
  Held held{webkit_script_message_reply_ref(reply), b->generation_};
  if (!b->page_is_app()) {
    // Not the app's page: no bridge. The refusal carries no detail.
    webkit_script_message_reply_return_error_message(held.reply, "not a host");
    release(held);
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    b->reply_error(held, "bridge message must be a JSON text");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string s = text ? text : "";
  g_free(text);
  b->handle(s, held);
  return TRUE;
}

void Bridge::release(Held& held) {
  if (held.reply) webkit_script_message_reply_unref(held.reply);
  // Cleared so that a second release or reply on the same Held does nothing. Other copies do not
  // see this, which is why callbacks share one Held through a box.
  held.reply = nullptr;
}

void Bridge::reply(Held& held, const std::string& json_text) {
  if (!held.reply) return;
  // A stale or foreign page gets nothing, but the reference is still given up below.
  if (held.generation == generation_ && page_is_app()) webkit_script_message_reply_return_error_message(held.reply, json_text.c_str());
  release(held);
}

void Bridge::reply_ok(Held& held, const std::string& value_json) {
  // value_json is inserted as it stands, so it must already be valid JSON text.
  reply(held, "{\"ok\":true,\"value\":" + value_json + "}");
}

void Bridge::reply_error(Held& held, const std::string& text) { reply(held, "{\"ok\":false,\"error\":" + json_quoted(text) + "}"); }

// Owns the reply from here on: each branch must answer it, store it in polls_ or move it into a
// box, or the reference leaks.
void Bridge::handle(const std::string& text, Held held) {
  auto parsed = dispatch::parse_message(text);
  if (!parsed) {
    reply_error(held, "malformed bridge message: " + parsed.error().message);
    return;
  }
  std::shared_ptr<const dispatch::Document> doc(std::move(*parsed));
  const nlohmann::json& msg = doc->root();
  if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) {
    reply_error(held, "malformed bridge message: no kind");
    return;
  }
  const std::string kind = msg["kind"].get<std::string>();

  if (kind == "invoke") {
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
      reply_error(held, "malformed bridge message: no command name");
      return;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    // Points into doc or at the static empty object; passing doc along keeps the arguments alive
    // while the command runs.
    const nlohmann::json* args = msg.contains("args") ? &msg["args"] : &empty_object();
    // The answer comes on the command thread or the pool; it is handed back to the main thread,
    // where it reaches the page only if the same page is still shown.
    auto box = std::make_shared<Held>(held);
    App* app = &app_;
    bool known = app_.dispatcher().invoke_dispatch(cmd, doc, args, &app_, [app, box](dispatch::Outcome out) {
      app->post([app, box, out = std::move(out)]() mutable {
        // Looked up again when the answer arrives, because the bridge may be gone by then; the
        // reply is then only released.
        Bridge* b = app->bridge();
        if (b == nullptr) {
          release(*box);
          return;
        }
        if (out) {
          b->reply_ok(*box, *out);
        } else {
          b->reply_error(*box, out.error().message);
        }
      });
    });
    // An unknown command is answered here through the same box, so the reply cannot be sent twice.
    if (!known) reply_error(*box, dispatch::command_not_found(cmd));
    return;
  }
  if (kind == "listen" || kind == "unlisten") {
    if (!msg.contains("event") || !msg["event"].is_string()) {
      reply_error(held, "malformed bridge message: no event name");
      return;
    }
    const std::string event = msg["event"].get<std::string>();
    if (kind == "listen") {
      // A set, not a count: listening twice to one name is undone by a single unlisten.
      listening_.insert(event);
    } else {
      listening_.erase(event);
    }
    reply_ok(held, "null");
    return;
  }
  if (kind == "poll") {
    // With 8 polls held, a ninth first answers the oldest with an empty list, so the page gets its
    // promise settled and the number held stays at 8.
    if (polls_.size() >= kMaxHeldPolls) {
      reply_ok(polls_.front(), "{\"events\":[]}");
      polls_.pop_front();
    }
    polls_.push_back(held);
    // Events may have queued while no poll was held; they go out with this one at once.
    flush();
    return;
  }
  if (kind == "flushed") {
    // Answered before the waiters run, because they may close the window or quit the program.
    reply_ok(held, "null");
    app_.writing_flushed();
    return;
  }
  // Window, clipboard, dialog, notification and app operations run here, on the main thread.
  auto box = std::make_shared<Held>(held);
  host_op(app_, kind, msg, [this, box](dispatch::Outcome out) {
    if (out) {
      reply_ok(*box, *out);
    } else {
      reply_error(*box, out.error().message);
    }
  });
}

void Bridge::deliver_event(const std::string& event) {
  // An event nobody listens to is dropped, not kept for a later listener.
  if (!listening_.contains(event)) return;
  queued_.push_back(event);
  flush();
}

void Bridge::flush() {
  if (polls_.empty() || queued_.empty()) return;
  if (!page_is_app()) {
    // The queued events stay; they are cleared when the next page commits.
    for (auto& h : polls_) release(h);
    polls_.clear();
    return;
  }
  std::string body = "{\"events\":[";
  for (std::size_t i = 0; i < queued_.size(); ++i) {
    if (i) body += ",";
    body += "{\"event\":" + json_quoted(queued_[i]) + ",\"payload\":null}";
  }
  body += "]}";
  queued_.clear();
  std::deque<Held> waiting;
  waiting.swap(polls_);
  // Each held poll gets the same full list: with two polls and events a and b queued, both receive
  // a and b in that order.
  for (auto& h : waiting) reply_ok(h, body);
}

}  // namespace velbrin::desktop
