#pragma once
// A value or an error: the one result shape of the node. base::Result carries a human-readable
// error text; a module with richer failures (the HTTP client) uses the same template over its
// own error type.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

struct Error {
  std::string message;
};

inline Error err(std::string message) {
  return Error{std::move(message)};
}

// What error() hands out: the error itself, or for base::Error just its text.
template <class E>
struct ErrorView {
  static const E& of(const E& e) { return e; }
};
template <>
struct ErrorView<Error> {
  static const std::string& of(const Error& e) { return e.message; }
};

template <class T, class E>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  BasicResult(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const auto& error() const {
    assert(!ok());
    return ErrorView<E>::of(std::get<1>(v_));
  }
  E take_error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] BasicResult<void, E> {
 public:
  BasicResult() = default;
  BasicResult(E e) : error_(std::move(e)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const auto& error() const {
    assert(!ok());
    return ErrorView<E>::of(*error_);
  }
  E take_error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

template <class T>
using Result = BasicResult<T, Error>;

}  // namespace base
