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

#include "core/recording/recording_prefs.h"
#include "data/datasource/local/preference_store.h"

namespace norvo::test {

class FilePrefs : public RecordingPrefs {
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

// Installs a fresh preference file for the scope of a test.
struct TempPrefs {
  QTemporaryDir dir;
  std::shared_ptr<FilePrefs> prefs = std::make_shared<FilePrefs>(dir.path() + "/preferences.json");
  TempPrefs() { setRecordingPrefs(prefs); }
  ~TempPrefs() { setRecordingPrefs(nullptr); }
};

// Runs the event loop until `done` holds or `timeoutMs` passed.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Runs a task to its end on the event loop (bounded); rethrows what it throws.
template <typename T>
T run(QCoro::Task<T> task, int timeoutMs = 10000) {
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
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not finish in time");
  return std::move(*result);
}

inline void run(QCoro::Task<> task, int timeoutMs = 10000) {
  run<bool>([](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)), timeoutMs);
}

}  // namespace norvo::test
