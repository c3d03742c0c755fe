#pragma once
// Shared pieces of the app core tests: a private config folder per test and a
// bounded wait on the event loop.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "core/app_model.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "data/services/recording_log_service.h"

namespace norvo::test {

// Points the app-config folder at a fresh temp dir and forgets the cached
// store and key, so each test starts from nothing on disk.
class TempConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    previous_ = qgetenv("XDG_CONFIG_HOME");
    previousData_ = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
    // The box stores hold an exclusive lock per file: tests running in
    // parallel must not share a data folder.
    qputenv("XDG_DATA_HOME", (dir_.path() + "/data").toUtf8());
    BoxStore::resetForTesting();
    RecordingLogService::setDocumentsDir(dir_.path() + "/Documents");
    PreferenceStore::resetInstance();
    DataProtector::resetInstance();
    AppModel::isLoggedInNotifier().setValue(false);
  }
  void TearDown() override {
    PreferenceStore::resetInstance();
    DataProtector::resetInstance();
    BoxStore::resetForTesting();
    qputenv("XDG_CONFIG_HOME", previous_);
    qputenv("XDG_DATA_HOME", previousData_);
  }
  QString configDir() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QByteArray previous_;
  QByteArray previousData_;
};

// Runs the event loop until `done` holds or `timeoutMs` passes.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 2000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

namespace detail {
struct TaskOutcome {
  bool done = false;
  std::exception_ptr error;
};
template <typename T, typename Slot>
QCoro::Task<> capture(QCoro::Task<T> task, TaskOutcome& outcome, Slot& slot) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      slot = co_await std::move(task);
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  outcome.done = true;
}
}  // namespace detail

// Runs a task to its end on the event loop (bounded) and hands back its result
// or rethrows its error. (QCoro::waitFor never returns from a task that throws.)
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 5000) {
  detail::TaskOutcome outcome;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> slot{};
  auto runner = detail::capture(std::move(task), outcome, slot);
  if (!waitUntil([&] { return outcome.done; }, timeoutMs)) throw std::runtime_error("task did not finish in time");
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*slot);
}

// Lets every event already queued be delivered.
inline void drainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace norvo::test
