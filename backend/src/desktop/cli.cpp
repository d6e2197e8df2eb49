/*
 * Turns launch arguments and velbrin: links into Action values, and those into JSON or an error
 * text. parse walks the arguments once and hands links to parse_deep_link, which cuts off the
 * query, splits the path at its first slash and percent-decodes what follows. Decoding and the
 * blank test share for_each_code_point, so text that went through percent_decode is valid UTF-8
 * before it reaches an Action. A link that fits no form keeps its original spelling in an unknown
 * action, which unknown_args_error can list later. No state is kept between calls.
 */
#include "desktop/cli.h"

#include <cstdint>

namespace velbrin::cli {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Gives -1 for anything but a hex digit, which percent_decode takes as the sign to copy the '%'
// literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to U+10FFFF that is no surrogate, as for_each_code_point delivers.
// U+00E9 takes the second branch: 0xC0 | 3 gives C3, 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-8 into code points; an invalid sequence gives U+FFFD and resumes at the first byte
// that could not continue it (the Unicode "maximal subpart" practice).
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  // Read as unsigned, since a signed char would make bytes from 0x80 up negative and break the
  // range tests below.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      f(static_cast<char32_t>(c));
      ++i;
      continue;
    }
    int len = 0;
    // Bounds for the second byte only; later bytes use 80..BF. The narrowed cases shut out
    // overlong forms (E0 80, F0 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF can start no sequence, so each is replaced
      // alone.
      f(U'\uFFFD');
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      const unsigned char lo_k = k == 1 ? lo : 0x80;
      const unsigned char hi_k = k == 1 ? hi : 0xBF;
      if (j >= n || b[j] < lo_k || b[j] > hi_k) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b[j] & 0x3F);
    }
    if (!ok) {
      f(U'\uFFFD');
      // j stands on the byte that failed and is read afresh: C3 28 gives U+FFFD and then '('. It
      // is at least i + 1, so the loop advances.
      i = j;
      continue;
    }
    f(cp);
    i = j;
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Action unknown(std::string_view text) { return Action{ActionKind::unknown, std::string(text)}; }

}  // namespace

// Decides whether to_json writes "value", even when the text is empty. A new kind that carries
// text must be listed here, or its text is left out of the JSON.
bool Action::has_value() const {
  switch (kind) {
    case ActionKind::capture:
    case ActionKind::page:
    case ActionKind::pin:
    case ActionKind::file:
    case ActionKind::unknown: return true;
    default: return false;
  }
}

std::string_view kind_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::toggle: return "toggle";
    case ActionKind::show: return "show";
    case ActionKind::hidden: return "hidden";
    case ActionKind::today: return "today";
    case ActionKind::new_page: return "new-page";
    case ActionKind::capture: return "capture";
    case ActionKind::page: return "page";
    case ActionKind::pin: return "pin";
    case ActionKind::file: return "file";
    case ActionKind::unknown: return "unknown";
  }
  return "unknown";
}

nlohmann::ordered_json Action::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = std::string(kind_name(kind));
  if (has_value()) o["value"] = value;
  return o;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

// Empty text counts as blank. An invalid byte arrives as U+FFFD, which is not white space, so it
// makes the text non-blank.
bool is_blank(std::string_view text) {
  bool blank = true;
  for_each_code_point(text, [&](char32_t cp) {
    if (!is_white_space(cp)) blank = false;
  });
  return blank;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the '%' is at 1 and 1 + 2 < 3 fails, so it is
    // copied.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hex_value(text[i + 1]);
      const int l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Converted only once all bytes are collected, because one character may span several escapes,
  // as in %C3%A9.
  return utf8_lossy(bytes);
}

Action parse_deep_link(std::string_view link) {
  std::string_view rest;
  // The longer prefix is tested first; otherwise "//" would stay in rest and the head would come
  // out empty. Any other scheme leaves rest empty and ends as unknown.
  if (starts_with(link, "velbrin://")) {
    rest = link.substr(10);
  } else if (starts_with(link, "velbrin:")) {
    rest = link.substr(8);
  }
  std::string_view path = rest;
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view head = path;
  std::optional<std::string> tail;
  if (auto s = path.find('/'); s != std::string_view::npos) {
    head = path.substr(0, s);
    std::string decoded = percent_decode(path.substr(s + 1));
    if (!decoded.empty()) tail = std::move(decoded);
  }
  if (head == "today" && !tail) return Action{ActionKind::today, {}};
  if (head == "new" && !tail) return Action{ActionKind::new_page, {}};
  if (head == "page" && tail && is_id(*tail)) return Action{ActionKind::page, *tail};
  if (head == "pin" && tail && is_id(*tail)) return Action{ActionKind::pin, *tail};
  if (head == "capture" && !tail && query) {
    std::string_view q = *query;
    for (;;) {
      const auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      std::string_view key = pair;
      std::string_view value;
      if (auto eq = pair.find('='); eq != std::string_view::npos) {
        key = pair.substr(0, eq);
        value = pair.substr(eq + 1);
      }
      if (key == "text") {
        std::string plus(value);
        // Done before decoding, so that an escaped plus survives: "a%2Bb" gives "a+b", while "a+b"
        // gives "a b".
        for (char& c : plus) {
          if (c == '+') c = ' ';
        }
        std::string text = percent_decode(plus);
        // The first "text" key settles the result; a blank one is not skipped in favour of a later
        // one.
        if (is_blank(text)) return unknown(link);
        return Action{ActionKind::capture, std::move(text)};
      }
      if (amp == std::string_view::npos) break;
      q = q.substr(amp + 1);
    }
  }
  return unknown(link);
}

std::vector<Action> parse(const std::vector<std::string>& args) {
  std::vector<Action> out;
  auto capture = [&](std::string_view text) {
    if (!is_blank(text)) out.push_back(Action{ActionKind::capture, std::string(text)});
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--toggle") {
      out.push_back(Action{ActionKind::toggle, {}});
    } else if (a == "--hidden") {
      out.push_back(Action{ActionKind::hidden, {}});
    } else if (a == "--new-page") {
      out.push_back(Action{ActionKind::new_page, {}});
    } else if (a == "--dbus-service") {
      // Passed by D-Bus activation; carries no request of its own.
    } else if (a == "--capture") {
      // A following argument that starts with "--" is left for the next round, so "--capture
      // --toggle" gives an unknown and a toggle.
      if (i + 1 < args.size() && !starts_with(args[i + 1], "--")) {
        capture(args[++i]);
      } else {
        out.push_back(unknown("--capture"));
      }
    } else if (starts_with(a, "--capture=")) {
      capture(std::string_view(a).substr(10));
    } else if (starts_with(a, "velbrin:")) {
      out.push_back(parse_deep_link(a));
    } else if (starts_with(a, "--")) {
      out.push_back(unknown(a));
    } else if (starts_with(a, "file://")) {
      out.push_back(Action{ActionKind::file, percent_decode(std::string_view(a).substr(7))});
    } else {
      // Plain paths are not decoded, so a literal "%20" in a file name stays as it is.
      out.push_back(Action{ActionKind::file, a});
    }
  }
  // Also reached when the only arguments were blank captures or --dbus-service.
  if (out.empty()) out.push_back(Action{ActionKind::show, {}});
  return out;
}

std::optional<std::string> unknown_args_error(const std::vector<Action>& actions) {
  std::string listed;
  bool any = false;
  for (const auto& a : actions) {
    if (a.kind != ActionKind::unknown) continue;
    if (any) listed += ' ';
    listed += a.value;
    any = true;
  }
  if (!any) return std::nullopt;
  return "velbrin: not understood: " + listed + "\n" + std::string(kUsage);
}

}  // namespace velbrin::cli
