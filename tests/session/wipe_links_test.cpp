// The real logout wipe over a throw-away home where the user linked the
// app's folders elsewhere and put links and files of their own into them:
// the wipe removes the app's own files, follows a link only at a folder it
// empties, and leaves every other file (and every link) as it was.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include "core/recording/audio_file_controller.h"
#include "core/recording/session_folder_owner.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/services/local_data_cleaner.h"
#include "data/services/pending_upload_session_manager.h"
#include "data/services/recording_log_service.h"
#include "session_test_support.h"
#include "support/file_links.h"
#include "support/logging.h"

namespace norvo {
namespace {

using namespace session_test;

// One folder the wipe empties, and a name of a file the app writes there.
struct AppFolder {
  const char* label;
  std::function<QString()> path;
  QString ownName;
  // The wipe drops a link at this folder instead of emptying its target
  // (the folder's writer never writes through one).
  bool linkDropped = false;
};

class WipeLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppCacheManager::resetInstance(env.tmp.filePath("cache"));
    runTask(VoiceNoteDataStorage::initialize());
    runTask(SessionDurationStorage::initialize());
  }

  static void write(const QString& path, const QByteArray& bytes = "the user's own words") {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
  }
  static QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // The folders the wipe empties; with `sessionFolder` also a session's
  // chunk folder inside audio_raw (a link there is a link below audio_raw).
  std::vector<AppFolder> folders(bool sessionFolder) {
    const std::string chunkOwner = sid(7);
    std::vector<AppFolder> all = {
        {"recording logs", [] { return RecordingLogService::logsDir(); }, QString::fromStdString(sid(1)) + ".txt"},
        {"response cache", [] { return AppCacheManager::instance().folder(); },
         "0b7e55f0-1d2c-4c3b-9a8e-5f6d7c8b9a01.json"},
        {"file cache", [] { return LocalDataCleaner::fileCacheDir(); }, "1c8f66a1-2e3d-4d4c-8b9f-6a7e8d9c0b12.png"},
        {"voice samples",
         [] { return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/voice_samples"; },
         "audio_1700000000000_0123456789abcdef.m4a", true},
        {"audio_raw", [] { return session_paths::audioRawRoot(); },
         QString::fromStdString(chunkOwner + "/" + chunkOwner + "_1700000000000.raw")},
    };
    if (sessionFolder)
      all.push_back({"a session's chunk folder", [this] { return env.chunkDir(sid(8)); },
                     QString::fromStdString(sid(8) + "_1700000000000.raw")});
    return all;
  }

  SessionEnvironment env;
};

TEST_F(WipeLinksTest, AFolderLinkedElsewhereLosesOnlyTheAppsFiles) {
  // Each app folder is a link to a folder of the user's, which holds one
  // file of the app's and the user's own files and folders.
  struct Planted {
    AppFolder folder;
    QString target;
  };
  std::vector<Planted> planted;
  int n = 0;
  for (const AppFolder& folder : folders(false)) {
    const QString target = env.tmp.filePath("elsewhere/" + QString::number(n++));
    write(target + "/" + folder.ownName, "the app's");
    write(target + "/notes.md");
    write(target + "/photos/holiday.jpg");
    QDir().mkpath(QFileInfo(folder.path()).path());
    ASSERT_TRUE(QFile::link(target, folder.path())) << folder.label;
    planted.push_back({folder, target});
  }

  runTask(LocalDataCleaner::clearAllLocalData());

  for (const Planted& p : planted) {
    SCOPED_TRACE(p.folder.label);
    EXPECT_EQ(read(p.target + "/notes.md"), "the user's own words");
    EXPECT_EQ(read(p.target + "/photos/holiday.jpg"), "the user's own words");
    if (p.folder.linkDropped) {
      EXPECT_FALSE(isSymbolicLink(p.folder.path()));
      EXPECT_TRUE(QFile::exists(p.target + "/" + p.folder.ownName));
    } else {
      EXPECT_TRUE(isSymbolicLink(p.folder.path())) << "the user's link stays";
      EXPECT_FALSE(QFile::exists(p.target + "/" + p.folder.ownName)) << "the app's file goes";
    }
  }
}

TEST_F(WipeLinksTest, LinksBelowAFolderAreNeverFollowedAndForeignFilesStay) {
  // Real app folders; in each, under one of the app's own names, a link to
  // a file of the user's, and a file of the user's own.
  const QString victim = env.tmp.filePath("notes/important.txt");
  const QString victimFolder = env.tmp.filePath("notes/folder");
  write(victim);
  write(victimFolder + "/inside.txt");
  for (const AppFolder& folder : folders(true)) {
    SCOPED_TRACE(folder.label);
    const QString linked = folder.path() + "/" + folder.ownName;
    QDir().mkpath(QFileInfo(linked).path());
    ASSERT_TRUE(QFile::link(victim, linked));
    write(folder.path() + "/keep-me.txt");
  }
  // Folders of the app's own names that are links.
  ASSERT_TRUE(QFile::link(victimFolder, env.chunkDir(sid(9))));
  ASSERT_TRUE(QFile::link(victimFolder, session_paths::audioRawRoot() + "/" + QString::fromStdString(sid(8)) +
                                            "/" + QString::fromStdString(sid(8)) + "_1.raw"));
  // And one real file of the app's in a real folder, which goes.
  const QString ownLog = RecordingLogService::logsDir() + "/" + QString::fromStdString(sid(2)) + ".txt";
  write(ownLog, "log");

  runTask(LocalDataCleaner::clearAllLocalData());

  EXPECT_EQ(read(victim), "the user's own words");
  EXPECT_EQ(read(victimFolder + "/inside.txt"), "the user's own words");
  EXPECT_FALSE(QFile::exists(ownLog));
  for (const AppFolder& folder : folders(true)) {
    SCOPED_TRACE(folder.label);
    EXPECT_EQ(read(folder.path() + "/keep-me.txt"), "the user's own words");
    EXPECT_TRUE(isSymbolicLink(folder.path() + "/" + folder.ownName)) << "a link is not the app's file";
  }
  EXPECT_TRUE(isSymbolicLink(env.chunkDir(sid(9))));
}

// A wipe or a cancel that cannot empty a session folder (bind-mounted
// read-only; the tests run as root, whom permissions stop from no delete),
// or a wipe that finds a file of another user in one. The test runs itself again under `unshare -m`, so the
// mount exists in that process's namespace only.
TEST_F(WipeLinksTest, AFolderThatCannotBeEmptiedIsNeverUploadedUnderAnyAccount) {
  if (qEnvironmentVariableIsEmpty("NORVO_TEST_OWN_MOUNT_NAMESPACE")) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment childEnv = QProcessEnvironment::systemEnvironment();
    childEnv.insert("NORVO_TEST_OWN_MOUNT_NAMESPACE", "1");
    child.setProcessEnvironment(childEnv);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("unshare", {"--mount", "--propagation", "private", QCoreApplication::applicationFilePath(),
                            QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
    ASSERT_TRUE(child.waitForFinished(120'000));
    const std::string out = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out;
    EXPECT_EQ(child.exitCode(), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }

  const std::string readOnly = sid(1), writable = sid(2), foreign = sid(3), cancelled = sid(4);
  env.signIn("user-a");
  for (const auto& id : {readOnly, writable, foreign, cancelled}) {
    env.addSession(id, QDateTime::currentDateTime().addSecs(-60), true, 2);
    ASSERT_TRUE(session_folder_owner::prepareSessionFolder(id, 1));
    env.addChunk(id, 1'700'000'000'000);
    env.addChunk(id, 1'700'000'000'500);
  }
  // A chunk file of another user's in one folder.
  const QString foreignFile = env.chunkDir(foreign) + "/" + QString::fromStdString(foreign) + "_1700000001000.raw";
  write(foreignFile, QByteArray(320, 'f'));
  ASSERT_EQ(::chown(QFile::encodeName(foreignFile).constData(), 4242, 4242), 0);
  struct Unmount {
    std::vector<QByteArray> paths;
    void now() {
      for (const auto& path : paths) ::umount2(path.constData(), MNT_DETACH);
      paths.clear();
    }
    ~Unmount() { now(); }
  } unmount;
  for (const auto& id : {readOnly, cancelled}) {
    const QByteArray path = QFile::encodeName(env.chunkDir(id));
    ASSERT_EQ(::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    unmount.paths.push_back(path);
    ASSERT_EQ(::mount(nullptr, path.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }

  // A cancel whose folder cannot be emptied: the user's own account does
  // not upload the cancelled recording at its next scan either.
  {
    auto log = std::make_shared<ScriptedPipeline::Log>();
    PendingUploadSessionManager scan(scriptedFactory(log));
    runTask(scan.initialize());
    ASSERT_EQ(scan.pendingSessions().size(), 4u);
    runTask(scan.cancelSession(cancelled));
    EXPECT_TRUE(UploadQueueStorage::getChunksForSession(cancelled).empty());
    EXPECT_TRUE(env.hasChunkDir(cancelled));
    PendingUploadSessionManager next(scriptedFactory(log));
    runTask(next.initialize());
    EXPECT_EQ(cardIds(next), (std::vector<std::string>{readOnly, writable, foreign}));
  }

  LogCapture capture;
  runTask(LocalDataCleaner::clearAllLocalData());

  EXPECT_TRUE(capture.contains("Could not empty session folder " + readOnly + " - it is never uploaded"));
  EXPECT_TRUE(capture.contains("Failed to clear pending upload data"));
  for (const auto& id : {readOnly, writable, foreign, cancelled}) {
    EXPECT_FALSE(SessionMetadataStorage::getSession(id)) << id;
    EXPECT_TRUE(UploadQueueStorage::getChunksForSession(id).empty()) << id;
  }
  EXPECT_TRUE(env.hasChunkDir(readOnly));
  EXPECT_FALSE(env.hasChunkDir(writable));
  EXPECT_TRUE(QFile::exists(foreignFile));
  EXPECT_EQ(session_folder_owner::undeletedFolders(), (std::set<std::string>{readOnly, foreign, cancelled}));

  // Whoever signs in next, the account that recorded them included: the
  // sign-in's own wipe cannot empty them either, and no scan takes them up.
  for (const std::string uid : {"user-b", "user-a"}) {
    SCOPED_TRACE(uid);
    try {
      runTask(PendingUploadSessionManager::instance().prepareForSignIn(uid));
    } catch (const std::exception&) {
      // Reported by the wipe; the sign-in goes on.
    }
    env.signIn(uid);
    auto log = std::make_shared<ScriptedPipeline::Log>();
    PendingUploadSessionManager scan(scriptedFactory(log));
    runTask(scan.initialize());
    runTask(scan.startSequentialUpload());
    EXPECT_TRUE(scan.pendingSessions().empty());
    EXPECT_TRUE(log->started.empty());
    EXPECT_TRUE(SessionMetadataStorage::getAllSessions().empty());
    EXPECT_TRUE(env.hasChunkDir(readOnly));
  }

  // The next wipe that can delete the folder does.
  unmount.now();
  runTask(LocalDataCleaner::clearAllLocalData());
  EXPECT_FALSE(env.hasChunkDir(readOnly));
  EXPECT_FALSE(env.hasChunkDir(cancelled));
  EXPECT_TRUE(QFile::exists(foreignFile)) << "not ours to delete";
  EXPECT_EQ(session_folder_owner::undeletedFolders(), std::set<std::string>{foreign});
}

// The helper itself, for each kind of entry at each level.
TEST(RemoveOwnFiles, RemovesOnlyNamedPlainFilesAndFoldersOfItsOwn) {
  QTemporaryDir tmp;
  const QString root = tmp.filePath("root");
  auto touch = [](const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  };
  touch(tmp.filePath("outside/file.own"));
  touch(root + "/a.own");
  touch(root + "/b.other");
  touch(root + "/dir.own/c.own");
  touch(root + "/dir.own/d.other");
  touch(root + "/empty.own/e.own");
  QDir().mkpath(root + "/plain-dir");
  touch(root + "/plain-dir/f.own");
  ASSERT_TRUE(QFile::link(tmp.filePath("outside/file.own"), root + "/link.own"));
  ASSERT_TRUE(QFile::link(tmp.filePath("outside"), root + "/linkdir.own"));
  ASSERT_TRUE(QFile::link(tmp.filePath("outside"), root + "/empty.own/inner.own"));

  auto inside = std::make_shared<OwnEntries>();
  inside->file = [](const QString& name) { return name.endsWith(".own"); };
  OwnEntries own;
  own.file = inside->file;
  own.folder = [](const QString& name) { return name.endsWith(".own"); };
  own.inside = inside;

  const OwnFilesRemoval removal = removeOwnFiles(root, own, true);

  struct Expect {
    const char* path;
    bool exists;
  };
  const Expect table[] = {
      {"a.own", false},           {"b.other", true},         {"dir.own/c.own", false}, {"dir.own/d.other", true},
      {"dir.own", true},          {"empty.own/e.own", false}, {"plain-dir/f.own", true},
      {"link.own", true},         {"linkdir.own", true},     {"empty.own/inner.own", true},
  };
  for (const Expect& e : table)
    EXPECT_EQ(QFileInfo(root + "/" + e.path).exists() || isSymbolicLink(root + "/" + e.path), e.exists) << e.path;
  EXPECT_TRUE(QFile::exists(tmp.filePath("outside/file.own")));
  EXPECT_TRUE(removal.failed.isEmpty());
  EXPECT_FALSE(removal.folderRemoved) << "it still holds what is not its own";

  // Emptied of everything else, the folder goes; a linked folder never does.
  QTemporaryDir second;
  touch(second.filePath("real/x.own"));
  EXPECT_TRUE(removeOwnFiles(second.filePath("real"), own, true).folderRemoved);
  EXPECT_FALSE(QFileInfo::exists(second.filePath("real")));
  touch(second.filePath("target/x.own"));
  ASSERT_TRUE(QFile::link(second.filePath("target"), second.filePath("link")));
  const OwnFilesRemoval linked = removeOwnFiles(second.filePath("link"), own, true);
  EXPECT_EQ(linked.removed, 1);
  EXPECT_FALSE(linked.folderRemoved);
  EXPECT_TRUE(isSymbolicLink(second.filePath("link")));
  EXPECT_TRUE(QFileInfo(second.filePath("target")).isDir());
  // A folder that is not there is nothing to do.
  EXPECT_TRUE(removeOwnFiles(second.filePath("missing"), own, true).failed.isEmpty());
}

}  // namespace
}  // namespace norvo
