#pragma once
// The outcome of a typed backend call: Success with the value or Failure with
// the ApiException. Calls never throw; callers branch with `when`.

#include <type_traits>
#include <utility>
#include <variant>

#include "network_core/api_exception.h"

namespace norvo {

template <typename T>
struct Success {
  T data;
};

template <typename T>
struct Failure {
  ApiException exception;
};

template <typename T>
class ApiResult {
 public:
  ApiResult(Success<T> s) : value_(std::move(s)) {}  // NOLINT: implicit on purpose
  ApiResult(Failure<T> f) : value_(std::move(f)) {}  // NOLINT

  bool isSuccess() const { return std::holds_alternative<Success<T>>(value_); }
  const T& data() const { return std::get<Success<T>>(value_).data; }
  T& data() { return std::get<Success<T>>(value_).data; }
  const ApiException& exception() const { return std::get<Failure<T>>(value_).exception; }

  // Calls exactly one of the two. With a value-returning `success`, the
  // result is that value, or empty when `failure` ran and returned.
  template <typename S, typename F>
  auto when(S&& success, F&& failure) const {
    using R = std::invoke_result_t<S, const T&>;
    if constexpr (std::is_void_v<R>) {
      if (isSuccess())
        success(data());
      else
        failure(exception());
    } else {
      if (isSuccess()) return std::optional<R>(success(data()));
      failure(exception());
      return std::optional<R>();
    }
  }

 private:
  std::variant<Success<T>, Failure<T>> value_;
};

}  // namespace norvo
