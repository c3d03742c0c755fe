// Recording state and disclosure values, their stores, the acked-through
// store and the chunk-file functions.

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTimeZone>

#include "core/recording/acked_through_store.h"
#include "core/recording/audio_file_controller.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "core/recording/disclosure/disclosure_settings_cubit.h"
#include "core/recording/recording_state.h"
#include "streaming_test_support.h"
#include "support/logging.h"
#include "toolkit/session_paths.h"

namespace norvo {
namespace {

// Builds the record at 22:30:00.125 UTC converted to local time, so the JSON check below only
// passes if toJson turns it back into UTC whatever the machine's zone; each call gives a new
// record with the same fields.
DisclosureRecord informedRecord() {
  DisclosureRecord r;
  r.method = DisclosureMethod::userConfirmedInformed;
  r.app = "zoom.exe";
  r.apps = {"zoom.exe"};
  r.startedAt = QDateTime(QDate(2024, 3, 5), QTime(22, 30, 0, 125), Qt::UTC).toLocalTime();
  r.consentAnswer = ConsentAnswer::noNeed;
  return r;
}

// The JSON is compared as exact text, so key order, null values and empty arrays all count; a
// renamed or reordered key fails here.
TEST(RecordingValues, DisclosureJsonForms) {
  EXPECT_EQ(DisclosureState::idle().toJson().dump(),
            R"({"phase":"idle","app":null,"apps":[],"weUnmuted":false,"clipEndsAtMs":null,"blockReason":null,"interrupted":false})");

  DisclosureState blocked = DisclosureState::idle();
  blocked.phase = DisclosurePhase::blocked;
  // The field is appId, but it goes out under the key "app", as the expected text shows.
  blocked.appId = "teams.exe";
  blocked.blockReason = DisclosureBlockReason::consentDeclined;
  EXPECT_EQ(blocked.toJson().dump(),
            R"({"phase":"blocked","app":"teams.exe","apps":[],"weUnmuted":false,"clipEndsAtMs":null,"blockReason":"consentDeclined","interrupted":false})");
  // A blocked state is not busy but a preparing one is, so callers that wait for idle can't treat
  // a block as work still in progress.
  EXPECT_FALSE(blocked.isBusy());
  EXPECT_TRUE(DisclosureState::preparing().isBusy());

  // Local start time goes out in UTC; no answer means no key at all.
  DisclosureRecord r = informedRecord();
  // Fields informedRecord never sets still appear with their defaults: autoUnmuted false, restored
  // "notNeeded", clipDurationMs 0 and interrupted false.
  EXPECT_EQ(r.toJson().dump(),
            R"({"method":"userConfirmedInformed","app":"zoom.exe","apps":["zoom.exe"],"startedAt":"2024-03-05T22:30:00.125Z","autoUnmuted":false,"restored":"notNeeded","clipDurationMs":0,"interrupted":false,"consentAnswer":"noNeed"})");
  // With the answer reset, the key is left out entirely rather than written as null.
  r.consentAnswer.reset();
  EXPECT_FALSE(r.toJson().contains("consentAnswer"));

  // Records compare by identity.
  DisclosureState a = DisclosureState::idle(), b = DisclosureState::idle();
  // Two records with equal fields behind separate pointers make the states unequal; only sharing
  // the same pointer (line below) makes them equal, so equality compares the record's identity,
  // not its contents.
  a.record = std::make_shared<DisclosureRecord>(informedRecord());
  b.record = std::make_shared<DisclosureRecord>(informedRecord());
  EXPECT_NE(a, b);
  b.record = a.record;
  EXPECT_EQ(a, b);
}

TEST(RecordingValues, RecordingStateJsonAndEquality) {
  // The nested disclosure object is exactly the idle form checked in DisclosureJsonForms, so a
  // change there must change this text too.
  EXPECT_EQ(RecordingState::initial().toJson().dump(),
            R"({"phase":"idle","startedAtMs":null,"pausedElapsedSeconds":0,"title":null,"sessionId":null,)"
            R"("disclosure":{"phase":"idle","app":null,"apps":[],"weUnmuted":false,"clipEndsAtMs":null,"blockReason":null,"interrupted":false},)"
            R"("uploadedChunks":0,"totalChunks":0})");

  const RecordingState recording(DisclosureState::idle(), RecordingPhase::recording, 1'700'000'000'000, 12, "Weekly",
                                 "65f0c0ffee0000000000abcd", 3, 7);
  DisclosureState done = DisclosureState::idle();
  done.phase = DisclosurePhase::done;

  // Each case differs from `recording` in one field only, so a field that equality ignores shows
  // up as a wrong result here.
  struct Case {
    const char* what;
    RecordingState other;
    bool equal;
  } cases[] = {
      {"same fields", RecordingState(DisclosureState::idle(), RecordingPhase::recording, 1'700'000'000'000, 12,
                                     "Weekly", "65f0c0ffee0000000000abcd", 3, 7),
       true},
      {"disclosure only", RecordingState(done, RecordingPhase::recording, 1'700'000'000'000, 12, "Weekly",
                                         "65f0c0ffee0000000000abcd", 3, 7),
       false},
      {"start time only", RecordingState(DisclosureState::idle(), RecordingPhase::recording, 1'700'000'000'001, 12,
                                         "Weekly", "65f0c0ffee0000000000abcd", 3, 7),
       false},
      {"null vs set title", RecordingState(DisclosureState::idle(), RecordingPhase::recording, 1'700'000'000'000, 12,
                                           std::nullopt, "65f0c0ffee0000000000abcd", 3, 7),
       false},
      {"chunk counts", recording.copyWith(4, 7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recording == c.other, c.equal) << c.what;
    if (c.equal) {
      // Hashes are compared only for equal pairs, since unequal states may share a hash.
      EXPECT_EQ(recording.hashCode(), c.other.hashCode()) << c.what;
    }
  }

  const RecordingState uploading(DisclosureState::idle(), RecordingPhase::uploading, std::nullopt, 40, "T",
                                 "65f0c0ffee0000000000abcd", 1, 9);
  // copyWith(5, 9) takes the uploaded count from 1 to 5 and must carry the null start time, title
  // and session id over unchanged.
  const RecordingState copy = uploading.copyWith(5, 9);
  EXPECT_EQ(copy.startedAtMs(), std::nullopt);
  EXPECT_EQ(copy.title(), "T");
  EXPECT_EQ(copy.sessionId(), "65f0c0ffee0000000000abcd");
  EXPECT_EQ(copy.uploadedChunks(), 5);
  // The enum's text form carries the type name as a prefix, e.g. "RecordingPhase.paused".
  EXPECT_EQ(toString(RecordingPhase::paused), "RecordingPhase.paused");
}

TEST(RecordingValues, DisclosureStoresOnRealPreferenceFile) {
  // TempPrefs gives the stores a real preference file for this scope; a record is absent before
  // save and again after remove.
  test::TempPrefs prefs;
  const std::string sid = "65f0c0ffee0000000000abcd";
  EXPECT_EQ(test::run(DisclosureRecordStore::read(sid)), std::nullopt);
  test::run(DisclosureRecordStore::save(sid, informedRecord()));
  auto stored = test::run(DisclosureRecordStore::read(sid));
  ASSERT_TRUE(stored);
  // What is stored equals the record's toJson, not a record, so the read result is compared with
  // JSON.
  EXPECT_EQ(*stored, informedRecord().toJson());
  test::run(DisclosureRecordStore::remove(sid));
  EXPECT_EQ(test::run(DisclosureRecordStore::read(sid)), std::nullopt);

  // A stored value that parses as JSON but is an array, not an object, makes read throw
  // runtime_error rather than return nothing.
  prefs.prefs->setString(DisclosureRecordStore::keyFor(sid), "[1,2]");
  EXPECT_THROW(test::run(DisclosureRecordStore::read(sid)), std::runtime_error);

  // Absent setting means on; a stored off survives a new holder; reset is memory only.
  std::vector<bool> seen;
  // The listener sees each change: true on load (no stored setting means on), false after
  // setEnabled(false), true after setEnabled(true), false after reset; a second cubit loading the
  // stored false proves the setting outlived the first holder.
  DisclosureSettingsCubit cubit;
  cubit.listen([&](bool v) { seen.push_back(v); });
  test::run(cubit.load());
  EXPECT_EQ(cubit.toJson().dump(), R"({"recordingDisclosure":true})");
  test::run(cubit.setEnabled(false));
  DisclosureSettingsCubit later;
  test::run(later.load());
  EXPECT_FALSE(later.state());
  test::run(cubit.setEnabled(true));
  cubit.reset();
  EXPECT_FALSE(cubit.state());
  // reset only changes the cubit's state: the preference still holds true from the last
  // setEnabled.
  EXPECT_EQ(prefs.prefs->getBool(DisclosureSettingsCubit::kEnabledKey), true);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

// Each accessor throws, so any call through these preferences fails; used to check that callers
// keep such failures from escaping.
class ThrowingPrefs : public RecordingPrefs {
 public:
  std::optional<int64_t> getInt(const std::string&) override { throw std::runtime_error("disk gone"); }
  void setInt(const std::string&, int64_t) override { throw std::runtime_error("disk gone"); }
  std::optional<std::string> getString(const std::string&) override { throw std::runtime_error("disk gone"); }
  void setString(const std::string&, const std::string&) override { throw std::runtime_error("disk gone"); }
  std::optional<bool> getBool(const std::string&) override { throw std::runtime_error("disk gone"); }
  void setBool(const std::string&, bool) override { throw std::runtime_error("disk gone"); }
  std::optional<std::vector<std::string>> getStringList(const std::string&) override {
    throw std::runtime_error("disk gone");
  }
  void setStringList(const std::string&, const std::vector<std::string>&) override {
    throw std::runtime_error("disk gone");
  }
  void remove(const std::string&) override { throw std::runtime_error("disk gone"); }
};

TEST(RecordingValues, AckedThroughStoreKeepsFailuresToItself) {
  // The store is a single shared instance; a session with nothing stored reads as 0, a set value
  // lands under "acked_through_ms_" plus the session id, and clear brings the read back to 0.
  const auto& store = AckedThroughStore::instance();
  const std::string sid = "65f0c0ffee0000000000abcd";
  {
    test::TempPrefs prefs;
    EXPECT_EQ(test::run(store.get(sid)), 0);
    test::run(store.set(sid, 1'700'000'000'123));
    EXPECT_EQ(prefs.prefs->getInt("acked_through_ms_" + sid), 1'700'000'000'123);
    EXPECT_EQ(test::run(store.get(sid)), 1'700'000'000'123);
    test::run(store.clear(sid));
    EXPECT_EQ(test::run(store.get(sid)), 0);
  }
  // With failing preferences, get still returns 0 and set and clear return normally; each failure
  // is only logged as "[AckedThroughStore] <op> failed for <id>: <message>".
  setRecordingPrefs(std::make_shared<ThrowingPrefs>());
  LogCapture log;
  EXPECT_EQ(test::run(store.get(sid)), 0);
  test::run(store.set(sid, 5));
  test::run(store.clear(sid));
  setRecordingPrefs(nullptr);
  EXPECT_TRUE(log.contains("[AckedThroughStore] get failed for " + sid + ": disk gone"));
  EXPECT_TRUE(log.contains("[AckedThroughStore] set failed for " + sid + ": disk gone"));
  EXPECT_TRUE(log.contains("[AckedThroughStore] clear failed for " + sid + ": disk gone"));
}

class ChunkFiles : public ::testing::Test {
 protected:
  // Points the documents folder at a temporary directory so every chunk folder lands under its
  // audio_raw; TearDown clears the override so later tests use the normal folder.
  void SetUp() override { session_paths::setDocumentsDirOverride(docs.path()); }
  void TearDown() override { session_paths::setDocumentsDirOverride({}); }
  QString root() const { return docs.path() + "/audio_raw"; }
  void touch(const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("pcm");
  }
  QTemporaryDir docs;
  const std::string sid = "65f0c0ffee0000000000abcd";
};

using Outcome = audio_file_controller::SessionFolderRemoval::Outcome;

TEST_F(ChunkFiles, SessionFolderDeleteIsRecursiveButNeverLeavesItsOwnFolder) {
  // A session's chunk folder is audio_raw/<session id>, and getLocalPath creates it, so the files
  // below can be written straight into it.
  const QString dir = test::run(audio_file_controller::getLocalPath(sid));
  EXPECT_EQ(dir, root() + "/" + QString::fromStdString(sid));
  touch(dir + "/" + QString::fromStdString(sid) + "_1700000000000.raw");
  QDir().mkpath(dir + "/nested");
  touch(dir + "/nested/deep.raw");
  const QString other = test::run(audio_file_controller::getLocalPath("0123456789abcdef01234567"));
  touch(other + "/keep.raw");

  // Ids that would name audio_raw itself or leave it are refused.
  LogCapture log;
  // Empty, dot-dot, path-like and upper-case forms of an id are each refused before any file is
  // touched, one log line per refusal (four in all), and the other session's file survives.
  for (const char* bad : {"", "..", "../x", "65F0C0FFEE0000000000ABCD"})
    EXPECT_EQ(audio_file_controller::deleteSessionFolder(bad).outcome, Outcome::refused) << bad;
  EXPECT_EQ(log.count("Refusing to delete the chunk folder of a malformed session id"), 4u);
  EXPECT_TRUE(QFile::exists(other + "/keep.raw"));

  // The chunk files go; what the recorder never writes (a sub-folder) stays,
  // and the folder with it. Other sessions stay.
  EXPECT_EQ(audio_file_controller::deleteSessionFolder(sid).outcome, Outcome::kept);
  // The outcome is kept: the chunk file is deleted but the nested folder, which the recorder never
  // writes, stays and holds the session folder with it.
  EXPECT_FALSE(QFile::exists(dir + "/" + QString::fromStdString(sid) + "_1700000000000.raw"));
  EXPECT_TRUE(QFile::exists(dir + "/nested/deep.raw"));
  EXPECT_TRUE(QFile::exists(other + "/keep.raw"));
  ASSERT_TRUE(QDir(dir + "/nested").removeRecursively());
  // With the nested folder gone the session folder itself is removed; a second call then finds
  // nothing and reports absent.
  EXPECT_EQ(audio_file_controller::deleteSessionFolder(sid).outcome, Outcome::deleted);
  EXPECT_FALSE(QDir(dir).exists());
  EXPECT_EQ(audio_file_controller::deleteSessionFolder(sid).outcome, Outcome::absent) << "nothing left to delete";

  // A session folder that is a link is refused, and what it points to stays;
  // a link inside a real folder is neither followed nor removed, and keeps
  // the folder.
  QTemporaryDir outside;
  touch(outside.path() + "/precious.raw");
  // The session folder is replaced by a link to a folder outside audio_raw; deletion is refused
  // and the link is left in place.
  ASSERT_TRUE(QFile::link(outside.path(), dir));
  EXPECT_EQ(audio_file_controller::deleteSessionFolder(sid).outcome, Outcome::refused);
  EXPECT_TRUE(QFileInfo(dir).isSymLink());
  // A link inside a real session folder is neither followed nor removed, so that folder is kept
  // and the linked file survives.
  ASSERT_TRUE(QFile::link(outside.path(), other + "/inner"));
  EXPECT_EQ(audio_file_controller::deleteSessionFolder("0123456789abcdef01234567").outcome, Outcome::kept);
  EXPECT_TRUE(QFile::exists(outside.path() + "/precious.raw"));
}

TEST_F(ChunkFiles, ChunkFileDelete) {
  const std::string chunk = sid + "_1700000000000";
  const QString dir = test::run(audio_file_controller::getLocalPath(sid));
  touch(dir + "/" + QString::fromStdString(chunk) + ".raw");
  // Deletes <session folder>/<chunk id>.raw only.
  test::run(audio_file_controller::deleteChunkRawFile(sid, chunk));
  EXPECT_FALSE(QFile::exists(dir + "/" + QString::fromStdString(chunk) + ".raw"));

  // A folder already removed comes back empty; nothing is deleted.
  QDir(dir).removeRecursively();
  LogCapture log;
  // With the session folder gone, the call neither throws nor deletes anything: the folder comes
  // back empty and a "File not found" line names the chunk file.
  test::run(audio_file_controller::deleteChunkRawFile(sid, chunk));
  EXPECT_TRUE(QDir(dir).exists());
  EXPECT_TRUE(log.contains("File not found: " + chunk + ".raw"));

  // A chunk of another session, or a path-like id, never becomes a path.
  EXPECT_THROW(test::run(audio_file_controller::deleteChunkRawFile(sid, "0123456789abcdef01234567_1")),
               std::invalid_argument);
  // The chunk id must start with the given session's id and be no path; a chunk of another
  // session, a path-like id or a missing session id each throw invalid_argument before any path is
  // built.
  EXPECT_THROW(test::run(audio_file_controller::deleteChunkRawFile(sid, "../../etc/passwd")),
               std::invalid_argument);
  EXPECT_THROW(test::run(audio_file_controller::deleteChunkRawFile(std::nullopt, chunk)), std::invalid_argument);
}

}  // namespace
}  // namespace norvo
