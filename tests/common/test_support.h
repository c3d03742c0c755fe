#pragma once
// Helpers every app-side test uses: bounded waits on the event loop, running
// a task to its end (QCoro::waitFor never returns from a task that throws),
// and a real preference file behind the recording prefs.

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/recording/recording_prefs.h"
#include "data/datasource/local/preference_store.h"
#include "support/clock.h"

namespace norvo::testing {

// Runs `task` until it completes (at most `timeoutMs` of real time). While
// the task waits, `clock` (when given) is moved on whenever one of its timers
// is pending. Rethrows what the task threw; fails when it did not finish.
template <typename T>
T runTask(QCoro::Task<T> task, FakeClock* clock = nullptr, int timeoutMs = 15000) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  QEventLoop loop;
  auto wrapper = [&]() -> QCoro::Task<> {
    try {
      result.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  }();
  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, [&] {
    if (clock && clock->activeTimers() > 0) clock->advance(500);
  });
  pump.start(2);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not finish in time");
  return std::move(*result);
}

inline void runTask(QCoro::Task<> task, FakeClock* clock = nullptr, int timeoutMs = 15000) {
  runTask<bool>([](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)), clock, timeoutMs);
}

// Processes events until `pred` holds (bounded).
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 10000) {
  if (pred()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (pred()) loop.quit();
  });
  poll.start(1);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return pred();
}

// Lets the events already queued (channel deliveries, bus events, detached
// steps) be delivered, without waiting for any clock.
inline void drainEvents(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The recording prefs over a real preference file.
class FilePrefs final : public RecordingPrefs {
 public:
  explicit FilePrefs(const QString& path) : store(path) {}
  std::optional<int64_t> getInt(const std::string& k) override { return store.getInt(k); }
  void setInt(const std::string& k, int64_t v) override { store.setInt(k, v); }
  std::optional<std::string> getString(const std::string& k) override { return store.getString(k); }
  void setString(const std::string& k, const std::string& v) override { store.setString(k, v); }
  std::optional<bool> getBool(const std::string& k) override { return store.getBool(k); }
  void setBool(const std::string& k, bool v) override { store.setBool(k, v); }
  void remove(const std::string& k) override { store.remove(k); }
  PreferenceStore store;
};

}  // namespace norvo::testing
