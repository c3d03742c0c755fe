#pragma once
// Helpers every app-side test uses: bounded waits on the event loop, running
// a task to its end (QCoro::waitFor never returns from a task that throws),
// and a real preference file behind the recording prefs.

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QStringList>
#include <QElapsedTimer>
#include <QCoroTask>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/event_loop.h"
#include "core/recording/recording_prefs.h"
#include "data/datasource/local/preference_store.h"
#include "support/clock.h"
#include "support/tasks.h"

namespace norvo::testing {

namespace detail {
// Where a running task leaves its outcome. Shared, so a task that outlives a
// timed-out wait still writes somewhere valid.
template <typename T>
struct TaskOutcome {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  QEventLoop* loop = nullptr;
};

// A free coroutine, not a capturing lambda: a lambda's captures live in the
// closure object, which would be gone by the time the task resumes.
template <typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome) {
  try {
    outcome->result.emplace(co_await std::move(task));
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
  if (outcome->loop) outcome->loop->quit();
}
}  // namespace detail

// Runs `task` until it completes (at most `timeoutMs` of real time). While
// the task waits, `clock` (when given) is moved on whenever one of its timers
// is pending. Rethrows what the task threw; fails when it did not finish.
template <typename T>
T runTask(QCoro::Task<T> task, FakeClock* clock = nullptr, int timeoutMs = 15000) {
  auto outcome = std::make_shared<detail::TaskOutcome<T>>();
  QEventLoop loop;
  outcome->loop = &loop;
  auto wrapper = detail::settle(std::move(task), outcome);
  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, [&] {
    if (clock && clock->activeTimers() > 0) clock->advance(500);
  });
  pump.start(2);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  if (!outcome->done) loop.exec();
  outcome->loop = nullptr;
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->done) throw std::runtime_error("task did not finish in time");
  return std::move(*outcome->result);
}

namespace detail {
inline QCoro::Task<bool> asBool(QCoro::Task<> task) {
  co_await std::move(task);
  co_return true;
}
}  // namespace detail

inline void runTask(QCoro::Task<> task, FakeClock* clock = nullptr, int timeoutMs = 15000) {
  runTask<bool>(detail::asBool(std::move(task)), clock, timeoutMs);
}

namespace detail {
inline QCoro::Task<> markDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await std::move(task);
  *done = true;
}
}  // namespace detail

// Starts `task` on its own; the flag turns true once it has finished, for a
// test that runs the loop (and its clock) its own way meanwhile.
inline std::shared_ptr<bool> startStep(QCoro::Task<> task) {
  auto done = std::make_shared<bool>(false);
  startDetached(detail::markDone(std::move(task), done), "test step");
  return done;
}

// How much real time each 500 ms step of a fake clock takes at least while a
// test waits on a real peer (dev service, sound server, browser): the
// product's retry budgets then run no faster than 25 times real time, and a
// peer that answers within a few milliseconds is never given up on.
inline constexpr int kRealMsPerFakeStep = 20;

// Runs the loop until `done`, moving `clock` on by 500 ms whenever one of its
// timers waits (reconnection loop, END retries), at most once per
// kRealMsPerFakeStep of real time — and never while `hold` says so (a socket
// opening: a reconnect's time-out must not overtake a real handshake).
// Bounded by `realMs` of real time.
inline bool runUntilOnClock(const std::function<bool()>& done, FakeClock& clock, const std::function<bool()>& hold,
                            int realMs = 60000) {
  QElapsedTimer real;
  real.start();
  // Wakes the loop below while nothing else happens, so it waits for events
  // instead of spinning a core the real peers need.
  QTimer wake;
  wake.start(2);
  qint64 lastStep = 0;
  while (!done()) {
    if (real.elapsed() > realMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (real.elapsed() - lastStep >= kRealMsPerFakeStep && clock.activeTimers() > 0 && !hold()) {
      clock.advance(500);
      lastStep = real.elapsed();
    }
  }
  return true;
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
  std::optional<std::vector<std::string>> getStringList(const std::string& k) override {
    return store.getStringList(k);
  }
  void setStringList(const std::string& k, const std::vector<std::string>& v) override { store.setStringList(k, v); }
  void remove(const std::string& k) override { store.remove(k); }
  PreferenceStore store;
};

// Installs a fresh preference file behind the recording prefs for a scope.
struct TempPrefs {
  QTemporaryDir dir;
  std::shared_ptr<FilePrefs> prefs = std::make_shared<FilePrefs>(dir.path() + "/preferences.json");
  TempPrefs() { setRecordingPrefs(prefs); }
  ~TempPrefs() { setRecordingPrefs(nullptr); }
};

// Every file under `dir` whose bytes contain `needle` (a byte search for
// what must not be left on disk).
inline QStringList filesHolding(const QString& dir, const QByteArray& needle) {
  QStringList found;
  QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile f(path);
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) found << path;
  }
  return found;
}

}  // namespace norvo::testing
