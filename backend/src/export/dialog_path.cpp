/*
 * Sorts the dialog's answer by its start: with no scheme it is taken as a path unchanged, and with
 * one it must be a file URL for this machine, whose percent escapes are then decoded. Any other
 * URL, and any malformed escape, gets the same error text, which quotes the answer.
 */
#include "export/dialog_path.h"

#include <cctype>
#include <string>

namespace velbrin::export_ {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "scheme:" at the start, by the URL grammar: a letter, then letters, digits, "+", "-" or ".".
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> dialog_file_path(std::string_view answer) {
  const std::size_t scheme = scheme_length(answer);
  if (scheme == 0) return std::filesystem::path(std::string(answer));

  auto refuse = [&] {
    return fail("the file picker returned " + std::string(answer) + ", which cannot be written to directly");
  };
  if (!iequals(answer.substr(0, scheme), "file")) return refuse();
  std::string_view rest = answer.substr(scheme + 1);
  if (rest.substr(0, 2) != "//") return refuse();
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refuse();
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !iequals(host, "localhost")) return refuse();
  std::string_view encoded = rest.substr(slash);
  // A query or fragment has no place in a file name.
  if (encoded.find_first_of("?#") != std::string_view::npos) return refuse();

  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // Both digits must be inside the text: in "/a%2" the '%' is at 2, and 2 + 2 reaches the size
    // of 4, so it is refused.
    if (i + 2 >= encoded.size() || hex_value(encoded[i + 1]) < 0 || hex_value(encoded[i + 2]) < 0) return refuse();
    // Decodes one byte at a time; "%C3%A5" appends 0xC3 and 0xA5, which together form one UTF-8
    // character.
    const char c = static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
    // A NUL or an encoded separator would name another file than the one shown.
    if (c == '\0' || c == '/') return refuse();
    path += c;
    i += 2;
  }
  return std::filesystem::path(path);
}

}  // namespace velbrin::export_
