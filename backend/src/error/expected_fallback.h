// A small stand-in for std::expected and std::unexpected for toolchains whose standard library
// lacks them (clang 14 with libstdc++ 12, used for the fuzz build). It offers only what velbrin
// uses: construction from a value or an unexpected, has_value/bool, value/error/operator*,
// operator->, value_or, and the void specialisation.
#pragma once

#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Wraps an error in a type of its own, so that `expected` can tell it from a value even when both
// have the same type.
template <typename E>
class unexpected {
 public:
  explicit unexpected(const E& e) : e_(e) {}
  explicit unexpected(E&& e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// Holds either the value at variant index 0 or the error at index 1. Everything selects by index,
// never by type, so T and E may be the same.
template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Implicit, so a function can return a plain value. The constraints keep this greedy template
  // from taking over copies of a non-const `expected`, and from storing an `unexpected<E>` as a
  // value when T could be built from one.
  template <typename U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, expected>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <typename G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <typename G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  // Unlike value(), which aborts through check(), this relies on std::get, which throws
  // std::bad_variant_access when an error is held. error() does the same when a value is held.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  // Returns a copy of the held value, or the fallback converted to T.
  template <typename U>
  T value_or(U&& d) const& { return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d)); }

 private:
  void check() const { if (!has_value()) std::abort(); }
  std::variant<T, E> v_;
};

// With no value to store, success is just a flag. A default-constructed object is therefore a
// success, and only the constructors from `unexpected` clear the flag.
template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() = default;
  template <typename G>
  expected(const unexpected<G>& u) : err_(u.error()), has_(false) {}
  template <typename G>
  expected(unexpected<G>&& u) : err_(std::move(u).error()), has_(false) {}
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const { if (!has_) std::abort(); }
  void operator*() const {}
  E& error() & { return err_; }
  const E& error() const& { return err_; }

 private:
  // Exists even on success, so E must be default-constructible; error() does not look at the flag
  // and then returns this empty E.
  E err_{};
  bool has_ = true;
};

}  // namespace std
