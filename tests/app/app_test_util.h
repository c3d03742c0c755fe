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

#include "common/test_support.h"
#include "core/app_model.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "data/services/recording_log_service.h"
#include "toolkit/session_paths.h"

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
    session_paths::setDocumentsDirOverride(dir_.path() + "/Documents");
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
    session_paths::setDocumentsDirOverride(QString());
  }
  QString configDir() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QByteArray previous_;
  QByteArray previousData_;
};

using testing::drainEvents;
using testing::waitUntil;

template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 5000) {
  return testing::runTask(std::move(task), nullptr, timeoutMs);
}
inline void runTask(QCoro::Task<> task, int timeoutMs = 5000) { testing::runTask(std::move(task), nullptr, timeoutMs); }

}  // namespace norvo::test
