#include "json/write.h"

namespace velbrin::json {

// nlohmann::json keeps object members in a std::map<std::string, ...>; std::string compares
// through char_traits<char>, which orders characters as unsigned char, i.e. by byte value.
std::string dump_compact_sorted(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velbrin::json
