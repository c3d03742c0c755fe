// Pending uploads over real box stores and chunk folders in a temp folder:
// the scan with its age, emptiness and orphan rules, sequential upload with
// failure and two-signal completion, the wait for the internet, and cancel.

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "common/counted_lines.h"
#include "core/app_model.h"
#include "core/recording/acked_through_store.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "core/recording/recording_time.h"
#include "core/recording/session_folder_owner.h"
#include "data/services/chunk_upload_manager.h"
#include "data/services/pending_upload_session_manager.h"
#include "session_test_support.h"
#include "support/clock.h"
#include "support/logging.h"

namespace norvo {
namespace {

using namespace session_test;
using testing::joined;
using testing::said;

constexpr int64_t kHourMs = 3'600'000;

class PendingUploadTest : public ::testing::Test {
 protected:
  // A chunk file of `bytes` bytes (sparse) without a record.
  void writeChunkFile(const std::string& id, int64_t stamp, qint64 bytes) {
    const QString path = *session_paths::chunkFilePath(id, id + "_" + std::to_string(stamp));
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(bytes));
  }
  QDateTime hoursAgo(int64_t h) { return QDateTime::fromMSecsSinceEpoch(appClock().nowMs() - h * kHourMs); }
  std::unique_ptr<PendingUploadSessionManager> newManager() {
    return std::make_unique<PendingUploadSessionManager>(scriptedFactory(log));
  }
  SessionEnvironment env;
  std::shared_ptr<ScriptedPipeline::Log> log = std::make_shared<ScriptedPipeline::Log>();
};

TEST_F(PendingUploadTest, ScanKeepsRemovesAndMigratesSessions) {
  FakeClock clock{kLaterNowMs};
  setAppClock(&clock);
  struct Restore {
    ~Restore() { setAppClock(nullptr); }
  } restore;
  const auto fresh = sid(1), expired = sid(2), migrated = sid(3), empty = sid(4), recording = sid(5),
             orphan = sid(6), older = sid(7);
  env.addSession(fresh, hoursAgo(71), true, 2);
  env.addChunk(fresh, 1);
  env.addSession(expired, hoursAgo(72), true, 2);
  env.addChunk(expired, 1);
  env.addSession(migrated, hoursAgo(5), true, 0);
  for (int i = 0; i < 5; ++i) env.addChunk(migrated, 10 + i);
  env.addSession(empty, hoursAgo(5), true, 0);
  env.makeChunkDir(empty);
  env.addSession(recording, hoursAgo(1), false, 3);  // END not sent: being recorded
  env.makeChunkDir(recording);
  env.makeChunkDir(orphan);
  env.addSession(older, hoursAgo(30), true, 1);
  env.addChunk(older, 1);
  // A link in the audio folder pointing at the user's files must not be followed.
  QDir().mkpath(env.tmp.filePath("precious"));
  QFile keep(env.tmp.filePath("precious/keep.txt"));
  ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
  keep.close();
  ASSERT_TRUE(QFile::link(env.tmp.filePath("precious"), session_paths::audioRawRoot() + "/" + QString::fromStdString(sid(8))));

  auto m = newManager();
  runTask(m->initialize());

  EXPECT_TRUE(m->isInitialized());
  EXPECT_EQ(cardIds(*m), (std::vector<std::string>{fresh, older, migrated}));  // 71 h kept, oldest first
  EXPECT_EQ(m->pendingSessions()[2]->totalChunks, 5);
  EXPECT_EQ(SessionMetadataStorage::getSession(migrated)->chunksStoredCount, 5);
  for (const auto& card : m->pendingSessions()) EXPECT_EQ(card->status, "queued");

  EXPECT_FALSE(SessionMetadataStorage::getSession(expired));  // 72 h removed with everything
  EXPECT_TRUE(UploadQueueStorage::getChunksForSession(expired).empty());
  EXPECT_FALSE(env.hasChunkDir(expired));
  EXPECT_FALSE(SessionMetadataStorage::getSession(empty));
  EXPECT_FALSE(env.hasChunkDir(empty));
  EXPECT_TRUE(env.hasChunkDir(recording));  // a stored session keeps its folder
  EXPECT_FALSE(env.hasChunkDir(orphan));
  EXPECT_TRUE(QFile::exists(env.tmp.filePath("precious/keep.txt")));

  // A second scan does nothing.
  LogCapture capture;
  runTask(m->initialize());
  EXPECT_TRUE(capture.contains("PendingUploadSessionManager already initialized - skipping"));
}

TEST_F(PendingUploadTest, AnOrphanFolderThatHoldsAudioIsTakenUpAsAPendingUploadNotSwept) {
  // Chunk files without a session record: the audio is the user's only copy.
  const auto lost = sid(1), empty = sid(2);
  env.signIn("user-a");
  ASSERT_TRUE(session_folder_owner::prepareSessionFolder(lost, 1));
  const int64_t first = appClock().nowMs() - 5000;
  for (int i = 0; i < 3; ++i) {
    const std::string chunkId = lost + "_" + std::to_string(first + 500 * i);
    const QString path = *session_paths::chunkFilePath(lost, chunkId);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(24000, 'x'));
  }
  // Neither a foreign file nor a link in it counts as its audio.
  QFile foreign(env.chunkDir(lost) + "/notes.txt");
  ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
  foreign.close();
  ASSERT_TRUE(QFile::link(env.chunkDir(lost) + "/notes.txt",
                          env.chunkDir(lost) + "/" + QString::fromStdString(lost) + "_1.raw"));
  env.makeChunkDir(empty);

  auto m = newManager();
  runTask(m->initialize());

  EXPECT_EQ(cardIds(*m), (std::vector<std::string>{lost}));
  EXPECT_EQ(m->pendingSessions()[0]->totalChunks, 3);
  const auto record = SessionMetadataStorage::getSession(lost);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->endEventSent) << "its END is due";
  EXPECT_EQ(record->chunksStoredCount, 3);
  EXPECT_EQ(record->createdAt.toMSecsSinceEpoch(), first);
  EXPECT_EQ(UploadQueueStorage::getChunksForSession(lost).size(), 3u);
  EXPECT_TRUE(env.hasChunkDir(lost));
  EXPECT_FALSE(env.hasChunkDir(empty)) << "an empty folder is still swept";
}

// An account signed in with neither a uid nor an e-mail marks its folders as
// its own like any other: its lost record's audio is taken up under it, and
// under no account signed in after it, even one that names no id either.
TEST_F(PendingUploadTest, AFolderOfAnAccountSignedInWithoutAnyIdIsTakenUpOnlyUnderIt) {
  auto signInWithoutId = [](const char* token) {
    UserDo user;
    AppModel::beginSession(user);
    AppToken t;
    t.accessToken = token;
    runTask(AppModel::saveAppToken(t));
    runTask(AppModel::saveUser(user));
  };
  auto orphanAudioOf = [&](const std::string& id) {
    ASSERT_TRUE(session_folder_owner::prepareSessionFolder(id, 1));
    const int64_t first = appClock().nowMs() - 5000;
    for (int i = 0; i < 2; ++i) {
      QFile f(*session_paths::chunkFilePath(id, id + "_" + std::to_string(first + 500 * i)));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(24000, 'x'));
    }
  };
  signInWithoutId("first");
  orphanAudioOf(sid(1));
  {
    auto m = newManager();
    runTask(m->initialize());
    EXPECT_EQ(cardIds(*m), std::vector<std::string>{sid(1)}) << "its own folder was not taken up";
  }
  runTask(SessionMetadataStorage::removeSession(sid(1)));
  runTask(UploadQueueStorage::removeChunksForSession(sid(1)));

  for (const bool nextNamed : {false, true}) {
    SCOPED_TRACE(nextNamed ? "next account named" : "next account without any id");
    if (nextNamed)
      env.signIn("user-b");
    else
      signInWithoutId("next");
    auto m = newManager();
    runTask(m->initialize());
    EXPECT_TRUE(cardIds(*m).empty()) << "the first account's audio was taken up under the next";
    EXPECT_TRUE(env.hasChunkDir(sid(1))) << "left for the next wipe";
  }
}

// Session folders without a record, as a failed wipe, a lost record or an
// earlier version leaves them: which become pending uploads of the signed-in
// account, with which chunks, and which folders stay for the next wipe.
TEST_F(PendingUploadTest, OrphanAudioIsTakenUpOnlyUnderTheAccountThatRecordedIt) {
  env.signIn("user-a");
  const int64_t now = appClock().nowMs();
  const int64_t t0 = now - 60'000;
  auto chunks = [&](const std::string& id, int n, qint64 bytes) {
    for (int i = 0; i < n; ++i) writeChunkFile(id, t0 + 500 * i, bytes);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> plant;
    int64_t takenChunks;  // 0: not taken up
    bool folderStays;
    int64_t channels = 1;
  };
  const std::vector<Case> cases = {
      {"marked for the signed-in account",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 1);
         chunks(id, 3, 24000);
       },
       3, true},
      {"marked for another account",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-b", 1);
         chunks(id, 3, 24000);
       },
       0, true},
      {"without a mark (an earlier version)", [&](const std::string& id) { chunks(id, 3, 24000); }, 0, true},
      {"a mark that is a link to one of the signed-in account",
       [&](const std::string& id) {
         chunks(id, 3, 24000);
         ASSERT_TRUE(QFile::link(env.chunkDir(sid(1)) + "/.owner", env.chunkDir(id) + "/.owner"));
       },
       0, true},
      {"one a wipe could not empty (deleted now that it can be)",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 1);
         chunks(id, 3, 24000);
         session_folder_owner::setUndeletedFolders({id});
       },
       0, false},
      {"a 4 GiB file beside two chunks",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 1);
         chunks(id, 2, 24000);
         writeChunkFile(id, t0 + 5000, qint64(4) << 30);
       },
       2, true},
      {"a mono session's chunk of stereo size, and an odd size",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 1);
         chunks(id, 1, 24000);
         writeChunkFile(id, t0 + 1000, 48000);
         writeChunkFile(id, t0 + 2000, 4801);
       },
       1, true},
      {"a stereo session's full chunks",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 2);
         chunks(id, 2, 48000);
         writeChunkFile(id, t0 + 5000, 48004);
       },
       2, true, 2},
      {"a stray file stamped as early as the client existed beside today's chunks",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 1);
         chunks(id, 2, 24000);
         writeChunkFile(id, recording_time::kFirstBuildMs, 24000);
       },
       3, true},
      // Stamps that are no time the recorder could have written: not its
      // chunks, and none of them dates the recording.
      {"a file stamped in 1970 beside today's chunks",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 1);
         chunks(id, 2, 24000);
         writeChunkFile(id, 1000, 24000);
       },
       2, true},
      {"a file stamped ten years ahead beside today's chunks",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 1);
         chunks(id, 2, 24000);
         writeChunkFile(id, now + 10 * 365 * 24 * kHourMs, 24000);
       },
       2, true},
      {"files stamped 999999999999999999 and past 64 bits beside today's chunks",
       [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 1);
         chunks(id, 2, 24000);
         writeChunkFile(id, 999999999999999999, 24000);
         const QString path = env.chunkDir(id) + "/" + QString::fromStdString(id) + "_9999999999999999999.raw";
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(QByteArray(24000, 'x'));
       },
       2, true},
      // Audio all the same (a clock set wrong while it was recorded): not
      // uploaded, but not swept either; the next wipe takes it.
      {"only files stamped ten years ahead", [&](const std::string& id) {
         session_folder_owner::writeMark(id, "uid:user-a", 1);
         for (int i = 0; i < 2; ++i) writeChunkFile(id, now + 10 * 365 * 24 * kHourMs + 500 * i, 24000);
       },
       0, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    cases[i].plant(sid(int(i) + 1));
  }

  auto m = newManager();
  LogCapture capture;
  runTask(m->initialize());
  ASSERT_TRUE(m->isInitialized());

  std::set<std::string> cards;
  for (const auto& id : cardIds(*m)) cards.insert(id);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = sid(int(i) + 1);
    const auto record = SessionMetadataStorage::getSession(id);
    EXPECT_EQ(cards.count(id), c.takenChunks > 0 ? 1u : 0u);
    EXPECT_EQ(record != nullptr, c.takenChunks > 0);
    EXPECT_EQ(int64_t(UploadQueueStorage::getChunksForSession(id).size()), c.takenChunks);
    EXPECT_EQ(env.hasChunkDir(id), c.folderStays);
    if (!record) continue;
    EXPECT_EQ(record->chunksStoredCount, c.takenChunks);
    EXPECT_EQ(record->channels, c.channels);
    for (const auto& chunk : UploadQueueStorage::getChunksForSession(id))
      EXPECT_LE(chunk->sizeBytes, 24000 * c.channels) << chunk->chunkId;
    // Dated by its newest chunk: a stray stamp does not expire it, nor
    // date it ahead, out of the age limit's reach.
    ASSERT_TRUE(record->createdAt.isValid());
    EXPECT_GT(record->createdAt.toMSecsSinceEpoch(), t0 - 60'000);
    EXPECT_LE(record->createdAt.toMSecsSinceEpoch(), now);
  }
  // Said once, then counted, however many there are.
  EXPECT_EQ(said(capture.lines(), "stamp is not a plausible time").occurrences, 6) << joined(capture.lines());
  EXPECT_LE(said(capture.lines(), "stamp is not a plausible time").lines, 2u);
  EXPECT_TRUE(capture.contains("Not taking up session folder " + sid(2) + ": it was recorded under another account"));
  EXPECT_TRUE(capture.contains("Not taking up session folder " + sid(5) + ": it was to be deleted and could not be emptied"));
  EXPECT_TRUE(session_folder_owner::undeletedFolders().empty()) << "a deleted folder is no longer remembered";
  EXPECT_TRUE(QFileInfo::exists(env.chunkDir(sid(6)) + "/" + QString::fromStdString(sid(6)) + "_" +
                                QString::number(t0 + 5000) + ".raw"))
      << "what is not a chunk is left as it was";

  // What the upload sends: the taken-up sessions only, one at a time.
  runTask(m->startSequentialUpload());
  ASSERT_EQ(log->started.size(), 1u);
  EXPECT_TRUE(cards.count(log->started[0]));

  // Another account signed in later takes up its own folder only.
  env.signIn("user-b");
  for (const auto& id : cards) {
    // Their records lost again, their folders still there.
    runTask(SessionMetadataStorage::removeSession(id));
    runTask(UploadQueueStorage::removeChunksForSession(id));
  }
  auto other = newManager();
  runTask(other->initialize());
  EXPECT_EQ(cardIds(*other), std::vector<std::string>{sid(2)});
  for (const auto& id : cards) EXPECT_TRUE(env.hasChunkDir(id)) << "left for the next wipe";
}

// A clock that lost its setting stamps what it writes 2000-01-01 (or any
// time before this client existed). Such stamps neither make audio a chunk
// to take up nor date a recording out of the age limit: the audio stays on
// disk for the logout's wipe, and a stored session so dated is uploaded.
// From the first millisecond the client existed on, a stamp is a time.
TEST_F(PendingUploadTest, StampsFromBeforeTheClientExistedNeitherTakeUpNorExpireAudio) {
  FakeClock clock{kLaterNowMs};  // 30 days after the first build
  setAppClock(&clock);
  struct Restore {
    ~Restore() { setAppClock(nullptr); }
  } restore;
  env.signIn("user-a");
  constexpr int64_t kClockFallback = 946'684'800'000;  // 2000-01-01T00:00:00Z
  const int64_t existed = recording_time::kFirstBuildMs;
  enum Outcome { keptForTheWipe, uploaded, expired };
  struct Case {
    const char* what;
    bool stored;  // a session record with its chunk row, or a folder without either
    int64_t stamp;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"a folder stamped 2000-01-01T00:00:00Z", false, kClockFallback, keptForTheWipe},
      {"a folder stamped 1 ms before the client existed", false, existed - 1, keptForTheWipe},
      {"a folder stamped as the client came to exist, 30 days ago", false, existed, expired},
      {"a folder stamped an hour ago", false, kLaterNowMs - kHourMs, uploaded},
      {"a session started 2000-01-01T00:00:00Z", true, kClockFallback, uploaded},
      {"a session started 1 ms before the client existed", true, existed - 1, uploaded},
      {"a session started as the client came to exist, 30 days ago", true, existed, expired},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = sid(int(i) + 1);
    if (cases[i].stored) {
      env.addSession(id, QDateTime::fromMSecsSinceEpoch(cases[i].stamp), true, 1);
      env.addChunk(id, cases[i].stamp);
    } else {
      ASSERT_TRUE(session_folder_owner::prepareSessionFolder(id, 1));
      writeChunkFile(id, cases[i].stamp, 24000);
    }
  }

  auto m = newManager();
  LogCapture capture;
  runTask(m->initialize());
  ASSERT_TRUE(m->isInitialized());

  std::vector<std::string> kept;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = sid(int(i) + 1);
    const QString file = *session_paths::chunkFilePath(id, id + "_" + std::to_string(c.stamp));
    const auto ids = cardIds(*m);
    const bool carded = std::find(ids.begin(), ids.end(), id) != ids.end();
    const bool saidExpired = capture.contains("Session " + id + " is older than 2 days (30 days) - removing");
    switch (c.outcome) {
      case keptForTheWipe:
        EXPECT_FALSE(carded);
        EXPECT_FALSE(SessionMetadataStorage::getSession(id)) << "taken up";
        EXPECT_TRUE(QFileInfo::exists(file));
        EXPECT_TRUE(capture.contains("Leaving session folder " + id +
                                     " to the next wipe: its chunk files carry no plausible time"));
        kept.push_back(id);
        break;
      case uploaded:
        EXPECT_TRUE(carded);
        EXPECT_FALSE(saidExpired);
        EXPECT_TRUE(QFileInfo::exists(file));
        if (c.stored && c.stamp < existed) {
          EXPECT_TRUE(capture.contains("Session " + id + " has no plausible start time - uploaded, not expired"));
        }
        break;
      case expired:
        EXPECT_FALSE(carded);
        EXPECT_TRUE(saidExpired) << joined(capture.lines());
        EXPECT_FALSE(SessionMetadataStorage::getSession(id));
        EXPECT_FALSE(env.hasChunkDir(id));
        break;
    }
  }

  // The logout's wipe takes what was kept for it.
  ASSERT_EQ(kept.size(), 2u);
  runTask(m->clearAllPendingData());
  for (const auto& id : kept) EXPECT_FALSE(env.hasChunkDir(id)) << id;
}

// Whose folder a scan takes up once its record is lost: the account its
// mark names, by the identity the account scope gives it (uid, else e-mail,
// else the made-up id of a sign-in that named neither), each kind apart.
// Marks of the earlier form (a digest of the bare uid, or of
// "session:<made-up id>") keep meaning exactly that.
TEST_F(PendingUploadTest, AFolderIsTakenUpOnlyByTheAccountItsMarkNames) {
  struct Account {
    std::optional<std::string> uid, email, tokenUserId;
  };
  auto signInAs = [](const Account& a) {
    UserDo user;
    user.uid = a.uid;
    user.email = a.email;
    AppModel::beginSession(user);
    AppToken token;
    token.accessToken = "token";
    token.userId = a.tokenUserId;
    runTask(AppModel::saveAppToken(token));
    runTask(AppModel::saveUser(user));
  };
  // A mark as the earlier version stored it, byte for byte.
  auto earlierMark = [&](const std::string& id, const std::string& bareId) {
    const QByteArray digest =
        QCryptographicHash::hash("norvo session folder owner\n" + QByteArray::fromStdString(bareId),
                                 QCryptographicHash::Sha256)
            .toHex();
    QDir().mkpath(env.chunkDir(id));
    QFile f(env.chunkDir(id) + "/.owner");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"account\":\"" + digest + "\",\"channels\":1}\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  };
  const int64_t now = appClock().nowMs();
  auto audio = [&](const std::string& id) {
    for (int i = 0; i < 2; ++i) writeChunkFile(id, now - 5000 + 500 * i, 24000);
  };
  const Account mail{std::nullopt, "dev@norvo.local", std::nullopt};
  std::string madeUp;  // the made-up id of the last sign-in that named no id
  auto recordAsMail = [&](const std::string& id) {
    signInAs(mail);
    ASSERT_TRUE(session_folder_owner::prepareSessionFolder(id, 1));
    audio(id);
  };
  auto recordWithoutId = [&](const std::string& id) {
    signInAs({});
    madeUp = *AppModel::getSessionAccountId();
    ASSERT_TRUE(session_folder_owner::prepareSessionFolder(id, 1));
    audio(id);
  };
  auto earlierMadeUpMark = [&](const std::string& id) {
    signInAs({});
    madeUp = *AppModel::getSessionAccountId();
    earlierMark(id, "session:" + madeUp);
    audio(id);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> record;
    std::function<void()> scanAs;
    bool takenUp;
  };
  const std::vector<Case> cases = {
      {"e-mail only, read by the same e-mail signed in again", recordAsMail, [&] { signInAs(mail); }, true},
      {"e-mail only, read by another e-mail", recordAsMail,
       [&] { signInAs({std::nullopt, "other@norvo.local", std::nullopt}); }, false},
      {"e-mail only, read by a uid spelled as that e-mail", recordAsMail,
       [&] { signInAs({"dev@norvo.local", std::nullopt, "dev@norvo.local"}); }, false},
      {"e-mail only, read by a uid spelled as its kinded identity", recordAsMail,
       [&] { signInAs({"email:dev@norvo.local", std::nullopt, std::nullopt}); }, false},
      {"e-mail only, read by an account without any id", recordAsMail, [&] { signInAs({}); }, false},
      {"without any id, read by itself", recordWithoutId, [] {}, true},
      {"without any id, read by a uid spelled as its made-up id", recordWithoutId,
       [&] { signInAs({"session:" + madeUp, std::nullopt, "session:" + madeUp}); }, false},
      {"earlier form of a uid, read by that uid",
       [&](const std::string& id) {
         earlierMark(id, "user-a");
         audio(id);
       },
       [&] { signInAs({"user-a", "a@norvo.local", "user-a"}); }, true},
      {"earlier form of a uid, read by another uid",
       [&](const std::string& id) {
         earlierMark(id, "user-a");
         audio(id);
       },
       [&] { signInAs({"user-b", std::nullopt, "user-b"}); }, false},
      {"earlier form of a token's user id, read by the e-mail account it signed in",
       [&](const std::string& id) {
         earlierMark(id, "user-t");
         audio(id);
       },
       [&] { signInAs({std::nullopt, "t@norvo.local", "user-t"}); }, true},
      {"earlier form of a made-up id, read by its account", earlierMadeUpMark, [] {}, true},
      {"earlier form of a made-up id, read by a uid spelled as it", earlierMadeUpMark,
       [&] { signInAs({"session:" + madeUp, std::nullopt, "session:" + madeUp}); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = sid(++n);
    c.record(id);
    QFile mark(env.chunkDir(id) + "/.owner");
    ASSERT_TRUE(mark.open(QIODevice::ReadOnly));
    EXPECT_FALSE(mark.readAll().contains("@")) << "the mark names no e-mail";
    c.scanAs();
    auto m = newManager();
    runTask(m->initialize());
    EXPECT_EQ(cardIds(*m), c.takenUp ? std::vector<std::string>{id} : std::vector<std::string>{});
    EXPECT_TRUE(env.hasChunkDir(id)) << "taken up or left for the wipe";
    runTask(m->clearAllPendingData());
  }
}

// Audio the service never had is deleted by nothing but the logout's wipe:
// not as an "empty" session, not by the orphan sweep, not by the start-up
// repair when a record was lost, not with an expired session it was skipped
// from for its stamp.
TEST_F(PendingUploadTest, OnlyTheWipeDeletesAudioTheServiceNeverHad) {
  FakeClock clock{kLaterNowMs};
  setAppClock(&clock);
  struct Restore {
    ~Restore() { setAppClock(nullptr); }
  } restore;
  env.signIn("user-a");
  const int64_t now = clock.nowMs();
  auto file = [](const std::string& id, int64_t stamp) {
    return *session_paths::chunkFilePath(id, id + "_" + std::to_string(stamp));
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& id)> plant;
    int64_t cardChunks;                 // 0: no card
    std::vector<int64_t> stampsOnDisk;  // chunk files still there after the scan
  };
  const std::vector<Case> cases = {
      {"a pending session without chunk records whose folder holds two chunk files",
       [&](const std::string& id) {
         env.addSession(id, hoursAgo(1), true, 0);
         writeChunkFile(id, now - 2000, 24000);
         writeChunkFile(id, now - 1500, 24000);
       },
       2, {now - 2000, now - 1500}},
      {"a folder of the account holding only files of sizes no chunk has",
       [&](const std::string& id) {
         ASSERT_TRUE(session_folder_owner::prepareSessionFolder(id, 1));
         writeChunkFile(id, now - 2000, 4801);
         writeChunkFile(id, now - 1500, 48000);
       },
       0, {now - 2000, now - 1500}},
      {"a session whose record was lost while its chunk records stayed",
       [&](const std::string& id) {
         ASSERT_TRUE(session_folder_owner::prepareSessionFolder(id, 1));
         for (int64_t stamp : {now - 2000, now - 1500}) {
           writeChunkFile(id, stamp, 24000);
           runTask(UploadQueueStorage::addChunk(std::make_shared<ChunkMetadata>(
               id + "_" + std::to_string(stamp), id, file(id, stamp).toStdString(), 24000,
               QDateTime::fromMSecsSinceEpoch(stamp))));
         }
       },
       2, {now - 2000, now - 1500}},
      {"an expired session with a file skipped for its stamp",
       [&](const std::string& id) {
         env.addSession(id, hoursAgo(72), true, 1);
         env.addChunk(id, now - 72 * kHourMs);
         writeChunkFile(id, 946'684'800'000, 24000);
       },
       0, {946'684'800'000}},
  };
  for (size_t i = 0; i < cases.size(); ++i) cases[i].plant(sid(int(i) + 1));

  // As at a start: the repair of cut-short wipes, then the scan.
  runTask(ChunkUploadManager::repairInterruptedWipes());
  auto m = newManager();
  runTask(m->initialize());
  ASSERT_TRUE(m->isInitialized());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = sid(int(i) + 1);
    const auto cards = m->pendingSessions();
    const auto card = std::find_if(cards.begin(), cards.end(), [&](const auto& k) { return k->sessionId == id; });
    EXPECT_EQ(card == cards.end() ? 0 : (*card)->totalChunks, c.cardChunks);
    if (c.cardChunks > 0) {
      EXPECT_EQ(int64_t(UploadQueueStorage::getChunksForSession(id).size()), c.cardChunks);
    }
    QStringList onDisk = QDir(env.chunkDir(id)).entryList({"*.raw"}, QDir::Files);
    QStringList expected;
    for (int64_t stamp : c.stampsOnDisk) expected << QFileInfo(file(id, stamp)).fileName();
    onDisk.sort();
    expected.sort();
    EXPECT_EQ(onDisk.join(" ").toStdString(), expected.join(" ").toStdString());
  }

  runTask(m->clearAllPendingData());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(env.hasChunkDir(sid(int(i) + 1))) << cases[i].what;
}

TEST_F(PendingUploadTest, OfflineScanStaysUninitialisedAndConcurrentScansShareOneRun) {
  env.addSession(sid(1), hoursAgo(1), true, 1);
  env.addChunk(sid(1), 1);
  auto m = newManager();
  env.setOnline(false);
  runTask(m->initialize());
  EXPECT_FALSE(m->isInitialized());
  EXPECT_TRUE(m->pendingSessions().empty());

  env.setOnline(true);
  env.transport->hold = true;  // keep the first scan waiting on its probe
  bool firstDone = false, secondDone = false;
  // Named closures: their captures must outlive the suspended coroutines.
  auto scanFirst = [&]() -> QCoro::Task<> {
    co_await m->initialize();
    firstDone = true;
  };
  auto scanSecond = [&]() -> QCoro::Task<> {
    co_await m->initialize();
    secondDone = true;
  };
  auto first = scanFirst();
  auto second = scanSecond();
  ASSERT_TRUE(waitUntil([&] { return env.transport->held.size() == 1; }));
  env.transport->release(0, 200);
  ASSERT_TRUE(waitUntil([&] { return firstDone && secondDone; }));
  EXPECT_EQ(env.transport->held.size(), 1u);  // one probe, one scan
  EXPECT_EQ(cardIds(*m), std::vector<std::string>{sid(1)});
}

struct LiveIds final : LiveRecordingUploads {
  std::vector<std::string> ids;
  std::vector<std::string> stopped;
  bool stoppedAll = false;
  std::vector<std::string> liveSessionIds() const override { return ids; }
  QCoro::Task<> stopLiveUpload(std::string id) override {
    stopped.push_back(id);
    co_return;
  }
  QCoro::Task<> stopAllLiveUploads() override {
    stoppedAll = true;
    co_return;
  }
};

TEST_F(PendingUploadTest, SweepAndUploadSpareSessionsOurRecordersStillHold) {
  const auto live = sid(1), liveNoRecord = sid(2);
  env.addSession(live, hoursAgo(1), true, 2);  // END sent, recorder still uploads it
  env.addChunk(live, 1);
  env.makeChunkDir(liveNoRecord);  // recorder's folder before its record exists
  LiveIds owner;
  owner.ids = {live, liveNoRecord};
  auto m = newManager();
  m->setLiveRecordingUploads(&owner);
  runTask(m->initialize());
  EXPECT_TRUE(m->pendingSessions().empty());
  EXPECT_TRUE(env.hasChunkDir(liveNoRecord));
  EXPECT_TRUE(env.hasChunkDir(live));
}

TEST_F(PendingUploadTest, UploadsOneAtATimeFailedMovesOnAndCompletionNeedsBothSignalsInEitherOrder) {
  // The session logs' upload backs off between attempts: on virtual time.
  FakeClock clock;
  setAppClock(&clock);
  struct Restore {
    ~Restore() { setAppClock(nullptr); }
  } restore;
  auto runTask = [&clock](QCoro::Task<> t) { testing::runTask(std::move(t), &clock); };
  auto waitUntil = [&clock](auto pred) {
    return testing::waitUntil([&] {
      if (clock.activeTimers() > 0) clock.advance(500);
      return pred();
    });
  };
  const auto a = sid(1), b = sid(2), c = sid(3), released = sid(4);
  env.addSession(released, hoursAgo(9), false, 1);
  env.addChunk(released, 1);
  env.addSession(a, hoursAgo(8), true, 1, "first");
  env.addChunk(a, 1);
  env.addSession(b, hoursAgo(7), true, 1);
  env.addChunk(b, 1);
  env.addSession(c, hoursAgo(6), true, 1);
  env.addChunk(c, 1);
  auto m = newManager();
  std::vector<std::string> completedCallbacks;
  m->onSessionCompleted = [&](const std::string& id) { completedCallbacks.push_back(id); };
  runTask(m->registerReleasedSession(released));
  runTask(m->initialize());
  ASSERT_EQ(cardIds(*m), (std::vector<std::string>{released, a, b, c}));

  runTask(m->startSequentialUpload());
  EXPECT_EQ(log->started, std::vector<std::string>{a});  // the released card is never picked
  EXPECT_EQ(log->endTitles[a], "first");
  runTask(m->startSequentialUpload());  // one at a time
  EXPECT_EQ(log->started.size(), 1u);

  // Any error but UPLOAD_FAILED leaves the upload running.
  log->callbacks[a].onUploadError("Queue processing error: x");
  EXPECT_EQ(m->currentSession()->sessionId, a);
  log->callbacks[a].onUploadError(ChunkUploadManager::kUploadFailed);
  ASSERT_TRUE(waitUntil([&] { return log->started.size() == 2; }));
  EXPECT_EQ(m->pendingSessions()[1]->status, "failed");
  EXPECT_EQ(log->started[1], b);

  // END acknowledged first, recent card second.
  log->callbacks[b].onChunkUploaded(b + "_1");
  EXPECT_EQ(m->pendingSessions()[2]->uploadedChunks, 1);
  runTask(log->callbacks[b].onSessionComplete());
  EXPECT_EQ(completedCallbacks, std::vector<std::string>{b});
  EXPECT_EQ(cardIds(*m).size(), 4u);  // still listed until the recent card shows
  runTask(m->notifyRecentCardAppeared(b));
  EXPECT_EQ(cardIds(*m), (std::vector<std::string>{released, a, c}));
  EXPECT_FALSE(env.hasChunkDir(b));
  ASSERT_EQ(log->started.size(), 3u);
  EXPECT_EQ(log->started[2], c);

  // Recent card first, END second.
  runTask(m->notifyRecentCardAppeared(c));
  EXPECT_EQ(cardIds(*m).size(), 3u);
  runTask(log->callbacks[c].onSessionComplete());
  EXPECT_EQ(cardIds(*m), (std::vector<std::string>{released, a}));
  EXPECT_FALSE(SessionMetadataStorage::getSession(c));
  EXPECT_FALSE(m->currentSession());

  // The failed card comes back as queued after the next scan (next start).
  auto next = newManager();
  runTask(next->initialize());
  ASSERT_EQ(cardIds(*next), (std::vector<std::string>{a}));
  EXPECT_EQ(next->pendingSessions()[0]->status, "queued");
}

TEST_F(PendingUploadTest, ATakenOverSessionIsRetriedWithBackOffUntilCancelled) {
  FakeClock clock;
  setAppClock(&clock);
  struct Restore {
    ~Restore() { setAppClock(nullptr); }
  } restore;
  const auto id = sid(1);
  env.addSession(id, hoursAgo(1), true, 1, "live");
  env.addChunk(id, 1);
  auto m = newManager();
  testing::runTask(m->registerReleasedSession(id), &clock);
  testing::runTask(m->initialize(), &clock);
  testing::runTask(m->takeOverSession(id), &clock);
  ASSERT_EQ(log->started, std::vector<std::string>{id}) << "no longer a released card the manager must skip";
  ASSERT_EQ(cardIds(*m), std::vector<std::string>{id});

  // Each failed attempt waits twice as long as the one before.
  for (int64_t expected : {30'000, 60'000, 120'000}) {
    const size_t attempts = log->started.size();
    log->callbacks[id].onUploadError(ChunkUploadManager::kUploadFailed);
    ASSERT_TRUE(testing::waitUntil([&] {
      if (clock.activeTimers() > 0 && m->pendingSessions()[0]->status != "failed") clock.advance(500);
      return m->pendingSessions()[0]->status == "failed";
    }));
    const int64_t failedAt = clock.monotonicMs();
    ASSERT_TRUE(testing::waitUntil([&] {
      clock.advance(500);
      return log->started.size() > attempts;
    }));
    const int64_t waited = clock.monotonicMs() - failedAt;
    EXPECT_GE(waited, expected);
    EXPECT_LT(waited, expected + 1'000);
  }

  // A cancelled card is tried no more.
  log->callbacks[id].onUploadError(ChunkUploadManager::kUploadFailed);
  ASSERT_TRUE(testing::waitUntil([&] {
    if (clock.activeTimers() > 0 && !m->pendingSessions().empty() && m->pendingSessions()[0]->status != "failed")
      clock.advance(500);
    return m->pendingSessions()[0]->status == "failed";
  }));
  const size_t attempts = log->started.size();
  testing::runTask(m->cancelSession(id), &clock);
  clock.advance(PendingUploadSessionManager::kTakeOverRetryMaxMs);
  testing::drainEvents();
  EXPECT_EQ(log->started.size(), attempts);
  EXPECT_TRUE(m->pendingSessions().empty());
}

TEST_F(PendingUploadTest, ASessionTakenOverBeforeTheFirstScanIsUploadedOnce) {
  // A recording resumed at start gives its upload up before the pending
  // uploads were ever scanned.
  const auto id = sid(1);
  env.addSession(id, hoursAgo(1), true, 1, "live");
  env.addChunk(id, 1);
  auto m = newManager();
  testing::runTask(m->registerReleasedSession(id));
  testing::runTask(m->takeOverSession(id));
  EXPECT_EQ(log->started, std::vector<std::string>{id});
  EXPECT_EQ(cardIds(*m), std::vector<std::string>{id});
}

TEST_F(PendingUploadTest, InternetWaitRetriesOnceBackAndEndsOnPause) {
  FakeClock clock;
  setAppClock(&clock);
  env.addSession(sid(1), QDateTime::fromMSecsSinceEpoch(clock.nowMs() - kHourMs), true, 1);
  env.addChunk(sid(1), 1);
  auto m = newManager();
  runTask(m->initialize());
  env.setOnline(false);
  runTask(m->startSequentialUpload());
  EXPECT_TRUE(log->started.empty());
  EXPECT_EQ(m->currentSession()->sessionId, sid(1));

  clock.advance(5000);  // still offline
  waitUntil([&] { return false; }, 20);
  EXPECT_TRUE(log->started.empty());
  env.setOnline(true);
  clock.advance(5000);
  ASSERT_TRUE(waitUntil([&] { return log->started.size() == 1; }));
  EXPECT_EQ(cardIds(*m).size(), 1u);

  // Start offline again, then pause: the wait must not upload afterwards.
  auto m2 = newManager();
  runTask(m2->initialize());
  log->started.clear();
  env.setOnline(false);
  runTask(m2->startSequentialUpload());
  runTask(m2->pause(), &clock);
  env.setOnline(true);
  clock.advance(20000);
  waitUntil([&] { return !log->started.empty(); }, 100);
  EXPECT_TRUE(log->started.empty());
  EXPECT_EQ(m2->pendingSessions()[0]->status, "paused");
  setAppClock(nullptr);
}

TEST_F(PendingUploadTest, CancelAcceptsOnlyWellFormedKnownIdsAndStopsAReleasedUpload) {
  const auto a = sid(1), releasedId = sid(2);
  env.addSession(a, hoursAgo(2), true, 1);
  env.addChunk(a, 1);
  env.addSession(releasedId, hoursAgo(1), true, 1);
  env.addChunk(releasedId, 1);
  // A folder outside audio_raw that a crafted id would reach.
  QDir().mkpath(env.tmp.filePath("docs/x"));
  LiveIds owner;
  auto m = newManager();
  m->setLiveRecordingUploads(&owner);
  owner.ids = {releasedId};
  runTask(m->registerReleasedSession(releasedId));
  owner.ids.clear();
  runTask(m->initialize());
  runTask(m->startSequentialUpload());
  ASSERT_EQ(log->started, std::vector<std::string>{a});

  for (const std::string& bad : std::vector<std::string>{"../x", "..", "../../..", "65F0C0FFEE00000000000001", "65f0c0ffee0000000000001",
                                "65f0c0ffee000000000000011", sid(99)}) {
    runTask(m->cancelSession(bad));
    EXPECT_EQ(cardIds(*m).size(), 2u) << bad;
  }
  EXPECT_TRUE(QFileInfo(env.tmp.filePath("docs/x")).isDir());
  EXPECT_TRUE(QFileInfo(session_paths::audioRawRoot()).isDir());

  runTask(m->cancelSession(releasedId));
  EXPECT_EQ(owner.stopped, std::vector<std::string>{releasedId});
  EXPECT_FALSE(env.hasChunkDir(releasedId));
  EXPECT_TRUE(log->cancelled.empty());  // not the current upload

  runTask(m->cancelSession(a));
  EXPECT_EQ(log->cancelled, std::vector<std::string>{a});
  EXPECT_TRUE(m->pendingSessions().empty());
  EXPECT_FALSE(SessionMetadataStorage::getSession(a));
}

TEST_F(PendingUploadTest, WipeLeavesNothingAndStopsRecorderUploads) {
  env.addSession(sid(1), hoursAgo(2), true, 1);
  env.addChunk(sid(1), 1);
  LiveIds owner;
  auto m = newManager();
  m->setLiveRecordingUploads(&owner);
  m->startConnectivityMonitoring();
  runTask(m->initialize());
  runTask(m->startSequentialUpload());
  runTask(m->clearAllPendingData());
  EXPECT_TRUE(owner.stoppedAll);
  EXPECT_EQ(log->disposed, std::vector<std::string>{sid(1)});
  EXPECT_FALSE(m->isInitialized());
  EXPECT_FALSE(m->isMonitoring());
  EXPECT_TRUE(m->isOnline());
  EXPECT_TRUE(m->pendingSessions().empty());
  EXPECT_FALSE(QFileInfo::exists(session_paths::audioRawRoot()));
  EXPECT_TRUE(SessionMetadataStorage::getAllSessions().empty());
  EXPECT_TRUE(UploadQueueStorage::getAllChunks().empty());
}

// Every way a session ends forgets all of it: record, chunk rows, chunk folder
// (with anything nested in it), legacy voice note, disclosure record and
// acked-through mark.
TEST_F(PendingUploadTest, EveryWayASessionEndsForgetsAllOfIt) {
  // The log upload after a completed session retries its signed URL on the
  // app's clock (2 s, then 4 s): this test moves that clock instead of
  // waiting for it.
  FakeClock clock{kLaterNowMs};
  setAppClock(&clock);
  struct RestoreClock {
    ~RestoreClock() { setAppClock(nullptr); }
  } restoreClock;
  struct NoSocket final : ChunkUploadSocket {
    bool isWebsocketConnected() const override { return false; }
    void sendAudioData(const std::string&, const std::string&) override {}
    QCoro::Task<> forceReconnect(ResultFn onResult) override {
      onResult(false);
      co_return;
    }
    QCoro::Task<bool> sendEndReq(std::optional<std::string>) override { co_return false; }
  };
  // Connected and writes END: the service's answer to it may come.
  struct EndSocket final : ChunkUploadSocket {
    int ends = 0;
    bool isWebsocketConnected() const override { return true; }
    void sendAudioData(const std::string&, const std::string&) override {}
    QCoro::Task<> forceReconnect(ResultFn onResult) override {
      onResult(true);
      co_return;
    }
    QCoro::Task<bool> sendEndReq(std::optional<std::string>) override {
      ++ends;
      co_return true;
    }
  };
  auto seed = [&](const std::string& id, int64_t hours, int64_t chunks) {
    env.addSession(id, hoursAgo(hours), true, chunks);
    for (int64_t i = 0; i < chunks; ++i) env.addChunk(id, 1 + i);
    // What the recorder leaves when it stops mid-write goes too.
    QDir().mkpath(env.chunkDir(id));
    QFile f(env.chunkDir(id) + "/." + QString::fromStdString(id) + ".Ab3xYz.tmp");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    VoiceNoteData note;
    note.sessionId = id;
    runTask(AppModel::saveUpdateVoiceNote(note));
    runTask(DisclosureRecordStore::save(id, DisclosureRecord{}));
    runTask(AckedThroughStore::instance().set(id, 42));
  };
  auto leftovers = [&](const std::string& id) {
    std::vector<std::string> out;
    if (SessionMetadataStorage::getSession(id)) out.push_back("record");
    if (!UploadQueueStorage::getChunksForSession(id).empty()) out.push_back("chunk rows");
    if (QFileInfo::exists(env.chunkDir(id))) out.push_back("folder");
    for (const auto& n : runTask(AppModel::getVoiceNotes()))
      if (n.sessionId == id) out.push_back("voice note");
    if (runTask(DisclosureRecordStore::read(id))) out.push_back("disclosure record");
    if (runTask(AckedThroughStore::instance().get(id)) != 0) out.push_back("acked mark");
    return out;
  };

  struct Case {
    const char* path;
    int64_t hours;
    int64_t chunks;
    std::function<void(PendingUploadSessionManager&, const std::string&)> end;
  };
  const std::vector<Case> cases = {
      {"expired at the scan", 72, 1, [](auto& m, const auto&) { runTask(m.initialize()); }},
      {"nothing to send at the scan", 1, 0, [](auto& m, const auto&) { runTask(m.initialize()); }},
      {"pending upload completed", 1, 1,
       [&](auto& m, const auto& id) {
         runTask(m.initialize());
         runTask(m.startSequentialUpload());
         runTask(log->callbacks[id].onSessionComplete(), &clock);
         runTask(m.notifyRecentCardAppeared(id));
       }},
      {"pending card cancelled", 1, 1,
       [](auto& m, const auto& id) {
         runTask(m.initialize());
         runTask(m.cancelSession(id));
       }},
      {"END acknowledged", 1, 1,
       [](auto&, const auto& id) {
         auto socket = std::make_shared<EndSocket>();
         ChunkUploadManager upload(
             nullptr, [](const std::string&) {}, []() -> QCoro::Task<> { co_return; }, [](const std::string&) {}, id,
             socket);
         upload.queueEndEvent("t");
         EXPECT_TRUE(testing::waitUntil([&] { return socket->ends > 0; }));
         runTask(upload.handleEndEventAck());
         upload.dispose();
       }},
  };
  int n = 100;
  for (const auto& c : cases) {
    const std::string id = sid(++n);
    seed(id, c.hours, c.chunks);
    auto m = newManager();
    c.end(*m, id);
    EXPECT_EQ(leftovers(id), std::vector<std::string>{}) << c.path;
  }
}

// The uploads pause when a check finds the service gone and resume when one
// finds it back; the platform reports no network change when only the
// service stops. The flag follows those same answers, both ways, and a late
// answer of an older check never turns it back.
TEST_F(PendingUploadTest, TheOnlineFlagFollowsTheAnswersThatPauseAndResumeTheUploads) {
  env.addSession(sid(1), hoursAgo(1), true, 1);
  env.addChunk(sid(1), 1);
  auto m = newManager();
  std::vector<bool> heard;
  m->onlineNotifier.addListener([&](bool online) { heard.push_back(online); });
  m->startConnectivityMonitoring();
  runTask(m->initialize());
  runTask(m->startSequentialUpload());
  ASSERT_EQ(log->started, std::vector<std::string>{sid(1)});
  ASSERT_TRUE(m->isOnline());
  const auto card = m->pendingSessions().at(0);
  ASSERT_EQ(card->status, "uploading");

  // A check as the uploads make it, answered with `status` (0: no network).
  auto check = [&](int status) {
    env.net->kinds = {status ? ConnectionKind::wifi : ConnectionKind::none};
    env.transport->status = status ? status : 503;
    return runTask(ConnectivityMonitor::checkOnline());
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    bool online;
    const char* status;
  };
  const std::vector<Step> steps = {
      {"service stopped: the uploads pause", [&] { EXPECT_FALSE(check(503)); }, false, "paused"},
      {"still away", [&] { EXPECT_FALSE(check(503)); }, false, "paused"},
      {"service back: the uploads resume", [&] { EXPECT_TRUE(check(200)); }, true, "uploading"},
      {"network gone", [&] { EXPECT_FALSE(check(0)); }, false, "paused"},
      {"network back", [&] { EXPECT_TRUE(check(200)); }, true, "uploading"},
      {"the monitor sees the network go", [&] { env.net->notify({ConnectionKind::none}); }, false, "paused"},
      {"the uploads find it back before the monitor does", [&] { EXPECT_TRUE(check(200)); }, true, "uploading"},
      {"the monitor's own probe fails", [&] {
         env.transport->status = 503;
         env.net->notify({ConnectionKind::wifi});
       }, false, "paused"},
      {"and succeeds", [&] {
         env.transport->status = 200;
         env.net->notify({ConnectionKind::ethernet});
       }, true, "uploading"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(m->isOnline(), step.online);
    EXPECT_EQ(m->onlineNotifier.value(), step.online);
    EXPECT_EQ(card->status, step.status);
  }
  EXPECT_EQ(heard, (std::vector<bool>{false, true, false, true, false, true, false, true}));

  // Two checks out at once: the newer one's answer holds, the older one's
  // late answer is dropped, whichever way round they come.
  env.transport->hold = true;
  env.net->kinds = {ConnectionKind::wifi};
  auto older = ConnectivityMonitor::checkOnline();
  auto newer = ConnectivityMonitor::checkOnline();
  ASSERT_TRUE(waitUntil([&] { return env.transport->held.size() == 2; }));
  env.transport->release(1, 503);
  EXPECT_FALSE(m->isOnline());
  EXPECT_EQ(card->status, "paused");
  env.transport->release(0, 200);
  EXPECT_FALSE(m->isOnline()) << "no Online from an older answer while the uploads are paused";
  EXPECT_EQ(card->status, "paused");
  env.transport->hold = false;
  EXPECT_TRUE(check(200));
  EXPECT_TRUE(m->isOnline());

  // After the wipe the flag reads Online and follows nothing any more.
  runTask(m->clearAllPendingData());
  EXPECT_TRUE(m->isOnline());
  EXPECT_FALSE(check(503));
  EXPECT_TRUE(m->isOnline());
}

// A session folder that holds what the recorder did not write keeps it, and
// every caller's log says what stayed instead of "Deleted".
TEST_F(PendingUploadTest, AFolderThatKeepsEntriesSaysWhatItKept) {
  QDir().mkpath(env.tmp.filePath("outside"));
  {
    QFile f(env.tmp.filePath("outside/mine.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("mine");
  }
  struct Row {
    const char* name;
    bool link, foreign;
    const char* kept;  // empty: the folder goes
  };
  const std::vector<Row> rows = {
      {"nothing else", false, false, ""},
      {"a link", true, false, "1 entry the recorder did not write (1 symbolic link)"},
      {"a file the recorder did not write", false, true, "1 entry the recorder did not write (1 file)"},
      {"both", true, true, "2 entries the recorder did not write (1 symbolic link, 1 file)"},
  };
  // An orphan's chunk file is empty: one that holds audio would be taken up
  // as a pending upload instead of swept.
  auto plant = [&](const std::string& id, const Row& row, bool audio) {
    const QString dir = env.chunkDir(id);
    QDir().mkpath(dir);
    QFile chunk(dir + "/" + QString::fromStdString(id) + "_2.raw");
    ASSERT_TRUE(chunk.open(QIODevice::WriteOnly));
    if (audio) chunk.write("pcm");
    chunk.close();
    if (row.link) {
      ASSERT_TRUE(QFile::link(env.tmp.filePath("outside/mine.txt"), dir + "/link.raw"));
    }
    if (row.foreign) {
      QFile f(dir + "/notes.txt");
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("notes");
    }
  };
  // Orphan folders (no stored session) for the scan's sweep, and pending
  // sessions whose cancel forgets them.
  for (size_t i = 0; i < rows.size(); ++i) {
    plant(sid(10 + int(i)), rows[i], false);
    env.addSession(sid(20 + int(i)), hoursAgo(1), true, 1);
    env.addChunk(sid(20 + int(i)), 1);
    plant(sid(20 + int(i)), rows[i], true);
  }
  auto m = newManager();
  LogCapture capture;
  runTask(m->initialize());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string orphan = env.chunkDir(sid(10 + int(i))).toStdString();
    EXPECT_FALSE(QFile::exists(env.chunkDir(sid(10 + int(i))) + "/" + QString::fromStdString(sid(10 + int(i))) + "_2.raw"));
    if (*rows[i].kept) {
      EXPECT_FALSE(capture.contains("Deleted orphan folder: " + orphan));
      EXPECT_TRUE(capture.contains("Kept orphan folder: " + orphan + " (" + rows[i].kept +
                                   " stay; its 1 chunk files were deleted)"));
      EXPECT_TRUE(env.hasChunkDir(sid(10 + int(i))));
    } else {
      EXPECT_TRUE(capture.contains("Deleted orphan folder: " + orphan));
      EXPECT_FALSE(env.hasChunkDir(sid(10 + int(i))));
    }
  }
  EXPECT_TRUE(capture.contains("Cleaned up 1 orphan folders"));
  EXPECT_TRUE(capture.contains("Kept 3 orphan folders that hold entries the recorder did not write"));

  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string id = sid(20 + int(i));
    capture.clear();
    runTask(m->cancelSession(id));
    EXPECT_FALSE(SessionMetadataStorage::getSession(id)) << "the session is forgotten all the same";
    EXPECT_TRUE(UploadQueueStorage::getChunksForSession(id).empty());
    if (*rows[i].kept) {
      EXPECT_FALSE(capture.contains("[CLEANUP] Deleted session folder"));
      EXPECT_TRUE(capture.contains("[CLEANUP] Kept session folder: " + std::string(rows[i].kept) + " stay | path=" +
                                   env.chunkDir(id).toStdString() + ", chunkFilesDeleted=2"));
      EXPECT_TRUE(env.hasChunkDir(id));
      EXPECT_EQ(QFile::exists(env.chunkDir(id) + "/notes.txt"), rows[i].foreign);
    } else {
      EXPECT_TRUE(capture.contains("[CLEANUP] Deleted session folder"));
      EXPECT_FALSE(env.hasChunkDir(id));
    }
  }
  EXPECT_TRUE(QFile::exists(env.tmp.filePath("outside/mine.txt")));
}

}  // namespace
}  // namespace norvo
