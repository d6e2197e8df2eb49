// The command table: every command the front end can invoke, by its exact name. Each command
// group registers its rows from its own file, so adding a command never touches a central list:
//
//   void register_desktop_commands(dispatch::CommandTable& t) {
//     t.add("take_desktop_actions", dispatch::Mode::sync, take_desktop_actions_cmd);
//   }
//
// Names are matched byte for byte: no case folding, no trimming, no prefix match, and a name
// shorter than 4 or longer than 34 bytes is never a command.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatch/call.h"
#include "dispatch/value.h"

namespace velbrin::dispatch {

// sync: one at a time, in arrival order, on the command thread. async: on the worker pool.
enum class Mode { sync, async };

using Wrapper = std::function<Outcome(Call&)>;

struct Command {
  std::string name;
  Mode mode;
  Wrapper run;
};

inline constexpr std::size_t kMinNameLength = 4;
inline constexpr std::size_t kMaxNameLength = 34;

class CommandTable {
 public:
  // Adds one row. A name already present, or one outside 4..34 bytes, is a programming error
  // that aborts at start-up, before any window exists.
  void add(std::string name, Mode mode, Wrapper run);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return rows_.size(); }
  std::vector<std::string> names() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Command, Hash, std::equal_to<>> rows_;
};

}  // namespace velbrin::dispatch
