#include "sync/primitives/secret_bytes.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace velbrin::sync::primitives {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe_string(std::string& s) {
  // resize() up to capacity never reallocates, so every allocated byte is overwritten in place.
  s.resize(s.capacity());
  secure_wipe(s.data(), s.size());
  s.clear();
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes::SecretBytes(std::size_t n) : buf_(n ? std::make_unique<std::uint8_t[]>(n) : nullptr), size_(n) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> from) : SecretBytes(from.size()) {
  if (size_) std::memcpy(buf_.get(), from.data(), size_);
}

SecretBytes::SecretBytes(const SecretBytes& o) : SecretBytes(o.span()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    SecretBytes copy(o);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& o) noexcept : buf_(std::move(o.buf_)), size_(o.size_) { o.size_ = 0; }

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    release();
    buf_ = std::move(o.buf_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::truncate(std::size_t n) {
  if (n >= size_) return;
  secure_wipe(buf_.get() + n, size_ - n);
  size_ = n;  // the allocation keeps its length; release() wipes what remains in use
}

void SecretBytes::release() {
  // truncate() only ever shortens the visible length, and the bytes past it were wiped when it
  // did; wiping size_ bytes therefore clears everything that still holds data.
  secure_wipe(buf_.get(), size_);
  buf_.reset();
  size_ = 0;
}

}  // namespace velbrin::sync::primitives
