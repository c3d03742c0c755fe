#pragma once
// Shared by the upload tests: real box stores and preference files in a temp
// folder, the chunk folder under a temp documents folder, and a connectivity
// source the test switches on and off.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "core/app_model.h"
#include "core/recording/recording_prefs.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "data/services/connectivity_monitor.h"
#include "test_support.h"
#include "toolkit/session_paths.h"

namespace norvo::upload_test {

inline const std::string kSid = "65f0c0ffee0000000000abcd";
inline const std::string kOtherSid = "65f0c0ffee0000000000beef";
inline constexpr int64_t kChunkBytes = 320;

using testing::FilePrefs;

// Everything the manager touches, real and private to one test.
class UploadEnvironment {
 public:
  UploadEnvironment() {
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.filePath("data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.filePath("config")));
    session_paths::setDocumentsDirOverride(tmp.filePath("docs"));
    UploadQueueStorage::setLegacyDocumentsDir(tmp.filePath("legacy"));
    BoxStore::resetForTesting();
    openStores();
    prefs = std::make_shared<FilePrefs>(tmp.filePath("recording_prefs.json"));
    setRecordingPrefs(prefs);
    testing::runTask(AppModel::init(std::make_shared<PreferenceStore>(tmp.filePath("app_prefs.json")),
                                    std::make_shared<DataProtector>(tmp.filePath("key"))));
  }
  ~UploadEnvironment() {
    setRecordingPrefs(nullptr);
    BoxStore::resetForTesting();
    session_paths::setDocumentsDirOverride(QString());
  }

  void openStores() {
    testing::runTask(UploadQueueStorage::initialize());
    testing::runTask(SessionMetadataStorage::initialize());
  }
  // As after a crash: the process's boxes are dropped and opened again.
  void reopenStores() {
    BoxStore::closeAll();
    openStores();
  }

  void setOnline(bool online) { connectivity.setOnline(online); }

  void addSession(const std::string& sid) {
    testing::runTask(SessionMetadataStorage::saveSession(
        std::make_shared<SessionMetadata>(sid, "t", QDateTime::currentDateTime(), 0, false, false, 1)));
  }

  // Writes <docs>/audio_raw/<sid>/<sid>_<stamp>.raw and returns its record
  // (not stored). createdAt follows the stamp unless given.
  std::shared_ptr<ChunkMetadata> writeChunk(const std::string& sid, int64_t stamp, int64_t bytes = kChunkBytes,
                                            std::optional<int64_t> createdAtMs = std::nullopt) {
    const std::string id = sid + "_" + std::to_string(stamp);
    const QString path = *session_paths::chunkFilePath(sid, id);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(bytes, static_cast<char>(stamp % 251)));
    f.close();
    return std::make_shared<ChunkMetadata>(id, sid, path.toStdString(), bytes,
                                           QDateTime::fromMSecsSinceEpoch(createdAtMs.value_or(stamp)));
  }

  QTemporaryDir tmp;
  std::shared_ptr<FilePrefs> prefs;
  testing::FakeConnectivity connectivity;
  std::shared_ptr<testing::FakeNetworkState>& net = connectivity.net;
  std::shared_ptr<testing::ScriptedTransport>& transport = connectivity.transport;
};

}  // namespace norvo::upload_test
