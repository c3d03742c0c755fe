// The logout wipe over real stores: what is left afterwards, and that each
// step failing in turn still lets every other step run.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDirIterator>
#include <QStandardPaths>

#include "core/app_model.h"
#include "data/datasource/local/preference_store.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "core/recording/session_forgetter.h"
#include "data/services/kept_sessions.h"
#include "support/clock.h"
#include "data/services/local_data_cleaner.h"
#include "data/services/pending_upload_session_manager.h"
#include "session_test_support.h"
#include "support/logging.h"

namespace norvo {
namespace {

using namespace session_test;
using testing::filesHolding;

// Each test starts with the response cache moved to a "cache" folder inside env's temporary
// directory, so the wipe deletes only a folder the test owns. The voice-note and session-duration
// stores are also initialized first, so the cleaner's steps find them open.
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
  // These per-session keys live in the preference store, outside every box. The wipe must find
  // them by their prefix plus the session id.
  AppModel::store().setString("acked_through_ms_" + sid(1), "5");
  AppModel::store().setString("disclosure.record." + sid(1), "{}");
  QDir().mkpath(RecordingLogService::logsDir());
  // Opening the file write-only creates it empty. The temporary QFile closes at the end of the
  // statement.
  QFile(RecordingLogService::logsDir() + "/" + QString::fromStdString(sid(1)) + ".txt").open(QIODevice::WriteOnly);

  runTask(LocalDataCleaner::clearAllLocalData());

  EXPECT_EQ(AppModel::getLastLoginMethod(), "google");
  EXPECT_FALSE(AppModel::store().getString("acked_through_ms_" + sid(1)));
  EXPECT_FALSE(AppModel::store().getString("disclosure.record." + sid(1)));
  EXPECT_FALSE(AppModel::isLoggedInNotifier().value());
  // The whole raw-audio root must be gone, not just the chunk of sid(1).
  EXPECT_FALSE(QFileInfo::exists(session_paths::audioRawRoot()));
  EXPECT_FALSE(QFileInfo::exists(RecordingLogService::logsDir() + "/" + QString::fromStdString(sid(1)) + ".txt"));
  EXPECT_TRUE(SessionMetadataStorage::getAllSessions().empty());
  EXPECT_TRUE(PendingUploadSessionManager::instance().pendingSessions().empty());
}

TEST_F(LocalDataCleanerTest, SetAsideRowsAndFilesAndStrayCacheBodiesGoToo) {
  const QString home = BoxStore::home();
  const QStringList boxes = {"session_metadata", "upload_queue", "voice_note_data", "session_durations"};
  // Opens a box's SQLite file directly, inserts one set-aside row and returns the table's row
  // count, or -1 when the count query yields no row. The check for 1 below fails if the table is
  // missing or the insert did not land.
  auto setAsideRows = [&](const QString& box) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(QFile::encodeName(home + "/" + BoxStore::boxFileName(box.toStdString())).constData(), &db),
              SQLITE_OK);
    sqlite3_exec(db, "INSERT INTO set_aside(key, body, reason) VALUES('old', x'00', 'unreadable')", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM set_aside", -1, &st, nullptr);
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  };
  // The quarantine copies of the preference file and the key, plus each box's .corrupt and
  // .corrupt-wal files, are written here directly rather than produced by the app. The wipe must
  // still delete them.
  QStringList leftovers = {env.tmp.filePath("app_prefs.json.corrupt"), env.tmp.filePath("key.corrupt")};
  for (const QString& box : boxes) {
    ASSERT_EQ(setAsideRows(box), 1) << box.toStdString();
    leftovers << home + "/" + BoxStore::boxFileName(box.toStdString()) + ".corrupt"
              << home + "/" + BoxStore::boxFileName(box.toStdString()) + ".corrupt-wal";
  }
  const QString cacheFolder = AppCacheManager::instance().folder();
  // putFile makes the cache folder exist with one indexed body, so the stray body below sits
  // beside a real entry.
  AppCacheManager::instance().putFile("k", R"({"n":1})");
  // A body the index lost: named as the cache names its bodies.
  leftovers << cacheFolder + "/0b7e55f0-1d2c-4c3b-9a8e-5f6d7c8b9a01.json";
  for (const QString& path : leftovers) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("old user's data");
  }

  runTask(LocalDataCleaner::clearAllLocalData());

  for (const QString& path : leftovers) EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
  // The cache folder itself goes, not only its files.
  EXPECT_FALSE(QFileInfo::exists(cacheFolder));
  // The boxes are empty, including what they had set aside, and still usable.
  for (const QString& box : boxes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(home + "/" + BoxStore::boxFileName(box.toStdString())).constData(), &db),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM set_aside", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0) << box.toStdString();
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // Exactly one session after the wipe shows the metadata store still works and holds nothing from
  // before.
  env.addSession(sid(2), QDateTime::currentDateTime(), true, 1);
  EXPECT_EQ(SessionMetadataStorage::getAllSessions().size(), 1u);
}

TEST_F(LocalDataCleanerTest, EachFailingStepIsReportedAndTheOthersStillRun) {
  // Labels are read from defaultSteps in order. Pinning the count at 13 and three positions makes
  // any reordering or added step fail here first.
  const auto labels = [] {
    std::vector<std::string> out;
    for (const auto& s : LocalDataCleaner::defaultSteps()) out.push_back(s.label);
    return out;
  }();
  ASSERT_EQ(labels.size(), 13u);
  EXPECT_EQ(labels[5], "default cache manager");
  EXPECT_EQ(labels[11], "voice samples");
  EXPECT_EQ(labels[12], "store logs");
  // Each pass wraps every step so it records its label, throws only at index failing and otherwise
  // awaits the real action. For example, with failing = 5, "default cache manager" throws, yet ran
  // still lists all 13 labels in order. The log then holds its failure line and 12 "✅ Cleared "
  // lines.
  for (size_t failing = 0; failing < labels.size(); ++failing) {
    auto steps = LocalDataCleaner::defaultSteps();
    std::vector<std::string> ran;
    for (size_t i = 0; i < steps.size(); ++i) {
      // real is captured by value because steps[i].action is overwritten on the next line. A
      // reference capture would make the wrapper call itself.
      auto real = steps[i].action;
      steps[i].action = [&ran, real, i, failing, label = steps[i].label]() -> QCoro::Task<> {
        ran.push_back(label);
        if (i == failing) throw std::runtime_error("disk on fire");
        auto t = real();
        co_await t;
      };
    }
    // The capture exists before the run, so every step's message lands in it.
    LogCapture capture;
    runTask(LocalDataCleaner::clearAllLocalData(std::move(steps)));
    EXPECT_EQ(ran, labels) << labels[failing];
    EXPECT_TRUE(capture.contains("Failed to clear " + labels[failing] + ": disk on fire")) << labels[failing];
    EXPECT_EQ(capture.count("✅ Cleared "), labels.size() - 1) << labels[failing];
    EXPECT_TRUE(capture.contains("Local user data cleared"));
  }
}

TEST_F(LocalDataCleanerTest, APendingDataFailureInsideIsReportedAfterTheRestOfItWasCleared) {
  // The recorder uploads cannot be stopped; the pending data is still wiped.
  struct FailingLiveUploads final : LiveRecordingUploads {
    std::vector<std::string> liveSessionIds() const override { return {}; }
    QCoro::Task<> stopLiveUpload(std::string) override { co_return; }
    QCoro::Task<> stopAllLiveUploads() override {
      throw std::runtime_error("recorder stuck");
      co_return;
    }
  } live;
  auto& pending = PendingUploadSessionManager::instance();
  pending.setLiveRecordingUploads(&live);
  // The manager holds a raw pointer to live. restore is declared after live, so it is destroyed
  // first and resets the pointer before live goes away.
  struct Restore {
    ~Restore() { PendingUploadSessionManager::instance().setLiveRecordingUploads(nullptr); }
  } restore;
  env.addSession(sid(1), QDateTime::currentDateTime(), true, 1);
  env.addChunk(sid(1), 1);
  LogCapture capture;
  runTask(LocalDataCleaner::clearAllLocalData());
  // One failure line and no success line for this step, yet audio, metadata and queued chunks are
  // gone and the manager is left uninitialized. The step clears its data even though stopping live
  // uploads throws.
  EXPECT_TRUE(capture.contains("Failed to clear pending upload data: recorder stuck"));
  EXPECT_FALSE(capture.contains("Cleared pending upload data"));
  EXPECT_FALSE(QFileInfo::exists(session_paths::audioRawRoot()));
  EXPECT_TRUE(SessionMetadataStorage::getAllSessions().empty());
  EXPECT_TRUE(UploadQueueStorage::getAllChunks().empty());
  EXPECT_FALSE(pending.isInitialized());
}

class KeptRecordingsTest : public LocalDataCleanerTest {
 protected:
  // The token, refresh token and email are distinctive byte strings, so filesHolding can search
  // the temporary tree for them after a wipe.
  static constexpr const char* kAccess = "access-7f3e91c2d4";
  static constexpr const char* kRefresh = "refresh-52ab90e1c7";
  static constexpr const char* kEmail = "kept.user@example.org";

  void SetUp() override {
    LocalDataCleanerTest::SetUp();
    env.setOnline(true);
    AppToken token;
    token.accessToken = kAccess;
    token.refreshToken = kRefresh;
    token.userId = "user-1";
    runTask(AppModel::saveAppToken(token));
    UserDo user;
    user.email = kEmail;
    user.uid = "user-1";
    runTask(AppModel::saveUser(user));
    // Delivered earlier, still on record; a pending one (END queued); one
    // cut off mid-recording (END never queued).
    auto delivered = std::make_shared<SessionMetadata>(sid(3), "done", QDateTime::currentDateTime(), 1, true, true, 1, 1);
    // sid(3) is the recording delivered earlier. sid(1) has its END queued, and sid(2) was cut off
    // before its END was queued. All three get both per-session keys.
    runTask(SessionMetadataStorage::saveSession(delivered));
    env.addChunk(sid(3), 1);
    env.addSession(sid(1), QDateTime::currentDateTime().addSecs(-60), true, 2, "Weekly sync");
    env.addChunk(sid(1), 1);
    env.addChunk(sid(1), 2);
    env.addSession(sid(2), QDateTime::currentDateTime(), false, 1, "Cut off");
    env.addChunk(sid(2), 1);
    for (int n : {1, 2, 3}) {
      AppModel::store().setString("acked_through_ms_" + sid(n), "500");
      AppModel::store().setString("disclosure.record." + sid(n), R"({"announced":true})");
    }
    runTask(AppModel::saveLastLoginMethod("email"));
  }

  // A kept session keeps its row with END sent but not acknowledged, its queued chunks, its chunk
  // folder and both preference keys.
  void expectKept(const std::string& id) {
    SCOPED_TRACE(id);
    auto stored = SessionMetadataStorage::getSession(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->endEventSent);
    EXPECT_FALSE(stored->endEventAckReceived);
    EXPECT_FALSE(UploadQueueStorage::getChunksForSession(id).empty());
    EXPECT_TRUE(env.hasChunkDir(id));
    EXPECT_TRUE(AppModel::store().getString("acked_through_ms_" + id));
    EXPECT_TRUE(AppModel::store().getString("disclosure.record." + id));
  }
  // A gone session also leaves no file anywhere under the temporary tree that contains its id's
  // bytes.
  void expectGone(const std::string& id) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(SessionMetadataStorage::getSession(id));
    EXPECT_TRUE(UploadQueueStorage::getChunksForSession(id).empty());
    EXPECT_FALSE(env.hasChunkDir(id));
    EXPECT_FALSE(AppModel::store().getString("acked_through_ms_" + id));
    EXPECT_FALSE(AppModel::store().getString("disclosure.record." + id));
    EXPECT_TRUE(filesHolding(env.tmp.path(), QByteArray::fromStdString(id)).isEmpty())
        << filesHolding(env.tmp.path(), QByteArray::fromStdString(id)).join(", ").toStdString();
  }
  void expectNoSecretOnDisk() {
    for (const char* secret : {kAccess, kRefresh, kEmail})
      EXPECT_TRUE(filesHolding(env.tmp.path(), secret).isEmpty())
          << secret << " in " << filesHolding(env.tmp.path(), secret).join(", ").toStdString();
  }
};

TEST_F(KeptRecordingsTest, AnExpiredSessionKeepsEveryUndeliveredRecordingForTheSameUserOnly) {
  // Keep names the owner. Only the undelivered sid(1) and sid(2) survive, and sid(2) now counts as
  // END sent. Tokens and the user record go, while the last login method stays.
  runTask(LocalDataCleaner::clearAllLocalData(LocalDataCleaner::Keep{"user-1"}));

  expectKept(sid(1));
  expectKept(sid(2));  // ended now, so its upload sends END
  expectGone(sid(3));
  EXPECT_FALSE(AppModel::getAppToken());
  EXPECT_FALSE(AppModel::getUser());
  EXPECT_FALSE(AppModel::isLoggedInNotifier().value());
  EXPECT_EQ(AppModel::getLastLoginMethod(), "email");
  auto kept = KeptSessions::read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ownerId, "user-1");
  EXPECT_EQ(kept->sessionIds, (std::vector<std::string>{sid(1), sid(2)}));
  expectNoSecretOnDisk();

  // The same user signs in: nothing is wiped, and the scan lists both as
  // pending cards carrying their titles (sent with END).
  auto& pending = PendingUploadSessionManager::instance();
  // The same uid signing in keeps every kept session and stamps signedInAgainAtMs. Initializing
  // afterwards lists the cards as sid(1), sid(2).
  runTask(pending.prepareForSignIn("user-1"));
  ASSERT_TRUE(KeptSessions::read());
  EXPECT_TRUE(KeptSessions::read()->signedInAgainAtMs);
  expectKept(sid(1));
  expectKept(sid(2));
  runTask(pending.initialize());
  ASSERT_EQ(cardIds(pending), (std::vector<std::string>{sid(1), sid(2)}));
  EXPECT_EQ(pending.pendingSessions()[0]->title, "Weekly sync");
  EXPECT_EQ(pending.pendingSessions()[0]->totalChunks, 2);
  EXPECT_EQ(pending.pendingSessions()[1]->title, "Cut off");
  // Clearing the pending data leaves nothing in the singleton for later tests.
  runTask(pending.clearAllPendingData());
}

TEST_F(KeptRecordingsTest, RecordingsKeptOverALongWeekendAreNotTooOldWhenTheirUserReturns) {
  runTask(LocalDataCleaner::clearAllLocalData(LocalDataCleaner::Keep{"user-1"}));
  // Three days (and an hour) later the user signs in again. A recording that was never
  // kept and is as old still goes by the age limit.
  FakeClock clock(QDateTime::currentMSecsSinceEpoch() + 3 * 86'400'000LL + 3'600'000LL);
  setAppClock(&clock);
  // Resetting the clock on scope exit keeps later tests on real time.
  struct Restore {
    ~Restore() { setAppClock(nullptr); }
  } restore;
  env.addSession(sid(4), QDateTime::currentDateTime(), true, 1, "Never kept");
  env.addChunk(sid(4), 1);

  auto& pending = PendingUploadSessionManager::instance();
  runTask(pending.prepareForSignIn("user-1"));
  runTask(pending.initialize());
  EXPECT_EQ(cardIds(pending), (std::vector<std::string>{sid(1), sid(2)}));
  EXPECT_FALSE(SessionMetadataStorage::getSession(sid(4)));

  // The record follows its sessions out: delivered one by one, it is gone
  // with the last.
  runTask(forgetSession(sid(1)));
  ASSERT_TRUE(KeptSessions::read());
  EXPECT_EQ(KeptSessions::read()->sessionIds, std::vector<std::string>{sid(2)});
  runTask(forgetSession(sid(2)));
  EXPECT_FALSE(KeptSessions::read());
  runTask(pending.clearAllPendingData());
}

TEST_F(KeptRecordingsTest, AnotherAccountSigningInFindsNothingOfTheFormerUsersRecordings) {
  runTask(LocalDataCleaner::clearAllLocalData(LocalDataCleaner::Keep{"user-1"}));
  ASSERT_TRUE(KeptSessions::read());

  // The second pass, with an empty uid, runs after the first has already cleared everything.
  // prepareForSignIn must therefore also handle a missing kept record.
  for (const std::string other : {"user-2", ""}) {
    runTask(PendingUploadSessionManager::instance().prepareForSignIn(other));
    for (int n : {1, 2, 3}) expectGone(sid(n));
    EXPECT_FALSE(KeptSessions::read());
    EXPECT_FALSE(QFileInfo::exists(session_paths::audioRawRoot()));
    EXPECT_TRUE(UploadQueueStorage::getAllChunks().empty());
  }
  expectNoSecretOnDisk();
}

TEST_F(KeptRecordingsTest, AChosenLogoutLeavesNoRecordingNoSecretAndNoTraceInTheStoreLogs) {
  // A 64-byte sample goes into voice_samples. A chosen logout must leave that folder empty,
  // although the folder itself may remain.
  const QString samples = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/voice_samples";
  QDir().mkpath(samples);
  QFile take(samples + "/audio_1700000000000_0123456789abcdef.m4a");
  ASSERT_TRUE(take.open(QIODevice::WriteOnly));
  take.write(QByteArray(64, 'v'));
  take.close();

  runTask(LocalDataCleaner::clearAllLocalData());

  for (int n : {1, 2, 3}) expectGone(sid(n));
  EXPECT_FALSE(KeptSessions::read());
  EXPECT_TRUE(QDir(samples).isEmpty());
  expectNoSecretOnDisk();
  // A non-empty -wal file can still hold page contents from deleted rows. It must be absent or
  // zero bytes for both boxes.
  for (const QString& box : {QStringLiteral("session_metadata"), QStringLiteral("upload_queue")}) {
    const QFileInfo wal(BoxStore::home() + "/" + BoxStore::boxFileName(box.toStdString()) + "-wal");
    EXPECT_TRUE(!wal.exists() || wal.size() == 0) << box.toStdString() << " " << wal.size();
  }
}

}  // namespace
}  // namespace norvo
