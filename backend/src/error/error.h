// Errors as values. Every fallible call in velbrin returns Result<T>: either its value or an Error
// that carries the one text the caller will show or pass on unchanged.
//
//   Result<int> parse_port(std::string_view s);
//   auto port = parse_port("8080");
//   if (!port) return std::unexpected(port.error());   // or: return fail(port.error().message)
//
// No exception crosses a module boundary: library exceptions are caught where they arise and
// turned into an Error with the text the caller expects.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#if __has_include(<expected>)
#include <expected>
#endif

#if !defined(__cpp_lib_expected) || __cpp_lib_expected < 202202L
#include "error/expected_fallback.h"
#endif

namespace velbrin {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// fail("text") builds the error side of any Result<T>.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }

// The success value of Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace velbrin

// `VELBRIN_TRY(db, call.state<db::DbHandle>("db"));` binds `db` to the Result and returns its
// error from the enclosing function when it failed (the function's own Result type takes it).
#define VELBRIN_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return ::velbrin::fail(var.error())
