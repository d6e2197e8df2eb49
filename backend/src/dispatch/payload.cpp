#include "dispatch/payload.h"

#include <algorithm>
#include <cstdint>

#include "json/read.h"

namespace velbrin::dispatch {

using nlohmann::json;

const std::string* Document::first_duplicate(const json& obj) const {
  if (!obj.is_object()) return nullptr;
  auto it = duplicates_.find(obj.get_ptr<const json::object_t*>());
  if (it == duplicates_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

bool Document::is_duplicate(const json& obj, std::string_view key) const {
  if (!obj.is_object()) return false;
  auto it = duplicates_.find(obj.get_ptr<const json::object_t*>());
  if (it == duplicates_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), key) != it->second.end();
}

// SAX consumer that builds the document. Each open container is a frame; values go to the slot
// the frame names (the member of the pending key, the end of an array, or a scratch value that
// swallows the second occurrence of a repeated key).
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(std::int64_t v) {
    if (v >= 0 && v <= 255 && in_byte_array()) return put_byte(static_cast<std::uint8_t>(v));
    return put(json(v));
  }
  bool number_unsigned(std::uint64_t v) {
    if (v <= 255 && in_byte_array()) return put_byte(static_cast<std::uint8_t>(v));
    return put(json(v));
  }
  bool number_float(double v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    json* node = place(json(json::value_t::object));
    frames_.push_back(Frame{node, false, {}, nullptr, {}});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    auto& obj = *f.node->get_ptr<json::object_t*>();
    if (obj.count(k) != 0) {
      auto& dups = doc_.duplicates_[&obj];
      if (std::find(dups.begin(), dups.end(), k) == dups.end()) dups.push_back(k);
      f.scratch = std::make_unique<json>();
      f.slot = f.scratch.get();
    } else {
      f.slot = &obj[k];
    }
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* node = place(json(json::value_t::array));
    frames_.push_back(Frame{node, true, {}, nullptr, {}});
    return true;
  }
  bool end_array() {
    Frame& f = frames_.back();
    if (f.byte_mode && !f.bytes.empty()) *f.node = json::binary(std::move(f.bytes));
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json* node;
    bool byte_mode;  // an array that so far holds only integers 0..255, packed in `bytes`
    std::vector<std::uint8_t> bytes;
    json* slot;  // objects: where the value of the pending key goes
    std::unique_ptr<json> scratch;
  };

  bool in_byte_array() const { return !frames_.empty() && frames_.back().byte_mode; }

  bool put_byte(std::uint8_t b) {
    frames_.back().bytes.push_back(b);
    return true;
  }

  bool put(json v) {
    place(std::move(v));
    return true;
  }

  // Stores v where the innermost frame wants it and returns its address.
  json* place(json v) {
    if (frames_.empty()) {
      doc_.root_ = std::move(v);
      return &doc_.root_;
    }
    Frame& f = frames_.back();
    if (f.node->is_object()) {
      *f.slot = std::move(v);
      return f.slot;
    }
    if (f.byte_mode) {
      // The array turns out not to be bytes: unpack what was packed so far.
      f.byte_mode = false;
      auto& arr = *f.node->get_ptr<json::array_t*>();
      arr.reserve(f.bytes.size() + 1);
      for (auto b : f.bytes) arr.emplace_back(static_cast<std::uint64_t>(b));
      f.bytes.clear();
      f.bytes.shrink_to_fit();
    }
    auto& arr = *f.node->get_ptr<json::array_t*>();
    arr.push_back(std::move(v));
    return &arr.back();
  }

  Document& doc_;
  std::vector<Frame> frames_;
  std::string error_;
};

Result<std::unique_ptr<Document>> parse_message(std::string_view text) {
  auto doc = std::make_unique<Document>();
  DocumentBuilder builder(*doc);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error().empty() ? std::string("malformed JSON") : builder.error());
  return doc;
}

json unpack(const json& v) {
  if (!v.is_binary()) return v;
  json arr = json::array();
  for (auto b : v.get_binary()) arr.push_back(static_cast<std::uint64_t>(b));
  return arr;
}

std::string describe_value(const json& v) {
  if (v.is_binary()) return "sequence";
  return ::velbrin::json::describe(v);
}

}  // namespace velbrin::dispatch
