#pragma once
// Shared by the session tests: real box stores and preference files in a temp
// folder, the chunk folder under a temp documents folder, a connectivity
// source the test switches, and a scripted pending-upload pipeline whose
// callbacks the test fires as the chunk upload manager would.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "core/app_model.h"
#include "core/recording/recording_prefs.h"
#include "core/recording/recording_time.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "data/services/connectivity_monitor.h"
#include "data/services/pending_upload_session_manager.h"
#include "data/services/recording_log_service.h"
#include "test_support.h"
#include "toolkit/session_paths.h"

namespace norvo::session_test {

using testing::runTask;
using testing::waitUntil;

// A virtual now well after the client existed: stamps and session starts
// written at it, or days before it, are times a recorder could have written,
// on whatever day the tests run.
inline constexpr int64_t kLaterNowMs = recording_time::kFirstBuildMs + 30 * 86'400'000LL;

inline std::string sid(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "65f0c0ffee00000000%06x", n);
  return buf;
}

class SessionEnvironment {
 public:
  SessionEnvironment() {
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.filePath("data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.filePath("config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(tmp.filePath("cache")));
    session_paths::setDocumentsDirOverride(tmp.filePath("docs"));
    UploadQueueStorage::setLegacyDocumentsDir(tmp.filePath("legacy"));
    BoxStore::resetForTesting();
    runTask(UploadQueueStorage::initialize());
    runTask(SessionMetadataStorage::initialize());
    runTask(AppModel::init(std::make_shared<PreferenceStore>(tmp.filePath("app_prefs.json")),
                           std::make_shared<DataProtector>(tmp.filePath("key"))));
  }
  ~SessionEnvironment() {
    BoxStore::resetForTesting();
    session_paths::setDocumentsDirOverride(QString());
  }

  void setOnline(bool online) { connectivity.setOnline(online); }
  // Stores a signed-in user (and its token) with account id `uid`.
  void signIn(const std::string& uid) {
    AppToken token;
    token.accessToken = "token-" + uid;
    token.userId = uid;
    runTask(AppModel::saveAppToken(token));
    UserDo user;
    user.uid = uid;
    runTask(AppModel::saveUser(user));
  }

  // A stored session; `ended` marks END sent (pending upload).
  std::shared_ptr<SessionMetadata> addSession(const std::string& id, QDateTime createdAt, bool ended,
                                              int64_t storedCount, std::string title = "t") {
    auto s = std::make_shared<SessionMetadata>(id, title, createdAt, storedCount, ended, false, 1, storedCount);
    runTask(SessionMetadataStorage::saveSession(s));
    return s;
  }
  // Writes a chunk file and stores its record.
  void addChunk(const std::string& id, int64_t stamp) {
    const std::string chunkId = id + "_" + std::to_string(stamp);
    const QString path = *session_paths::chunkFilePath(id, chunkId);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(320, 'x'));
    f.close();
    runTask(UploadQueueStorage::addChunk(
        std::make_shared<ChunkMetadata>(chunkId, id, path.toStdString(), 320, QDateTime::currentDateTime())));
  }
  QString chunkDir(const std::string& id) const { return *session_paths::sessionChunkDir(id); }
  bool hasChunkDir(const std::string& id) const { return QFileInfo(chunkDir(id)).isDir(); }
  void makeChunkDir(const std::string& name) { QDir().mkpath(session_paths::audioRawRoot() + "/" + QString::fromStdString(name)); }

  QTemporaryDir tmp;
  testing::FakeConnectivity connectivity;
  std::shared_ptr<testing::FakeNetworkState>& net = connectivity.net;
  std::shared_ptr<testing::ScriptedTransport>& transport = connectivity.transport;
};

// A pending upload whose outcome the test decides.
struct ScriptedPipeline final : PendingUploadPipeline {
  struct Log {
    std::vector<std::string> started;
    std::vector<std::string> disposed;
    std::vector<std::string> cancelled;
    std::map<std::string, Callbacks> callbacks;
    std::map<std::string, std::optional<std::string>> endTitles;
  };
  ScriptedPipeline(std::string id, Callbacks cb, std::shared_ptr<Log> log) : id(std::move(id)), log(std::move(log)) {
    this->log->callbacks[this->id] = std::move(cb);
  }
  QCoro::Task<> start() override {
    log->started.push_back(id);
    co_return;
  }
  void queueEndEvent(std::optional<std::string> title) override { log->endTitles[id] = std::move(title); }
  bool isConnected() const override { return true; }
  void sendCancelReq() override { log->cancelled.push_back(id); }
  QCoro::Task<> dispose() override {
    log->disposed.push_back(id);
    co_return;
  }
  std::string id;
  std::shared_ptr<Log> log;
};

inline PendingUploadPipelineFactory scriptedFactory(std::shared_ptr<ScriptedPipeline::Log> log) {
  return [log](const PendingUploadSession& card, std::shared_ptr<RecordingLogService>,
               PendingUploadPipeline::Callbacks cb) -> std::unique_ptr<PendingUploadPipeline> {
    return std::make_unique<ScriptedPipeline>(card.sessionId, std::move(cb), log);
  };
}

inline std::vector<std::string> cardIds(const PendingUploadSessionManager& m) {
  std::vector<std::string> out;
  for (const auto& c : m.pendingSessions()) out.push_back(c->sessionId);
  return out;
}

}  // namespace norvo::session_test
