/*
 * Ties one invocation to a single answer: the constructor takes the reply function, a move hands
 * it on, and answer or the destructor uses it up.
 */
#include "dispatch/call.h"

#include <utility>

namespace velbrin::dispatch {

Call::Call(std::string command, std::shared_ptr<const Document> doc, const nlohmann::json* payload,
           AppContext* app, const StateRegistry* state, ReplyFn reply)
    : doc_(std::move(doc)), args_(std::move(command), doc_.get(), payload), app_(app), state_(state), reply_(std::move(reply)) {}

// exchange leaves the source's reply_ empty for certain, so its destructor stays silent.
Call::Call(Call&& o) noexcept
    : doc_(std::move(o.doc_)), args_(std::move(o.args_)), app_(o.app_), state_(o.state_), reply_(std::exchange(o.reply_, nullptr)) {}

Call::~Call() {
  if (reply_) answer(fail(fmt::format("command {} ended without an answer", args_.command())));
}

std::string Call::missing_state(std::string_view name) const {
  return fmt::format("state `{}` of command `{}` was never registered with the application", name, args_.command());
}

void Call::answer(Outcome outcome) {
  if (!reply_) return;
  // Emptied before the call, so a reply that re-enters answer sends nothing.
  ReplyFn reply = std::move(reply_);
  reply_ = nullptr;
  reply(std::move(outcome));
}

}  // namespace velbrin::dispatch
