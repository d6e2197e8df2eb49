/*
 * Turns relay failures into text and reads the details that error replies carry. The display
 * functions map each error kind to one message, with the enrolment version reusing the wire
 * version for the kinds they share. The remaining functions take raw reply data: they parse the
 * error envelope, replace invalid UTF-8, shorten long bodies and read the retry delay. The two
 * parsers answer nullopt for input they do not accept, so callers need a fallback.
 */
#include "sync/wire/error.h"

#include <fmt/format.h>

#include "json/parse.h"
#include "json/read.h"

namespace velbrin::sync::wire {

namespace {
// Merges several lambdas into one visitor. With one lambda per kind and no catch-all, a new error
// alternative that no lambda accepts stops the build.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

bool ascii_ws(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::string display_wire_error(const WireError& e) {
  return std::visit(overloaded{
                        [](const wire_error::Transport& t) { return fmt::format("transport: {}", t.text); },
                        [](const wire_error::Relay& r) {
                          return fmt::format("relay returned {} {}: {}", r.status, r.code, r.message);
                        },
                        [](const wire_error::RelayUnparseable& r) {
                          return fmt::format("relay returned {} (unparseable body): {}", r.status, r.body);
                        },
                        [](const wire_error::Malformed& m) { return fmt::format("malformed response: {}", m.text); },
                        [](const wire_error::Throttled& t) {
                          // Tests whether a delay is present, not its value, so a delay of 0 still
                          // prints "retry after 0s".
                          return t.retry_after ? fmt::format("relay throttled, retry after {}s", *t.retry_after)
                                               : std::string("relay throttled");
                        },
                    },
                    e);
}

namespace enroll {
std::string display_enroll_error(const EnrollError& e) {
  return std::visit(overloaded{
                        [](const enroll_error::Transport& t) { return display_wire_error(WireError(t)); },
                        [](const enroll_error::Relay& r) { return display_wire_error(WireError(r)); },
                        [](const enroll_error::RelayUnparseable& r) { return display_wire_error(WireError(r)); },
                        [](const enroll_error::MalformedEnroll& m) {
                          return fmt::format("malformed enroll response: {}", m.text);
                        },
                    },
                    e);
}
}  // namespace enroll

// Accepts each level as an object or as a positional array: {"error": {...}} or a one-element
// array outside, and inside either named code and message or exactly two strings. For example
// [["busy","try later"]] gives code "busy" and message "try later".
std::optional<WireErrorBody> parse_error_envelope(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  const nlohmann::json* inner = nullptr;
  if (doc->is_object()) {
    auto f = json::Fields::of(*doc, "struct WireErrorEnvelope");
    if (!f) return std::nullopt;
    auto e = f->get("error");
    if (!e) return std::nullopt;
    inner = *e;
  } else if (doc->is_array() && doc->size() == 1) {
    inner = &(*doc)[0];
  } else {
    return std::nullopt;
  }
  if (inner->is_array()) {
    if (inner->size() != 2 || !(*inner)[0].is_string() || !(*inner)[1].is_string()) return std::nullopt;
    return WireErrorBody{(*inner)[0].get<std::string>(), (*inner)[1].get<std::string>()};
  }
  auto f = json::Fields::of(*inner, "struct WireErrorBody");
  if (!f) return std::nullopt;
  auto code = f->string("code");
  auto message = f->string("message");
  if (!code || !message) return std::nullopt;
  return WireErrorBody{std::move(*code), std::move(*message)};
}

// Valid sequences are copied unchanged, and bad bytes become U+FFFD, which takes three bytes, so
// the output can outgrow the reserved size.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    // Smallest code point that needs this length; anything lower is an overlong form and is
    // refused below.
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    bool good = len != 0 && i + len <= n;
    // The mask keeps the payload bits of the lead byte, and each trail byte adds six. E2 82 AC
    // starts at 2, then becomes 0x82 and finally 0x20AC.
    std::uint32_t cp = len ? (c & (0x7F >> len)) : 0;
    std::size_t k = 1;
    for (; good && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        good = false;
        break;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      good = false;
      // Going back to 1 skips just the lead, so the trail bytes are examined again: C0 80 yields
      // two replacements.
      k = 1;
    }
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // A maximal invalid prefix counts as one replacement: skip the lead and its valid trail.
      i += std::max<std::size_t>(1, k);
    }
  }
  return out;
}

// Cuts at a character boundary by stepping back over trail bytes until the first dropped byte
// starts a character. The limit applies to the kept text; the note is added on top and counts the
// bytes actually removed.
std::string keep_error_body(std::string body) {
  if (body.size() <= kKeptErrorBodyBytes) return body;
  std::size_t total = body.size();
  std::size_t cut = kKeptErrorBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  body.resize(cut);
  body += fmt::format("… ({} more bytes dropped)", total - cut);
  return body;
}

// Takes the first matching header and accepts whole numbers only, so a date gives nullopt. " +120
// " gives 120.
std::optional<std::uint64_t> parse_retry_after(const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string* value = nullptr;
  for (const auto& [name, v] : headers) {
    // Only the header's name is lowered, so the literal must stay in lower case.
    if (name.size() == 11 && std::equal(name.begin(), name.end(), "retry-after",
                                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      value = &v;
      break;
    }
  }
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  std::string_view s = *value;
  while (!s.empty() && ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_ws(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so v cannot wrap. 18446744073709551615 is accepted, while the
    // same digits ending in 6 give nullopt.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace velbrin::sync::wire
