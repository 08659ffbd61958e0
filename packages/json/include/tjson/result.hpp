// The one shape of a function that may fail: `Result<T>` holds either the
// value or the error text; `Result<void>` holds nothing or the error text.
// The error may be a record instead of a text (`Result<T, E>`).
//
//   tjson::Result<Config> load(std::string_view path) {
//     if (path.empty()) return tjson::Error{"empty path"};
//     return Config{...};
//   }
//   auto config = load(path);
//   if (!config) return report(config.error());
//   use(*config);
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tjson {

// The failure a Result is made from: `return tjson::Error{"file is empty"};`.
template <class E = std::string>
struct Error {
  E value;
};
Error(const char*) -> Error<std::string>;
template <class E>
Error(E) -> Error<E>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Error<F> error) : v_(std::in_place_index<1>, std::move(error.value)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; only when ok() (otherwise std::bad_variant_access).
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::move(std::get<0>(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; only when !ok().
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;  // success
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Error<F> error) : error_(std::move(error.value)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }

  // The error; only when !ok().
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace tjson
