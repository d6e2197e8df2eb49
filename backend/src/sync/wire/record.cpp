/*
 * Lets a reader work with named members whichever JSON shape arrived.
 */
#include "sync/wire/record.h"

#include <fmt/format.h>

namespace velbrin::sync::wire {

Result<nlohmann::json> record_object(const nlohmann::json& v, std::initializer_list<const char*> members,
                                     std::string_view record) {
  // Scalars and null also pass through unchanged, so the caller still has to check that it
  // received an object.
  if (!v.is_array()) return v;
  if (v.size() > members.size())
    return fail(fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, members.size()));
  nlohmann::json obj = nlohmann::json::object();
  std::size_t i = 0;
  for (const char* m : members) {
    if (i >= v.size()) break;
    obj[m] = v[i++];
  }
  return obj;
}

}  // namespace velbrin::sync::wire
