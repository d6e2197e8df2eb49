#include "dispatch/dispatcher.h"

#include <exception>

#include <fmt/format.h>

namespace velbrin::dispatch {

namespace {

// Runs one wrapper and answers its call. A wrapper that throws has already poisoned whatever lock
// it held (the database guard notices the unwinding); the call is answered with the failure.
void run_guarded(const Command& cmd, Call& call) {
  std::string failure;
  try {
    Outcome out = cmd.run(call);
    call.answer(std::move(out));
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (cmd.mode == Mode::async) {
    call.answer(fail(fmt::format("blocking task panicked: task {} failed: {}", cmd.name, failure)));
  } else {
    call.answer(fail(fmt::format("command {} panicked: {}", cmd.name, failure)));
  }
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("command {} not found", name); }

Dispatcher::Dispatcher(const CommandTable& table, const StateRegistry& state) : table_(table), state_(state) {}

bool Dispatcher::invoke_dispatch(std::string name, std::shared_ptr<const Document> doc, const nlohmann::json* payload,
                                 AppContext* app, ReplyFn reply) {
  const Command* cmd = table_.find(name);
  if (cmd == nullptr) return false;
  auto call = std::make_shared<Call>(std::move(name), std::move(doc), payload, app, &state_, std::move(reply));
  auto job = [cmd, call] { run_guarded(*cmd, *call); };
  if (cmd->mode == Mode::async) {
    pool_.post(std::move(job));
  } else {
    commands_.post(std::move(job));
  }
  return true;
}

}  // namespace velbrin::dispatch
