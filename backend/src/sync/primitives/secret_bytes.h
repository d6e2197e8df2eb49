// Storage for secret bytes that is overwritten with zeros when it is released.
//
// Seeds, derived keys, phrase entropy, subkeys and decrypted plaintexts of key bundles and epoch
// secrets live in these types, so that no copy outlives its owner in freed memory:
//
//   SecretArray<32> key;                   // fixed size, zero-filled, wiped on destruction
//   random_bytes(key.span());
//   SecretBytes plain(n);                  // dynamic size; copying deep-copies, moving steals
//   std::string phrase = ...; wipe_string(phrase);   // zeros the whole capacity, then clears
//
// Copies are allowed (key sets are handed around by value) and each copy wipes itself. Nothing
// here prints its contents: there is deliberately no stream operator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>

namespace velbrin::sync::primitives {

// Overwrites memory with zeros in a way the compiler may not remove (libsodium's sodium_memzero).
void secure_wipe(void* data, std::size_t size);

// Zeros every byte the string has allocated (its whole capacity), then leaves it empty.
void wipe_string(std::string& s);

// Constant-time comparison of two byte ranges of equal length; false when the lengths differ.
[[nodiscard]] bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> from) { std::copy(from.begin(), from.end(), bytes_.begin()); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray& o) {
    if (this != &o) bytes_ = o.bytes_;
    return *this;
  }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  bool operator==(const SecretArray& o) const { return equal_constant_time(span(), o.span()); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n);  // n zero bytes
  explicit SecretBytes(std::span<const std::uint8_t> from);
  SecretBytes(const SecretBytes& o);
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return buf_.get(); }
  const std::uint8_t* data() const { return buf_.get(); }
  std::span<std::uint8_t> span() { return {buf_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {buf_.get(), size_}; }
  // Keeps the first n bytes (n <= size()); the cut-off tail is wiped at once.
  void truncate(std::size_t n);
  bool operator==(const SecretBytes& o) const { return equal_constant_time(span(), o.span()); }

 private:
  void release();
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0;
};

// Text that holds a secret (a recovery phrase, an identity text): wiped over its whole capacity
// when released.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      wipe_string(s_);
      s_ = o.s_;
    }
    return *this;
  }
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { wipe_string(o.s_); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe_string(s_);
      s_ = std::move(o.s_);
      wipe_string(o.s_);
    }
    return *this;
  }
  ~SecretString() { wipe_string(s_); }

  const std::string& str() const { return s_; }
  std::string& mutable_str() { return s_; }
  bool operator==(const SecretString& o) const { return s_ == o.s_; }

 private:
  std::string s_;
};

using Key32 = SecretArray<32>;

// Test frameworks print values of failed comparisons through PrintTo; secrets print as a marker.
template <std::size_t N>
void PrintTo(const SecretArray<N>&, std::ostream* os) {
  *os << "<secret " << N << " bytes>";
}
inline void PrintTo(const SecretBytes& b, std::ostream* os) { *os << "<secret " << b.size() << " bytes>"; }
inline void PrintTo(const SecretString&, std::ostream* os) { *os << "<secret text>"; }

}  // namespace velbrin::sync::primitives
