// One bridge message, parsed for the dispatcher. The reader is strict JSON (one value, nothing but
// white space after it, valid UTF-8) with two differences from a plain DOM parse:
//
// - An array whose elements are all integers from 0 to 255 is kept as one packed byte string
//   (a nlohmann binary value) instead of one DOM node per element, so a page image of several
//   megabytes sent as a byte array costs one byte per element, not a JSON node each.
// - A key repeated inside one object is remembered instead of silently overwritten; the first
//   value is kept. Readers that care (argument keys, record fields) refuse the repetition with
//   "duplicate field `k`"; keys nobody reads stay harmless.
//
//   auto doc = dispatch::parse_message(text);
//   if (!doc) return fail(doc.error());
//   const nlohmann::json& args = doc->root()["args"];
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace velbrin::dispatch {

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  const nlohmann::json& root() const { return root_; }
  // The first key that occurs more than once in the object `obj` (a node of this document), or
  // nullptr when every key is unique.
  const std::string* first_duplicate(const nlohmann::json& obj) const;
  // True when `key` occurs more than once in the object `obj`.
  bool is_duplicate(const nlohmann::json& obj, std::string_view key) const;

 private:
  friend class DocumentBuilder;
  nlohmann::json root_;
  // Keyed by the address of the object's member map, which stays put when its node moves.
  std::unordered_map<const nlohmann::json::object_t*, std::vector<std::string>> duplicates_;
};

// Parses one message text. Syntax errors carry the reader's message.
[[nodiscard]] Result<std::unique_ptr<Document>> parse_message(std::string_view text);

// Packed byte arrays read back as ordinary arrays of integers: callers that walk a value of
// unknown shape (not as bytes) use this to see what the page sent.
nlohmann::json unpack(const nlohmann::json& v);

// "null", "integer `5`", "sequence", ... for error texts; a packed byte array is a "sequence".
std::string describe_value(const nlohmann::json& v);

}  // namespace velbrin::dispatch
