#include "json/parse.h"

#include <set>
#include <string>
#include <vector>

namespace velbrin::json {

namespace {

using nlohmann::json;

// Builds the DOM like nlohmann's own SAX-to-DOM reader, and also remembers the keys already seen
// in every open object so that a repeated key ends the parse. Pointers on the stack stay valid:
// a container is only ever pushed into its parent while its parent is the innermost open one, and
// it is popped before any sibling can be added after it.
class StrictDom final : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    json* slot = place(json::object());
    stack_.push_back(slot);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(place(json::array()));
    keys_.emplace_back();  // unused, keeps keys_ parallel to stack_
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = strip_id(ex.what());
    return false;
  }

 private:
  static std::string strip_id(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." -> "parse error at line 1, ..."
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }

  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text) {
  StrictDom dom;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  if (!ok) return fail(dom.error.empty() ? std::string("invalid JSON") : dom.error);
  return std::move(dom.root);
}

}  // namespace velbrin::json
