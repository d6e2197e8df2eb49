// invoke_dispatch: the single entry of every command the front end invokes. It finds the command
// by its exact name and runs its wrapper, never on the GTK thread: synchronous commands one at a
// time in arrival order on the command thread, asynchronous ones on the pool. Each call is
// answered exactly once, on the thread that ran it; the caller's ReplyFn carries the answer back
// to wherever the page waits (the bridge posts it to the main context).
//
//   dispatch::Dispatcher d(table, state);
//   if (!d.invoke_dispatch("get_page", doc, &args, app, reply)) reply_not_found();
//
// The dispatcher takes no lock and logs nothing about a call: arguments carry passphrases and the
// recovery phrase.
#pragma once

#include <memory>
#include <string>

#include "dispatch/call.h"
#include "dispatch/state.h"
#include "dispatch/table.h"
#include "dispatch/workers.h"

namespace velbrin::dispatch {

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, const StateRegistry& state);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when `name` is no command (the call is then not answered here); true otherwise.
  bool invoke_dispatch(std::string name, std::shared_ptr<const Document> doc, const nlohmann::json* payload,
                       AppContext* app, ReplyFn reply);

  const CommandTable& table() const { return table_; }

 private:
  const CommandTable& table_;
  const StateRegistry& state_;
  Pool pool_;
  SerialQueue commands_;  // destroyed first: no synchronous command outlives the pool it may use
};

// The text a command's call is answered with when the command was not found.
std::string command_not_found(std::string_view name);

}  // namespace velbrin::dispatch
