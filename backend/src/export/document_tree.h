// A read-only JSON tree for the page export's writers: read the way the front end's JSON.parse
// reads (a key repeated in one object keeps its first place and its last value; numbers are
// doubles), with every node, member list and unescaped string held in one arena that the next
// read reuses. An export reads thousands of documents one after the other: this keeps each read
// to a few allocations instead of a few per node, and leaves the heap as it found it.
//
//   doc::Tree tree;
//   const doc::Value* root = tree.parse(page.content_json);   // null: not JSON, or nested too deeply
//   if (root && root->is_object()) { const doc::Value* type = root->find("type"); ... }
//   tree.clear();                                             // the next page; the memory stays
//
// Strings without escapes point into the text that was read, which must outlive the tree's use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace velbrin::export_::doc {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  const char* chars = nullptr;      // String
  const Value* items = nullptr;     // Array
  const Member* members = nullptr;  // Object
  std::size_t size = 0;             // bytes of a String, elements of an Array, members of an Object

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  std::string_view string() const { return {chars, size}; }
  std::span<const Value> array() const { return {items, kind == Kind::Array ? size : 0}; }
  std::span<const Member> object() const;
  // The member's value (the last one given for a repeated key), or null.
  const Value* find(std::string_view key) const;
  // True when the value is the string `s`.
  bool is(std::string_view s) const { return kind == Kind::String && string() == s; }

  static Value of_string(std::string_view s) {
    Value v;
    v.kind = Kind::String;
    v.chars = s.data();
    v.size = s.size();
    return v;
  }
  static Value of_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
  }
};

struct Member {
  std::string_view key;
  Value value;
};

inline std::span<const Member> Value::object() const { return {members, kind == Kind::Object ? size : 0}; }

inline const Value* Value::find(std::string_view key) const {
  for (const Member& m : object())
    if (m.key == key) return &m.value;
  return nullptr;
}

// The deepest nesting of arrays and objects a read accepts (a page document's own limit).
inline constexpr std::size_t kMaxDepth = 512;

class Tree {
 public:
  Tree();
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The root of the text read as one JSON value, or null when the text is not JSON (as JSON.parse
  // refuses it), holds invalid UTF-8, or nests deeper than kMaxDepth.
  const Value* parse(std::string_view text);
  // Forgets every value; the arena's first block stays for the next read.
  void clear();

  // Room for values made after the read (documents with legacy nodes converted).
  Value* values(std::size_t n);
  Member* members(std::size_t n);
  std::string_view copy(std::string_view s);
  // An object or array value over `n` elements copied into the arena.
  Value object(std::span<const Member> m);
  Value array(std::span<const Value> v);

 private:
  void* allocate(std::size_t bytes, std::size_t align);

  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::size_t block_ = 0, used_ = 0;  // the block being filled and the bytes used in it
  // The parser's stacks, kept between reads: values read whose container is still open, and
  // the open containers (where their values start, and the key the container itself goes under).
  struct Frame {
    std::size_t start;
    bool object;
    std::string_view key;
  };
  std::vector<Member> pending_;
  std::vector<Frame> frames_;
  std::vector<char> text_;
};

}  // namespace velbrin::export_::doc
