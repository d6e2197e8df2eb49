// Launch actions: every request from outside the window (the command line, a second launch, a
// velbrin: link, the tray) normalised into one Action. Pure functions; nothing here fails:
// whatever cannot be read becomes an Action of kind "unknown" carrying the text unchanged.
//
//   auto actions = cli::parse({"--capture", "buy milk"});     // [capture "buy milk"]
//   if (auto msg = cli::unknown_args_error(actions)) { std::cerr << *msg << '\n'; return 2; }
//   cli::parse_deep_link("velbrin://page/%41b");              // page "Ab"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velbrin::cli {

enum class ActionKind { toggle, show, hidden, today, new_page, capture, page, pin, file, unknown };

struct Action {
  ActionKind kind = ActionKind::show;
  std::string value;  // only for capture, page, pin, file and unknown

  bool has_value() const;
  // {"kind":"capture","value":"…"}; kinds without a value have no "value" key at all.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Action&) const = default;
};

// The JSON name of a kind: "toggle", "show", "hidden", "today", "new-page", "capture", "page",
// "pin", "file", "unknown".
std::string_view kind_name(ActionKind kind);

// The arguments after the program name, in order. Never empty: no action at all gives [show].
std::vector<Action> parse(const std::vector<std::string>& args);

// Exactly one action for one link text.
Action parse_deep_link(std::string_view link);

// "%XX" with two hex digits becomes that byte; everything else is copied. The bytes are then read
// as UTF-8 with every invalid sequence replaced by U+FFFD (maximal subparts, one each).
std::string percent_decode(std::string_view text);

// Bytes read as UTF-8, invalid sequences replaced by U+FFFD the same way.
std::string utf8_lossy(std::string_view bytes);

// True when the text holds no character other than Unicode white space.
bool is_blank(std::string_view text);

// The message for a command line with unrecognised arguments, or none.
std::optional<std::string> unknown_args_error(const std::vector<Action>& actions);

inline constexpr std::string_view kUsage =
    "usage: velbrin [--toggle | --new-page | --capture <text> | --hidden] "
    "[velbrin://today | velbrin://new | velbrin://page/<id> | velbrin://pin/<id>]";

}  // namespace velbrin::cli
