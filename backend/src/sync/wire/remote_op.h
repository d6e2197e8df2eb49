// One entry of an account's operation log as the relay lists it. The relay writes it into the
// answer of the operation read and the client reads it back: one record, one writer, one reader,
// so the two sides cannot drift apart.
//
//   out["ops"].push_back(wire::remote_op_json(entry));   // relay
//   auto op = wire::read_remote_op(element);             // client; object or array form
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace velbrin::sync::wire {

struct RemoteOp {
  std::int64_t user_seq = 0;
  std::string blob_hash;
  std::int64_t blob_size = 0;
  std::string doc_id_ct;
  std::string op_kind;
  std::int32_t stream_id = 0;
  std::string device_id;
  std::int64_t created_at = 0;
  std::int64_t epoch = 0;
};

// All nine members, in declared order.
[[nodiscard]] nlohmann::ordered_json remote_op_json(const RemoteOp& op);

// Reads one entry, named "struct RemoteOp" in complaints: `stream_id` and `epoch` default to 0,
// every other member is required, and `stream_id` must fit 32 bits.
[[nodiscard]] Result<RemoteOp> read_remote_op(const nlohmann::json& v);

}  // namespace velbrin::sync::wire
