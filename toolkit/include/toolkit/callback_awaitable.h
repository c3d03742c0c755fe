#pragma once

#include <coroutine>
#include <functional>
#include <optional>

namespace norvo {

// Awaits a callback-style operation inside a coroutine. Keep it in a named
// local and co_await that: g++ 12 destroys temporaries inside a co_await
// expression twice when they own resources (std::function, strings).
// `start` receives a
// completion function and calls it once, later or inline.
template <typename T>
class CallbackAwaitable {
 public:
  using Start = std::function<void(std::function<void(T)>)>;
  explicit CallbackAwaitable(Start start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    handle_ = handle;
    start_([this](T value) {
      if (done_) return;  // a second completion is ignored
      done_ = true;
      result_ = std::move(value);
      if (suspended_) handle_.resume();
    });
    if (done_) return false;  // completed inline: do not suspend
    suspended_ = true;
    return true;
  }
  T await_resume() { return std::move(*result_); }

 private:
  Start start_;
  std::optional<T> result_;
  std::coroutine_handle<> handle_;
  bool done_ = false;
  bool suspended_ = false;
};

}  // namespace norvo
