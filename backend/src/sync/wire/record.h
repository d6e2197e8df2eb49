// The array form every wire record also accepts: a JSON array of the record's members in their
// declared order stands for the object with those members.
//
//   auto obj = wire::record_object(value, {"blob_hash", "user_seq"}, "struct OpAck");
//   auto f = json::Fields::of(*obj, "struct OpAck");
#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace velbrin::sync::wire {

// An object is returned as it is; an array is turned into the object it stands for (missing
// trailing members stay absent); an array longer than the member list fails.
[[nodiscard]] Result<nlohmann::json> record_object(const nlohmann::json& v, std::initializer_list<const char*> members,
                                                   std::string_view record);

}  // namespace velbrin::sync::wire
