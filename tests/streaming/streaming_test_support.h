#pragma once
// Shared pieces of the streaming tests: a real preference file in a temp
// folder behind the recording prefs, and bounded waits on the event loop.

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <stdexcept>

#include "common/test_support.h"
#include "core/recording/recording_prefs.h"
#include "data/datasource/local/preference_store.h"

namespace norvo::test {

using testing::FilePrefs;
using testing::TempPrefs;
using testing::waitUntil;

// Runs a task to its end on the event loop (bounded); rethrows what it throws.
template <typename T>
T run(QCoro::Task<T> task, int timeoutMs = 10000) {
  return testing::runTask(std::move(task), nullptr, timeoutMs);
}
inline void run(QCoro::Task<> task, int timeoutMs = 10000) { testing::runTask(std::move(task), nullptr, timeoutMs); }

}  // namespace norvo::test
