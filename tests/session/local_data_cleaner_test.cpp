// The logout wipe over real stores: what is left afterwards, and that each
// step failing in turn still lets every other step run.

#include <gtest/gtest.h>

#include "core/app_model.h"
#include "data/datasource/local/preference_store.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/services/local_data_cleaner.h"
#include "data/services/pending_upload_session_manager.h"
#include "session_test_support.h"
#include "support/logging.h"

namespace norvo {
namespace {

using namespace session_test;

class LocalDataCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppCacheManager::resetInstance(env.tmp.filePath("cache"));
    runTask(VoiceNoteDataStorage::initialize());
    runTask(SessionDurationStorage::initialize());
  }
  SessionEnvironment env;
};

TEST_F(LocalDataCleanerTest, LeavesOnlyTheLastLoginMethod) {
  env.addSession(sid(1), QDateTime::currentDateTime(), true, 1);
  env.addChunk(sid(1), 1);
  runTask(AppModel::saveLastLoginMethod("google"));
  AppModel::store().setString("acked_through_ms_" + sid(1), "5");
  AppModel::store().setString("disclosure.record." + sid(1), "{}");
  QDir().mkpath(RecordingLogService::logsDir());
  QFile(RecordingLogService::logsDir() + "/" + QString::fromStdString(sid(1)) + ".txt").open(QIODevice::WriteOnly);

  runTask(LocalDataCleaner::clearAllLocalData());

  EXPECT_EQ(AppModel::getLastLoginMethod(), "google");
  EXPECT_FALSE(AppModel::store().getString("acked_through_ms_" + sid(1)));
  EXPECT_FALSE(AppModel::store().getString("disclosure.record." + sid(1)));
  EXPECT_FALSE(AppModel::isLoggedInNotifier().value());
  EXPECT_FALSE(QFileInfo::exists(session_paths::audioRawRoot()));
  EXPECT_FALSE(QFileInfo::exists(RecordingLogService::logsDir() + "/" + QString::fromStdString(sid(1)) + ".txt"));
  EXPECT_TRUE(SessionMetadataStorage::getAllSessions().empty());
  EXPECT_TRUE(PendingUploadSessionManager::instance().pendingSessions().empty());
}

TEST_F(LocalDataCleanerTest, EachFailingStepIsReportedAndTheOthersStillRun) {
  const auto labels = [] {
    std::vector<std::string> out;
    for (const auto& s : LocalDataCleaner::defaultSteps()) out.push_back(s.label);
    return out;
  }();
  ASSERT_EQ(labels.size(), 11u);
  EXPECT_EQ(labels[5], "default cache manager");
  for (size_t failing = 0; failing < labels.size(); ++failing) {
    auto steps = LocalDataCleaner::defaultSteps();
    std::vector<std::string> ran;
    for (size_t i = 0; i < steps.size(); ++i) {
      auto real = steps[i].action;
      steps[i].action = [&ran, real, i, failing, label = steps[i].label]() -> QCoro::Task<> {
        ran.push_back(label);
        if (i == failing) throw std::runtime_error("disk on fire");
        auto t = real();
        co_await t;
      };
    }
    LogCapture capture;
    runTask(LocalDataCleaner::clearAllLocalData(std::move(steps)));
    EXPECT_EQ(ran, labels) << labels[failing];
    EXPECT_TRUE(capture.contains("Failed to clear " + labels[failing] + ": disk on fire")) << labels[failing];
    EXPECT_EQ(capture.count("✅ Cleared "), labels.size() - 1) << labels[failing];
    EXPECT_TRUE(capture.contains("Local user data cleared"));
  }
}

}  // namespace
}  // namespace norvo
