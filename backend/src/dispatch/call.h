// One invoke of a command as the dispatcher hands it to the command's wrapper: the name, the
// arguments, the managed state, the application handle and the reply channel, which takes exactly
// one answer. A wrapper reads state first (in the body's parameter order), then arguments, and
// runs the body only when everything was read:
//
//   Outcome get_setting_cmd(dispatch::Call& call) {
//     VELBRIN_TRY(db, call.state<db::DbHandle>("db"));
//     VELBRIN_TRY(key, call.args().text("key"));
//     return dispatch::answer(get_setting(**db, *key));
//   }
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "error/error.h"
#include "dispatch/app_context.h"
#include "dispatch/args.h"
#include "dispatch/payload.h"
#include "dispatch/state.h"
#include "dispatch/value.h"

namespace velbrin::dispatch {

// Receives the one answer of a call (on the thread that ran the command).
using ReplyFn = std::function<void(Outcome)>;

class Call {
 public:
  // `payload` points into `doc` (the arguments value), or is null for a raw byte payload.
  Call(std::string command, std::shared_ptr<const Document> doc, const nlohmann::json* payload,
       AppContext* app, const StateRegistry* state, ReplyFn reply);
  Call(Call&& o) noexcept;
  Call& operator=(Call&&) = delete;
  Call(const Call&) = delete;
  // A call dropped without an answer still answers once, so the page's promise never hangs.
  ~Call();

  const std::string& command() const { return args_.command(); }
  const Args& args() const { return args_; }
  // The running program; commands that take it run only inside the program.
  AppContext& app() const { return *app_; }
  AppContext* app_ptr() const { return app_; }

  // The managed value of type T, or the missing-state rejection naming `name` and the command.
  template <typename T>
  Result<std::shared_ptr<T>> state(std::string_view name) const {
    std::shared_ptr<T> v = state_ ? state_->get<T>() : nullptr;
    if (!v) return fail(missing_state(name));
    return v;
  }
  std::string missing_state(std::string_view name) const;

  // Sends the answer; later answers are ignored.
  void answer(Outcome outcome);
  bool answered() const { return !reply_; }

 private:
  std::shared_ptr<const Document> doc_;
  Args args_;
  AppContext* app_;
  const StateRegistry* state_;
  ReplyFn reply_;
};

}  // namespace velbrin::dispatch
