// The failures of relay calls and their one-line text forms, which callers show, store and search
// for the HTTP status or the relay's code ("device_revoked", "404", "rate_limited", ...).
//
//   WireResult<GetOpsResponse> page = wire::get_ops(...);
//   if (!page) log(wire::display_wire_error(page.error()));   // "relay returned 403 device_revoked: ..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"

namespace velbrin::sync::wire {

namespace wire_error {
struct Transport {
  std::string text;
};
struct Relay {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
};
struct RelayUnparseable {
  std::uint16_t status = 0;
  std::string body;
};
struct Malformed {
  std::string text;
};
struct Throttled {
  std::optional<std::uint64_t> retry_after;
};
}  // namespace wire_error

using WireError = std::variant<wire_error::Transport, wire_error::Relay, wire_error::RelayUnparseable,
                               wire_error::Malformed, wire_error::Throttled>;

template <typename T>
using WireResult = std::expected<T, WireError>;

inline std::unexpected<WireError> transport(std::string text) {
  return std::unexpected<WireError>(wire_error::Transport{std::move(text)});
}
inline std::unexpected<WireError> malformed(std::string text) {
  return std::unexpected<WireError>(wire_error::Malformed{std::move(text)});
}
inline std::unexpected<WireError> wire_fail(WireError e) { return std::unexpected<WireError>(std::move(e)); }

[[nodiscard]] std::string display_wire_error(const WireError& e);

// The relay's error body {"error":{"code","message"}} (or [[code, message]] as arrays); none when
// the text is anything else.
struct WireErrorBody {
  std::string code;
  std::string message;
};
[[nodiscard]] std::optional<WireErrorBody> parse_error_envelope(std::string_view text);

// At most this many bytes of an unreadable error body are kept in RelayUnparseable, so a relay
// cannot make callers store or show megabytes of text.
inline constexpr std::size_t kKeptErrorBodyBytes = 4096;
// The body cut to kKeptErrorBodyBytes at a character boundary, with a note of what was dropped.
[[nodiscard]] std::string keep_error_body(std::string body);

// Text from bytes as UTF-8, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The first "retry-after" header (names compared without case) read as whole seconds.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(
    const std::vector<std::pair<std::string, std::string>>& headers);

namespace enroll {
namespace enroll_error {
using Transport = wire_error::Transport;
using Relay = wire_error::Relay;
using RelayUnparseable = wire_error::RelayUnparseable;
struct MalformedEnroll {
  std::string text;
};
}  // namespace enroll_error
using EnrollError = std::variant<enroll_error::Transport, enroll_error::Relay, enroll_error::RelayUnparseable,
                                 enroll_error::MalformedEnroll>;
[[nodiscard]] std::string display_enroll_error(const EnrollError& e);
}  // namespace enroll

}  // namespace velbrin::sync::wire
