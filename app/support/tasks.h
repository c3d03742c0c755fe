#pragma once
// Starting a task without waiting for it. The task keeps itself alive until
// it ends; whatever it throws is logged with `what` and goes no further.
// A task that outlives its owner must re-check a guard after every co_await.

#include <QCoroTask>
#include <exception>
#include <string>

#include "support/logging.h"

namespace norvo {

namespace detail {
template <typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task, std::string what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    logLine(what + " failed: " + e.what());
  } catch (...) {
    logLine(what + " failed");
  }
}
}  // namespace detail

template <typename T>
void startDetached(QCoro::Task<T> task, std::string what = "background task") {
  // The wrapper runs eagerly up to its first suspension; dropping the handle
  // does not stop it.
  auto wrapper = detail::runDetached(std::move(task), std::move(what));
  (void)wrapper;
}

}  // namespace norvo
