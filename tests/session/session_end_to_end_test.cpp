// The recording service with the real recorder controller, a scripted audio
// host and the dev service process. The connection goes away mid-recording
// and is still gone at stop: the session must leave the uploading state for
// a queued pending card at once, keep uploading by itself, and once the
// connection is back the card completes and the service, counting by sample
// position, holds every sample that was played. And a recording survives the
// app process being killed: the next process resumes it paused, the service
// ends up with the audio from every life and nothing it had acknowledged
// twice, and a stop while it is still paused ends without waiting.

#include "common/counted_lines.h"
#include "common/dev_service.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <iostream>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <sys/stat.h>

#include "core/alert_manager.h"
#include "core/app_model.h"
#include "data/services/chunk_upload_manager.h"
#include "network_core/http_transport.h"
#include "data/datasource/remote/rest_common.h"
#include "core/dependencies.h"
#include "core/live_activity/recording_coordinator.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "core/recording/ports.h"
#include "core/recording/recording_time.h"
#include "core/recording/session_folder_owner.h"
#include "core/recording/recording_session_service.h"
#include "data/services/kept_sessions.h"
#include "data/services/pending_upload_session_manager.h"
#include "disclosure/disclosure_test_support.h"
#include "position_code.h"
#include "recorder_test_support.h"
#include "support/completer.h"
#include "support/event_bus.h"
#include "support/tasks.h"
#include "toolkit/session_paths.h"
#include "watched_recording.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::waitUntil;

constexpr int kTimeoutMs = 20000;

constexpr int kSamplesPerBlock = ScriptedAudioHost::kBlockBytesMono / 2;
constexpr int kSamplesPerChunk = kSamplesPerBlock * ScriptedAudioHost::kBlocksPerChunk;

// What the service received of the position-coded signal, counted by sample
// position: all of the `segments` half seconds played, and at most
// `maxRepeated` samples twice.
void expectAudio(const QJsonObject& session, int segments, int64_t maxRepeated) {
  const QJsonObject positions = session.value("positionCoded").toObject();
  EXPECT_EQ(positions.value("lastPosition").toInteger(), int64_t(segments) * kSamplesPerChunk - 1);
  EXPECT_EQ(positions.value("missingSamples").toInteger(), 0) << "no sample lost";
  EXPECT_EQ(positions.value("uncodedSamples").toInteger(), 0);
  EXPECT_LE(positions.value("repeatedSamples").toInteger(), maxRepeated);
}

// The console at the levels a person sees while this lives: no debug lines.
struct DefaultLogLevels {
  DefaultLogLevels() { QLoggingCategory::setFilterRules(QStringLiteral("norvo*.debug=false")); }
  ~DefaultLogLevels() { QLoggingCategory::setFilterRules(QString()); }
};

std::vector<std::string> cardIdsOf(const PendingUploadSessionManager& m) {
  std::vector<std::string> out;
  for (const auto& c : m.pendingSessions()) out.push_back(c->sessionId);
  return out;
}

class SessionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.start(env.env.tmp.filePath("dev"), kTimeoutMs));
    address = dev.address;
    testing::useDevService(address, [internet = internet]() -> QCoro::Task<bool> { co_return *internet; });
    env.env.setOnline(true);
    setAppClock(&clock);
    service = std::make_unique<RecordingSessionService>(ControllerSessionRecorder::factory(), pending, coordinator,
                                                        bus);
    service->initialize();
  }
  void TearDown() override {
    service.reset();
    drainEvents(5);
    setAppClock(nullptr);
    RecordingLogService::setBackend({});
    RestCommon::setApiHost(std::nullopt);
    RestCommon::setTransport(nullptr);
    RestCommon::setSessionExpiredHandler({});
  }

  // The dev user signed in with a token pair the service issued, the app's
  // own token source and renewal behind the live socket, REST against the
  // service in real time, and the session-expired dialog counted when the
  // refresh asks for it.
  void signInWithIssuedTokens() {
    signInDevUser();
    const QJsonObject login =
        http("/authentication/login", R"({"method":"simple_auth","data":{"email":"dev@norvo.local","password":"password"}})");
    ASSERT_FALSE(login.value("refresh_token").toString().isEmpty());
    AppToken token = AppToken::fromJson(Json::parse(QJsonDocument(login).toJson().toStdString()));
    token.userId = "user-dev";
    ASSERT_TRUE(run(AppModel::saveAppToken(token)));
    // Its expiry is on the service's clock: the app's reads the same day.
    clock.setWallMs(QDateTime::currentMSecsSinceEpoch());
    RestCommon::setApiHost(QUrl(address).authority().toStdString());
    RestCommon::setTransport(std::make_shared<QtHttpTransport>(&realClock));
    RestCommon::setSessionExpiredHandler([this] {
      ++sessionExpired;
      expiredAtMs = clock.monotonicMs();
    });
    wireRecordingBackends();
    LiveSocketEnvironment socket = defaultLiveSocketEnvironment();
    socket.isInternetAvailable = [internet = internet]() -> QCoro::Task<bool> { co_return *internet; };
    setDefaultLiveSocketEnvironment(socket);
  }
  // The refreshes the app asked for, as its console said them.
  static size_t refreshes(const LogCapture& log) { return log.count("/authentication/refresh :: "); }

  void setOnline(bool online) {
    *internet = online;
    env.env.setOnline(online);
  }

  QJsonObject http(const QString& path, const QByteArray& postBody = {}) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(address + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(postBody.isEmpty() ? nam.get(req) : nam.post(req, postBody));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, kTimeoutMs));
    return QJsonDocument::fromJson(reply->readAll()).object();
  }

  // The recorder of this test's session, also after stop detached it.
  std::shared_ptr<VoiceNoteRecorderController> controller() const { return watch.controller(); }
  bool socketConnected() const { return watch.socketConnected(); }
  // Virtual time stands still while a socket opens: a reconnect's time-out
  // must not overtake a real handshake.
  bool connecting() const { return watch.connecting(); }

  // Runs the loop until `done`, moving the fake clock on whenever something
  // waits on it (reconnection loop, END retries), within a real-time bound.
  bool runUntil(const std::function<bool()>& done) { return watch.runUntil(done); }
  bool run(QCoro::Task<> task) { return watch.run(std::move(task)); }

  // The same user as the dev service's token signs in.
  void signInDevUser() {
    AppToken token;
    token.accessToken = testing::kDevToken;
    token.userId = "user-dev";
    EXPECT_TRUE(run(AppModel::saveAppToken(token)));
    UserDo user;
    user.uid = "user-dev";
    user.email = "dev@norvo.local";
    EXPECT_TRUE(run(AppModel::saveUser(user)));
  }

  // The session-expired logout with the app's order of steps, its recording
  // end on this test's service and the wipe's steps that concern the
  // recordings on this test's manager.
  bool logoutForExpiredSession() {
    LogoutSteps steps;
    steps.navigateToAuthLanding = [] {};
    steps.endRecording = [this](bool keepRecorded) { return service->endForLogout(keepRecorded); };
    steps.pushDeviceToken = [] { return std::optional<std::string>(); };
    steps.setNotificationStatus = [](bool, std::string) -> QCoro::Task<bool> { co_return true; };
    steps.googleSignOut = []() -> QCoro::Task<> { co_return; };
    steps.currentUserId = [] { return std::optional<std::string>(AppModel::getUser()->uid); };
    steps.clearAllLocalData = []() -> QCoro::Task<> { co_return; };
    steps.clearAllLocalDataKeepingRecordings = [this](std::string userId) -> QCoro::Task<> {
      co_await pending.clearAllPendingDataKeepingFor(userId);
      std::set<std::string> keys;
      if (auto kept = KeptSessions::read()) keys = kept->preferenceKeys();
      co_await AppModel::clearAllData(keys);
    };
    AlertManager::instance().setLogoutSteps(steps);
    const bool done = run(AlertManager::instance().logoutForExpiredSession(nullptr));
    AlertManager::instance().resetForTesting();
    return done;
  }

  // The same user signs in again after the service takes its session's
  // socket once more, and the session kept for it is delivered. Real time
  // until the service has the END: virtual time would resend END before the
  // acknowledgement could arrive over the socket.
  void signInAgainUntilDelivered(const std::string& sid) {
    http("/dev/audio-stream/faults", R"({"refuseResume":false})");
    ASSERT_TRUE(run(pending.prepareForSignIn("user-dev")));
    signInDevUser();
    auto ended = [&] {
      return http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid))).value("ended").toBool();
    };
    ASSERT_TRUE(waitUntil(ended, kTimeoutMs));
    ASSERT_TRUE(runUntil([&] { return SessionMetadataStorage::getSession(sid) == nullptr; }));
  }

  // Pending uploads of a later run, started as the app starts them, which
  // add each session they complete to `delivered`.
  void initializeUploads(PendingUploadSessionManager& uploads, std::vector<std::string>& delivered) {
    uploads.onSessionCompleted = [&delivered](const std::string& id) { delivered.push_back(id); };
    ASSERT_TRUE(run(uploads.initialize()));
  }

  // A session a stop ended in an earlier run, its END not yet sent:
  // `files` chunk files of the position-coded signal, the first `rows` of
  // them with their rows.
  void storeStoppedSession(const std::string& id, const std::string& title, int files, int rows) {
    ASSERT_TRUE(session_folder_owner::prepareSessionFolder(id, 1));
    const int64_t start = clock.nowMs() - 10'000 - 500 * files;
    ASSERT_TRUE(run(SessionMetadataStorage::saveSession(std::make_shared<SessionMetadata>(
        id, title, QDateTime::fromMSecsSinceEpoch(start), rows, true, false, 1, rows))));
    for (int i = 0; i < files; ++i) {
      const std::string chunkId = id + "_" + std::to_string(start + 500 * i);
      const QString path = *session_paths::chunkFilePath(id, chunkId);
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(dev::positionCodedPcm(int64_t(i) * kSamplesPerChunk, kSamplesPerChunk));
      f.close();
      if (i < rows) {
        ASSERT_TRUE(run(UploadQueueStorage::addChunk(std::make_shared<ChunkMetadata>(
            chunkId, id, path.toStdString(), kSamplesPerChunk * 2, QDateTime::fromMSecsSinceEpoch(start + 500 * i)))));
      }
    }
  }

  // A recording titled `title` started, and its first four half seconds
  // played while the live socket is up; `sid` is its session, `segment` the
  // last one played.
  void startStreaming(const std::string& title, std::string& sid, int& segment) {
    ASSERT_TRUE(run(service->startRecording(title)));
    ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
    sid = *service->state.value().sessionId();
    segment = 0;
    while (segment < 4) playSegment(++segment);
  }

  // The service's refusal lifted (`lift`, its faults) while recording: the
  // reconnection loop's next attempt finds it, still during the recording;
  // two half seconds more, Stop, and the service has every sample of the
  // session and one END.
  void liftThenStopWhole(const QByteArray& lift, const std::string& sid, int& segment) {
    http("/dev/audio-stream/faults", lift);
    const int64_t liftedAt = clock.monotonicMs();
    ASSERT_TRUE(watch.runPaced([&] { return socketConnected(); }, 30000));
    EXPECT_LE(clock.monotonicMs() - liftedAt, ChunkUploadManager::kReconnectLoopIntervalMs + 500)
        << "the loop's next attempt finds the service";
    EXPECT_EQ(service->state.value().phase(), RecordingPhase::recording);
    const int played = segment;
    while (segment < played + 2) playSegment(++segment);
    startDetached(service->stopRecording(), "stop");
    ASSERT_TRUE(runUntil([&] { return service->lastUploadedSessionId.value() == sid; }));
    const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid)));
    EXPECT_TRUE(session.value("ended").toBool());
    EXPECT_EQ(session.value("ends").toInt(), 1);
    expectAudio(session, segment, kSamplesPerChunk);
  }

  void playSegment(int segment) {
    for (int b = 0; b < ScriptedAudioHost::kBlocksPerChunk; ++b) {
      if (*internet) {
        ASSERT_TRUE(runUntil([&] { return !connecting(); }));
      }
      clock.advance(100);
      const int block = (segment - 1) * ScriptedAudioHost::kBlocksPerChunk + b;
      env.host->playBlock(dev::positionCodedPcm(int64_t(block) * kSamplesPerBlock, kSamplesPerBlock));
      drainEvents(4);
      // Acknowledgements come back before the next block, as in real time.
      waitUntil([&] { return !socketConnected() || controller()->framesInFlight() == 0; }, 2000);
    }
  }

  // Stamps and starts written at it are times a recorder could have written.
  FakeClock clock{recording_time::kFirstBuildMs + 30 * 86'400'000LL};
  SystemClock realClock;
  int sessionExpired = 0;
  int64_t expiredAtMs = 0;
  RecorderEnvironment env;
  std::shared_ptr<bool> internet = std::make_shared<bool>(true);
  testing::DevServiceProcess dev;
  QString address;
  PendingUploadSessionManager pending;
  RecordingCoordinator coordinator;
  EventBus bus;
  std::unique_ptr<RecordingSessionService> service;
  testing::WatchedRecording watch{clock, service};
};

TEST_F(SessionEndToEndTest, OfflineAtStopBecomesAQueuedCardThatCompletesWhenTheServiceIsBack) {
  // The first connection is dropped by the service after this many messages.
  ASSERT_EQ(http("/dev/audio-stream/faults", R"({"dropAfterMessages":40})").value("dropAfterMessages").toInt(), 40);
  ASSERT_TRUE(run(service->startRecording(std::string("Offline standup"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
  const std::string sid = *service->state.value().sessionId();

  int segment = 0;
  for (int i = 0; i < 3; ++i) playSegment(++segment);
  // The connection goes away and does not come back while the user talks.
  setOnline(false);
  while (socketConnected() && segment < 30) playSegment(++segment);
  ASSERT_FALSE(socketConnected()) << "the service dropped the socket";
  for (int i = 0; i < 3; ++i) playSegment(++segment);

  std::vector<RecordingPhase> phases;
  service->state.addListener([&](const RecordingState& s) { phases.push_back(s.phase()); });
  startDetached(service->stopRecording(), "stop");
  ASSERT_TRUE(runUntil([&] { return !pending.pendingSessions().empty() && !service->isStopping(); }));
  EXPECT_EQ(phases, (std::vector<RecordingPhase>{RecordingPhase::uploading, RecordingPhase::idle}));
  ASSERT_EQ(pending.pendingSessions().size(), 1u);
  EXPECT_EQ(pending.pendingSessions()[0]->sessionId, sid);
  EXPECT_EQ(pending.pendingSessions()[0]->status, PendingUploadSession::kQueued);
  EXPECT_EQ(SessionMetadataStorage::getSession(sid)->title, "Offline standup");

  // Back online: the stopped recorder's own upload finishes the session.
  setOnline(true);
  ASSERT_TRUE(runUntil([&] { return service->lastUploadedSessionId.value() == sid; }));
  EXPECT_TRUE(pending.pendingSessions().empty());
  EXPECT_EQ(service->state.value(), RecordingState::initial());

  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid)));
  EXPECT_TRUE(session.value("ended").toBool());
  EXPECT_GE(session.value("connections").toInt(), 2);
  // One drop: at most one chunk file's audio arrives twice.
  expectAudio(session, segment, kSamplesPerChunk);
  EXPECT_EQ(SessionMetadataStorage::getSession(sid), nullptr);
}

TEST_F(SessionEndToEndTest, AStopWhileTheHostRefusesTheStartEndsAsARefusedStartWithNothingSent) {
  struct Screens final : RecordingScreensPort {
    bool isContextMounted() const override { return true; }
    void showToast(const std::string& text) override { toasts.push_back(text); }
    void showToastReplacing(const std::string& text) override { toasts.push_back(text); }
    std::vector<std::string> toasts;
  };
  auto screens = std::make_shared<Screens>();
  RecordingPorts::setScreens(screens);
  struct Restore {
    ~Restore() { RecordingPorts::setScreens(nullptr); }
  } restore;

  // The host is still answering the start when Stop is pressed, and its
  // answer is a refusal.
  env.host->holdNextCall("startRecording");
  env.host->startFailures.push_back(EncodableMap{{"success", false}, {"message", "Mic start failed: -5"}});
  auto started = testing::startStep(service->startRecording(std::string("Refused")));
  ASSERT_TRUE(runUntil([&] { return env.host->isHolding("startRecording"); }));
  const auto refused = controller();
  ASSERT_TRUE(refused);
  const std::string sid = refused->sessionId().value_or("");
  ASSERT_FALSE(sid.empty());
  auto stopped = testing::startStep(service->stopRecording());
  drainEvents();
  env.host->releaseCall("startRecording");
  ASSERT_TRUE(runUntil([&] { return *started && *stopped && refused->isFinished(); }));
  drainEvents(10);

  EXPECT_EQ(service->state.value().phase(), RecordingPhase::idle);
  EXPECT_EQ(service->state.value().sessionId(), std::nullopt);
  EXPECT_NE(std::find(screens->toasts.begin(), screens->toasts.end(), "Mic start failed: -5"), screens->toasts.end())
      << "the host's reason is shown";
  EXPECT_EQ(SessionMetadataStorage::getSession(sid), nullptr) << "nothing saved";
  EXPECT_TRUE(UploadQueueStorage::getChunksForSession(sid).empty());
  EXPECT_TRUE(pending.pendingSessions().empty());
  EXPECT_EQ(refused->wssController(), nullptr) << "no socket was made";
  EXPECT_EQ(http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid))).value("error").toString(),
            "unknown session")
      << "the service never heard of the session";
  EXPECT_FALSE(env.host->recording);

  // The next start is a recording of its own.
  ASSERT_TRUE(run(service->startRecording(std::string("Second try"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
  EXPECT_NE(service->state.value().sessionId(), sid);
  ASSERT_TRUE(run(service->discardRecording()));
}

TEST_F(SessionEndToEndTest, APauseMadeBeforeTheSocketIsUpReachesTheServiceWhenItConnects) {
  // No connection at the start: the socket comes up only after the pause.
  setOnline(false);
  ASSERT_TRUE(run(service->startRecording(std::string("Paused early"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording; }));
  const std::string sid = *service->state.value().sessionId();
  clock.advance(100);
  env.host->playBlock(dev::positionCodedPcm(0, kSamplesPerBlock));
  drainEvents(4);
  ASSERT_FALSE(socketConnected());
  ASSERT_TRUE(run(service->pauseRecording()));

  setOnline(true);
  ASSERT_TRUE(runUntil([&] { return socketConnected(); }));
  const QString path = QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid));
  ASSERT_TRUE(waitUntil([&] { return http(path).value("paused").toBool(); }, kTimeoutMs)) << "the pause reached the service";
  // The block captured before the pause went out as frames, ahead of it.
  EXPECT_EQ(http(path).value("positionCoded").toObject().value("lastPosition").toInteger(), kSamplesPerBlock - 1);

  ASSERT_TRUE(run(service->resumeRecording()));
  ASSERT_TRUE(runUntil([&] { return !env.host->paused && !controller()->isPaused; }));
  for (int block = 1; block < 10; ++block) {
    clock.advance(100);
    env.host->playBlock(dev::positionCodedPcm(int64_t(block) * kSamplesPerBlock, kSamplesPerBlock));
    drainEvents(4);
  }
  startDetached(service->stopRecording(), "stop");
  ASSERT_TRUE(runUntil([&] { return service->lastUploadedSessionId.value() == sid; }));
  const QJsonObject positions = http(path).value("positionCoded").toObject();
  EXPECT_EQ(positions.value("lastPosition").toInteger(), 10 * kSamplesPerBlock - 1);
  EXPECT_EQ(positions.value("missingSamples").toInteger(), 0);
}

// The samples of a position-coded WAV whose position is not above the one
// before: audio the service put out of its place.
int64_t samplesOutOfOrder(const QString& wavPath) {
  QFile f(wavPath);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray pcm = f.readAll().mid(44);
  const auto* at = reinterpret_cast<const uchar*>(pcm.constData());
  int64_t last = -1, outOfOrder = 0;
  for (qsizetype i = 0; i + 3 < pcm.size(); i += 4) {
    // A pair of samples spells its own position (position_code.h).
    const int64_t low = qFromLittleEndian<qint16>(at + i), high = qFromLittleEndian<qint16>(at + i + 2) & 0x3fff;
    const int64_t position = 2 * ((high << 14) | low);
    if (position <= last) outOfOrder += 2;
    last = std::max(last, position);
  }
  return outOfOrder;
}

TEST_F(SessionEndToEndTest, AChunkLostBeforeTheFirstConnectionReachesTheServiceInItsPlace) {
  // No connection yet, and the host cannot write the second chunk file: its
  // half second is only in the recorder's memory when the socket comes up.
  // Offline, a connect fails before it reaches the network.
  LiveSocketEnvironment socket = defaultLiveSocketEnvironment();
  socket.accessToken = [internet = internet]() -> QCoro::Task<std::string> {
    if (!*internet) throw std::runtime_error("offline");
    co_return testing::kDevToken;
  };
  setDefaultLiveSocketEnvironment(socket);
  setOnline(false);
  ASSERT_TRUE(run(service->startRecording(std::string("Lost early"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording; }));
  const std::string sid = *service->state.value().sessionId();
  playSegment(1);
  env.host->loseNextChunks = 1;
  playSegment(2);
  playSegment(3);
  ASSERT_EQ(env.host->chunksLost.size(), 1u);
  ASSERT_FALSE(socketConnected());

  setOnline(true);
  ASSERT_TRUE(runUntil([&] { return socketConnected(); }));
  playSegment(4);
  startDetached(service->stopRecording(), "stop");
  ASSERT_TRUE(runUntil([&] { return service->lastUploadedSessionId.value() == sid; }));

  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid)));
  EXPECT_TRUE(session.value("ended").toBool());
  const QJsonObject positions = session.value("positionCoded").toObject();
  std::cout << "chunk lost before the first connection: " << positions.value("missingSamples").toInteger()
            << " samples lost, " << positions.value("repeatedSamples").toInteger() << " repeated\n";
  expectAudio(session, 4, 0);
  EXPECT_EQ(samplesOutOfOrder(env.env.tmp.filePath("dev") + "/audio_stream/" + QString::fromStdString(sid) + ".wav"), 0)
      << "the lost chunk's audio is in its place in the WAV";
}

TEST_F(SessionEndToEndTest, LevelsAndSpeakerEventsFromTheHostReachTheServiceAndTheSocket) {
  ASSERT_TRUE(run(service->startRecording(std::string("Levels"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));

  // The level wraps the recorder's own handler: both see every report.
  playSegment(1);
  EXPECT_DOUBLE_EQ(service->inputLevel.value(), 0.9);  // -6 dB
  EXPECT_FALSE(controller()->waveValues.empty());

  // A full batch of speaker events goes out on the live socket at once.
  for (int i = 0; i < 29; ++i)
    env.host->send("onSpeakerActivity", EncodableMap{{"t", int64_t{1000 + i}}, {"mic", 0.2}, {"sys", 0.1}});
  ASSERT_TRUE(waitUntil([&] { return service->pendingSpeakerEvents() == 29; }));
  env.host->send("onRemoteCallerSighting", EncodableMap{{"t", int64_t{2000}}, {"name", std::string("Ann")}});
  ASSERT_TRUE(waitUntil([&] { return service->pendingSpeakerEvents() == 0; })) << "the batch was sent";

  // Paused, the host's events are dropped.
  ASSERT_TRUE(run(service->pauseRecording()));
  env.host->send("onSpeakerActivity", EncodableMap{{"t", int64_t{3000}}, {"mic", 0.2}, {"sys", 0.1}});
  drainEvents(10);
  EXPECT_EQ(service->pendingSpeakerEvents(), 0u);
  ASSERT_TRUE(run(service->discardRecording()));
  EXPECT_EQ(service->state.value(), RecordingState::initial());
}

// The markers the restart helper prints, from its output file.
std::vector<QStringList> markers(const QString& path) {
  QFile f(path);
  std::vector<QStringList> out;
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("@@ ")) out.push_back(QString::fromUtf8(line.mid(3)).trimmed().split(' '));
  return out;
}

std::optional<QStringList> marker(const QString& path, const QString& kind) {
  for (const auto& m : markers(path))
    if (!m.isEmpty() && (m[0] == kind || m[0] == "FAILED")) return m;
  return std::nullopt;
}

// One life of the restart helper on the test's app folder. Lives that are
// killed print "RECORDING <id> <segments played> <ack latency ms>" once the
// service acknowledged their audio and are then killed as a crash kills.
class Life {
 public:
  Life(const QString& folder, const QString& address, const QString& out, const QStringList& args) : out_(out) {
    process_.setStandardOutputFile(out);
    log_ = out + ".log";
    process_.setStandardErrorFile(log_);
    process_.start(QStringLiteral(NORVO_BUILD_DIR "/tests/session_restart_app"), QStringList{folder, address} + args);
  }
  ~Life() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kTimeoutMs);
    }
  }
  // Waits for its RECORDING marker and kills it; the marker.
  QStringList killWhenRecording() {
    EXPECT_TRUE(waitUntil([&] { return norvo::marker(out_, "RECORDING").has_value(); }, 60000)) << lastLines();
    const QStringList recording = norvo::marker(out_, "RECORDING").value_or(QStringList{"none"});
    EXPECT_EQ(recording.value(0), "RECORDING") << recording.join(' ').toStdString() << lastLines();
    process_.kill();
    EXPECT_TRUE(process_.waitForFinished(kTimeoutMs));
    EXPECT_EQ(process_.exitStatus(), QProcess::CrashExit);
    return recording;
  }
  bool finish() { return process_.waitForFinished(120000); }
  int exitCode() const { return process_.exitCode(); }
  QProcess::ExitStatus exitStatus() const { return process_.exitStatus(); }
  std::optional<QStringList> marker(const QString& kind) const { return norvo::marker(out_, kind); }
  // The start and the end of its log, for a failure message.
  std::string lastLines() const {
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly)) return std::string();
    const QByteArray all = f.readAll();
    return (all.left(4000) + "\n...\n" + all.right(3000)).toStdString();
  }

 private:
  QProcess process_;
  QString out_, log_;
};

// The samples that a kill may repeat: what the service held but had not yet
// acknowledged when it came (the acknowledgement latency), and 50 ms.
// One life run until its RECORDING marker and killed: the marker.
QStringList killedLife(const QString& folder, const QString& address, const QString& out, const QStringList& args) {
  Life life(folder, address, out, args);
  return life.killWhenRecording();
}

int64_t killAllowance(const QStringList& recording) {
  return (recording.value(3).toLongLong() + 50) * 24;
}

TEST_F(SessionEndToEndTest, ARecordingKilledWithItsProcessIsResumedPausedAndKeepsAllItsAudio) {
  const QString folder = env.env.tmp.filePath("app");
  // Acknowledgements take a moment, as over a real network: the last
  // chunk file is announced before its frames are acknowledged, so its mark
  // is written after its record and on its own.
  ASSERT_EQ(http("/dev/audio-stream/faults", R"({"ackDelayMs":30})").value("ackDelayMs").toInt(), 30);
  // Plain kills after several acknowledged chunks: first while frames carry
  // the audio, then in a life that took the session up again and sends its
  // chunk files.
  QStringList first, again;
  {
    Life life(folder, address, env.env.tmp.filePath("first.out"), {"first"});
    first = life.killWhenRecording();
  }
  const QString sid = first.value(1);
  ASSERT_FALSE(sid.isEmpty());
  const int playedFirst = first.value(2).toInt();
  {
    Life life(folder, address, env.env.tmp.filePath("again.out"), {"again", QString::number(playedFirst + 1)});
    again = life.killWhenRecording();
    EXPECT_EQ(again.value(1), sid);
  }
  const int played = again.value(2).toInt();
  ASSERT_EQ(played, playedFirst + 4);

  Life second(folder, address, env.env.tmp.filePath("second.out"), {"second", QString::number(played + 1)});
  ASSERT_TRUE(second.finish());
  const auto resumed = second.marker("RESUMED");
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(*resumed, (QStringList{"RESUMED", sid, "paused"}));
  const auto uploaded = second.marker("UPLOADED");
  ASSERT_TRUE(uploaded.has_value());
  EXPECT_EQ(*uploaded, (QStringList{"UPLOADED", sid})) << second.lastLines() << dev.log().right(3000).toStdString();
  // A crash at any point (an abort shows as code 6) is shown with its log.
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << second.lastLines();
  EXPECT_EQ(second.exitCode(), 0) << second.lastLines();

  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(sid));
  EXPECT_TRUE(session.value("ended").toBool());
  // The segments of all three lives; what the service had acknowledged
  // before a kill is not sent again.
  expectAudio(session, played + 4, killAllowance(first) + killAllowance(again));
}

TEST_F(SessionEndToEndTest, AKillInTheFirstMomentsOfARecordingLosesOnlyWhatNoSocketCouldCarryYet) {
  // A kill at each step of the start: with the session's record on disk
  // and the host not yet capturing; with the host capturing and one block
  // played while no socket is up (that block exists only in memory); and
  // with frames flowing from the first sample before any chunk file exists.
  // The next life takes the session up paused, records two seconds more and
  // stops: the service holds every sample that a socket could carry.
  struct Case {
    const char* step;
    int64_t maxMissing;
  };
  for (const Case& c : {Case{"record", 0}, Case{"socket", kSamplesPerBlock}, Case{"frames", 0}}) {
    SCOPED_TRACE(c.step);
    const QString folder = env.env.tmp.filePath(QString("app-") + c.step);
    const QStringList first =
        killedLife(folder, address, env.env.tmp.filePath(QString(c.step) + "-first.out"), {"early", c.step});
    const QString sid = first.value(1);
    ASSERT_FALSE(sid.isEmpty());
    const int played = first.value(2).toInt();

    Life second(folder, address, env.env.tmp.filePath(QString(c.step) + "-second.out"),
                {"second-blocks", QString::number(played)});
    ASSERT_TRUE(second.finish());
    EXPECT_EQ(second.marker("RESUMED").value_or(QStringList{}), (QStringList{"RESUMED", sid, "paused"}))
        << second.lastLines();
    EXPECT_EQ(second.marker("UPLOADED").value_or(QStringList{}), (QStringList{"UPLOADED", sid})) << second.lastLines();
    EXPECT_EQ(second.exitCode(), 0) << second.lastLines();

    const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(sid));
    EXPECT_TRUE(session.value("ended").toBool());
    const QJsonObject positions = session.value("positionCoded").toObject();
    EXPECT_EQ(positions.value("lastPosition").toInteger(), int64_t(played + 20) * kSamplesPerBlock - 1);
    EXPECT_LE(positions.value("missingSamples").toInteger(), c.maxMissing);
    EXPECT_EQ(positions.value("uncodedSamples").toInteger(), 0);
    EXPECT_LE(positions.value("repeatedSamples").toInteger(), killAllowance(first));
    std::cout << "kill at step " << c.step << ": " << positions.value("missingSamples").toInteger()
              << " samples lost, " << positions.value("repeatedSamples").toInteger() << " repeated\n";
  }
}

TEST_F(SessionEndToEndTest, AKillRightAfterAChunkEdgeResendsOnlyTheAudioStillAwaitingItsAcknowledgement) {
  const QString folder = env.env.tmp.filePath("app");
  // Acknowledgements slow enough that the kill lands between the chunk
  // file's announcement and the acknowledgement of its last frames: the
  // service holds those frames, the client does not know it yet.
  ASSERT_EQ(http("/dev/audio-stream/faults", R"({"ackDelayMs":300})").value("ackDelayMs").toInt(), 300);
  QStringList first;
  {
    Life life(folder, address, env.env.tmp.filePath("first.out"), {"first-edge"});
    first = life.killWhenRecording();
    EXPECT_FALSE(life.marker("ACKED").has_value()) << "the acknowledgements came before the kill";
  }
  const QString sid = first.value(1);
  ASSERT_FALSE(sid.isEmpty());
  const int played = first.value(2).toInt();
  ASSERT_EQ(played, 5);
  ASSERT_TRUE(http("/dev/audio-stream/faults", R"({"ackDelayMs":30})").contains("ackDelayMs"));

  Life second(folder, address, env.env.tmp.filePath("second.out"), {"second", QString::number(played + 1)});
  ASSERT_TRUE(second.finish());
  EXPECT_EQ(second.marker("UPLOADED").value_or(QStringList{}), (QStringList{"UPLOADED", sid})) << second.lastLines();
  EXPECT_EQ(second.exitCode(), 0);

  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(sid));
  EXPECT_TRUE(session.value("ended").toBool());
  // Segment 5's chunk file is sent from where the acknowledged frames end:
  // only its last block, which the service had but had not acknowledged,
  // arrives twice; the whole half second did before.
  expectAudio(session, played + 4, killAllowance(first));
  const int64_t repeated = session.value("positionCoded").toObject().value("repeatedSamples").toInteger();
  EXPECT_LT(repeated, kSamplesPerChunk) << "the whole chunk file was sent again";
  EXPECT_GT(repeated, 0) << "the kill came after the acknowledgements: nothing shows the resend";
  std::cout << "repeated " << session.value("positionCoded").toObject().value("repeatedSamples").toInteger()
            << " samples; allowed " << killAllowance(first) << "\n";
}

TEST_F(SessionEndToEndTest, AKillWhileAStopWaitsForLateAcknowledgementsResendsOnlyWhatIsStillUnacknowledged) {
  // Two seconds of acknowledgement latency: when Stop is pressed about two
  // seconds of frames are still unacknowledged, and they are acknowledged
  // one by one during the stop's wait. How far they reach must be on disk
  // with each one, so the kill that follows resends only what was still
  // unacknowledged (and one frame that the kill may have overtaken).
  ASSERT_EQ(http("/dev/audio-stream/faults", R"({"ackDelayMs":2000})").value("ackDelayMs").toInt(), 2000);
  const QString folder = env.env.tmp.filePath("app");
  const QStringList first = killedLife(folder, address, env.env.tmp.filePath("first.out"), {"stop-inflight"});
  const QString sid = first.value(1);
  ASSERT_FALSE(sid.isEmpty());
  const int64_t unacknowledged = first.value(3).toLongLong();
  ASSERT_TRUE(http("/dev/audio-stream/faults", R"({"ackDelayMs":30})").contains("ackDelayMs"));

  Life second(folder, address, env.env.tmp.filePath("second.out"), {"pending"});
  ASSERT_TRUE(second.finish());
  EXPECT_EQ(second.marker("UPLOADED").value_or(QStringList{}), (QStringList{"UPLOADED", sid})) << second.lastLines();
  EXPECT_EQ(second.exitCode(), 0) << second.lastLines();

  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(sid));
  EXPECT_TRUE(session.value("ended").toBool());
  const QJsonObject positions = session.value("positionCoded").toObject();
  EXPECT_EQ(positions.value("lastPosition").toInteger(), 25 * kSamplesPerBlock - 1);
  EXPECT_EQ(positions.value("missingSamples").toInteger(), 0);
  const int64_t frameSamples = kSamplesPerBlock / 2;  // 50 ms
  EXPECT_LE(positions.value("repeatedSamples").toInteger(), (unacknowledged + 1) * frameSamples);
  std::cout << "stop in flight: " << unacknowledged << " frames unacknowledged at the kill, "
            << positions.value("repeatedSamples").toInteger() / 24 << " ms repeated\n";
}

TEST_F(SessionEndToEndTest, AKillAtEachStepOfAStopLosesNothingTheFramesCarried) {
  // Stop pressed after 1.2 s whose every frame the service acknowledged, and
  // a kill while the host has not answered the stop, then while the host's
  // last chunk file is written but not announced. The next start takes the
  // session up and ends it: the service holds the 1.2 s once, and only once
  // more what a resent chunk file repeats.
  for (const char* step : {"host", "final"}) {
    SCOPED_TRACE(step);
    const QString folder = env.env.tmp.filePath(QString("app-") + step);
    const QStringList first =
        killedLife(folder, address, env.env.tmp.filePath(QString(step) + "-first.out"), {"stop-step", step});
    const QString sid = first.value(1);
    ASSERT_FALSE(sid.isEmpty());

    Life next(folder, address, env.env.tmp.filePath(QString(step) + "-next.out"), {"after-stop"});
    ASSERT_TRUE(next.finish());
    EXPECT_EQ(next.marker("TAKEN").value_or(QStringList{}).value(1), sid) << next.lastLines();
    EXPECT_EQ(next.marker("UPLOADED").value_or(QStringList{}), (QStringList{"UPLOADED", sid})) << next.lastLines();
    EXPECT_EQ(next.exitCode(), 0) << next.lastLines();

    const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(sid));
    EXPECT_TRUE(session.value("ended").toBool());
    EXPECT_EQ(session.value("ends").toInt(), 1);
    const QJsonObject positions = session.value("positionCoded").toObject();
    EXPECT_EQ(positions.value("lastPosition").toInteger(), 12 * kSamplesPerBlock - 1);
    EXPECT_EQ(positions.value("missingSamples").toInteger(), 0);
    EXPECT_EQ(positions.value("uncodedSamples").toInteger(), 0);
    EXPECT_LE(positions.value("repeatedSamples").toInteger(), kSamplesPerChunk);
    const QString taken = next.marker("TAKEN").value_or(QStringList{}).value(2);
    std::cout << "kill at stop step " << step << ": taken up " << taken.toStdString() << ", "
              << positions.value("repeatedSamples").toInteger() << " samples repeated\n";
  }
}

TEST_F(SessionEndToEndTest, AStopWhilePausedAfterARestartEndsWithoutWaitingAndItsEndIsAcknowledged) {
  const QString folder = env.env.tmp.filePath("app");
  const QStringList first = killedLife(folder, address, env.env.tmp.filePath("first.out"), {"first"});
  const QString sid = first.value(1);
  ASSERT_FALSE(sid.isEmpty());

  // Taken up again paused and stopped as it is: the helper's clock stands
  // still from the stop on, so a stop waiting for a chunk that a paused
  // capture never writes would not end.
  Life stopping(folder, address, env.env.tmp.filePath("stop.out"), {"stop-paused"});
  ASSERT_TRUE(stopping.finish());
  const auto stopped = stopping.marker("STOPPED");
  ASSERT_TRUE(stopped.has_value()) << stopping.lastLines();
  ASSERT_EQ(stopped->value(0), "STOPPED") << stopped->join(' ').toStdString() << stopping.lastLines();
  EXPECT_EQ(stopped->value(1), sid);
  EXPECT_LE(stopped->value(2).toLongLong(), 500) << "ms of the product's clock the stop took";
  EXPECT_EQ(stopping.marker("UPLOADED").value_or(QStringList{}), (QStringList{"UPLOADED", sid})) << stopping.lastLines();
  EXPECT_EQ(stopping.exitCode(), 0);

  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(sid));
  EXPECT_TRUE(session.value("ended").toBool());
  EXPECT_EQ(session.value("ends").toInt(), 1);
  expectAudio(session, first.value(2).toInt(), killAllowance(first));
}

TEST_F(SessionEndToEndTest, AnExpiredSessionKeepsThePausedRecordingUntilTheSameUserSignsInAgain) {
  signInDevUser();
  ASSERT_TRUE(run(service->startRecording(std::string("Kept standup"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
  const std::string sid = *service->state.value().sessionId();
  for (int segment = 1; segment <= 4; ++segment) playSegment(segment);
  ASSERT_TRUE(run(service->pauseRecording()));

  // The service stops taking this session's socket (as with a refused
  // token): nothing more reaches it until the user signs in again.
  http("/dev/audio-stream/faults", R"({"refuseResume":true})");
  http("/dev/audio-stream/faults", R"({"dropNow":true})");
  ASSERT_TRUE(runUntil([&] { return !socketConnected(); }));

  ASSERT_TRUE(logoutForExpiredSession());

  EXPECT_FALSE(AppModel::isLoggedInNotifier().value());
  EXPECT_EQ(service->state.value().phase(), RecordingPhase::idle);
  EXPECT_TRUE(pending.pendingSessions().empty());
  const auto kept = KeptSessions::read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->sessionIds, std::vector<std::string>{sid});
  auto stored = SessionMetadataStorage::getSession(sid);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->endEventSent);
  EXPECT_EQ(stored->title, "Kept standup");
  EXPECT_FALSE(UploadQueueStorage::getChunksForSession(sid).empty());
  // Nothing is sent while signed out.
  drainEvents(20);
  EXPECT_EQ(http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid))).value("ends").toInt(), 0);

  ASSERT_NO_FATAL_FAILURE(signInAgainUntilDelivered(sid));

  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid)));
  EXPECT_TRUE(session.value("ended").toBool());
  EXPECT_EQ(session.value("ends").toInt(), 1);
  expectAudio(session, 4, kSamplesPerChunk);
  QFile endFile(env.env.tmp.filePath("dev") + "/audio_stream/" + QString::fromStdString(sid) + ".end.json");
  ASSERT_TRUE(endFile.open(QIODevice::ReadOnly));
  const Json end = Json::parse(endFile.readAll().toStdString());
  EXPECT_EQ(end["title"], "Kept standup");
  // The disclosure record was kept through the logout and goes with END.
  EXPECT_TRUE(end.contains("disclosure")) << end.dump();
  EXPECT_FALSE(KeptSessions::read());
}

// A session folder without a record (its record lost, or dropped by a wipe
// that could not delete the folder): the real pending upload over the real
// socket sends it only for the account whose mark it carries.
TEST_F(SessionEndToEndTest, AFolderWithoutItsRecordIsUploadedOnlyUnderTheAccountThatRecordedIt) {
  auto signIn = [&](const std::string& uid, const std::string& email) {
    AppToken token;
    token.accessToken = testing::kDevToken;
    token.userId = uid;
    EXPECT_TRUE(run(AppModel::saveAppToken(token)));
    UserDo user;
    user.uid = uid;
    user.email = email;
    EXPECT_TRUE(run(AppModel::saveUser(user)));
  };
  auto serviceSession = [&](const std::string& id) {
    return http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(id)));
  };

  // The recorder marks its folder with the signed-in account as it starts.
  signIn("user-dev", "dev@norvo.local");
  ASSERT_TRUE(run(service->startRecording(std::string("Marked"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording; }));
  const std::string recorded = *service->state.value().sessionId();
  const auto mark = session_folder_owner::readMark(recorded);
  ASSERT_TRUE(mark);
  EXPECT_TRUE(session_folder_owner::isSignedInAccounts(*mark));
  EXPECT_EQ(mark->account, session_folder_owner::accountDigest("uid:user-dev"));
  struct stat folder {};
  ASSERT_EQ(::stat(QFile::encodeName(*session_paths::sessionChunkDir(recorded)).constData(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_TRUE(run(service->discardRecording()));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::idle; }));
  // The service is idle at once; the ended start lets go of its folder after.
  EXPECT_TRUE(runUntil([&] { return !QFileInfo::exists(*session_paths::sessionChunkDir(recorded)); }))
      << "the discard takes the mark too";

  // Four chunks of position-coded audio of that account, without a record.
  const std::string lost = "65f0c0ffee0000000000abcd";
  ASSERT_TRUE(session_folder_owner::writeMark(lost, "uid:user-dev", 1));
  for (int i = 0; i < 4; ++i) {
    const std::string chunkId = lost + "_" + std::to_string(clock.nowMs() - 10'000 + 500 * i);
    QFile f(*session_paths::chunkFilePath(lost, chunkId));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(dev::positionCodedPcm(int64_t(i) * kSamplesPerChunk, kSamplesPerChunk));
  }

  // Another account, in a later run: the scan leaves the folder, nothing
  // reaches the service.
  signIn("user-other", "other@norvo.local");
  PendingUploadSessionManager other;
  ASSERT_TRUE(run(other.initialize()));
  ASSERT_TRUE(other.isInitialized());
  ASSERT_TRUE(run(other.startSequentialUpload()));
  EXPECT_TRUE(other.pendingSessions().empty());
  drainEvents(20);
  EXPECT_EQ(serviceSession(lost).value("error").toString(), "unknown session");
  EXPECT_TRUE(QFileInfo::exists(*session_paths::sessionChunkDir(lost)));

  // The account that recorded it, in a later run: uploaded whole, by it.
  signIn("user-dev", "dev@norvo.local");
  PendingUploadSessionManager later;
  ASSERT_TRUE(run(later.initialize()));
  ASSERT_EQ(cardIdsOf(later), std::vector<std::string>{lost});
  ASSERT_TRUE(run(later.startSequentialUpload()));
  ASSERT_TRUE(waitUntil([&] { return serviceSession(lost).value("ended").toBool(); }, kTimeoutMs));
  const QJsonObject session = serviceSession(lost);
  expectAudio(session, 4, 0);
  EXPECT_EQ(session.value("senders").toArray(), QJsonArray{"dev@norvo.local"});
}

// A folder without its record whose chunk files mix plausible stamps with
// one no clock could rightly have written, carried through the real pending
// upload to its completion: the service gets the plausible chunks, and the
// one skipped for its stamp stays on disk, with its owner mark, until the
// logout's wipe.
TEST_F(SessionEndToEndTest, AChunkSkippedForItsStampOutlivesItsSessionsCompletionUntilTheWipe) {
  signInDevUser();
  auto serviceSession = [&](const std::string& id) {
    return http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(id)));
  };

  struct Case {
    const char* what;
    std::string id;
    int64_t oddStamp;
  };
  const std::vector<Case> cases = {
      {"stamped 2000-01-01T00:00:00Z", "65f0c0ffee0000000000ab01", 946'684'800'000},
      {"stamped 1 ms before the client existed", "65f0c0ffee0000000000ab02", recording_time::kFirstBuildMs - 1},
      {"stamped ten years ahead", "65f0c0ffee0000000000ab03", clock.nowMs() + 10 * 365 * 86'400'000LL},
  };
  // Three chunks of position-coded audio at plausible times, and a fourth,
  // the audio after them, under the odd stamp.
  std::map<std::string, QByteArray> odd;
  for (const auto& c : cases) {
    ASSERT_TRUE(session_folder_owner::prepareSessionFolder(c.id, 1));
    for (int i = 0; i < 4; ++i) {
      const int64_t stamp = i < 3 ? clock.nowMs() - 10'000 + 500 * i : c.oddStamp;
      QFile f(*session_paths::chunkFilePath(c.id, c.id + "_" + std::to_string(stamp)));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      const QByteArray pcm = dev::positionCodedPcm(int64_t(i) * kSamplesPerChunk, kSamplesPerChunk);
      f.write(pcm);
      if (i == 3) odd[c.id] = pcm;
    }
  }

  PendingUploadSessionManager pending;
  std::vector<std::string> delivered;
  ASSERT_NO_FATAL_FAILURE(initializeUploads(pending, delivered));
  ASSERT_EQ(cardIdsOf(pending).size(), cases.size());
  for (const auto& card : pending.pendingSessions()) EXPECT_EQ(card->totalChunks, 3);
  ASSERT_TRUE(run(pending.startSequentialUpload()));
  // One at a time: each completes once its END is acknowledged and its
  // recording shows as a meeting card.
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(runUntil([&] { return delivered.size() > i; }));
    ASSERT_TRUE(run(pending.notifyRecentCardAppeared(delivered[i])));
  }
  EXPECT_TRUE(pending.pendingSessions().empty());

  auto checkOnDisk = [&](const Case& c) {
    const QString dir = *session_paths::sessionChunkDir(c.id);
    QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    EXPECT_EQ(left.join(" ").toStdString(), ".owner " + c.id + "_" + std::to_string(c.oddStamp) + ".raw");
    QFile f(*session_paths::chunkFilePath(c.id, c.id + "_" + std::to_string(c.oddStamp)));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), odd[c.id]) << "the skipped audio as it was written";
    EXPECT_FALSE(SessionMetadataStorage::getSession(c.id));
    EXPECT_TRUE(UploadQueueStorage::getChunksForSession(c.id).empty());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QJsonObject session = serviceSession(c.id);
    EXPECT_TRUE(session.value("ended").toBool());
    EXPECT_EQ(session.value("ends").toInt(), 1);
    expectAudio(session, 3, 0);
    checkOnDisk(c);
  }

  // Neither taken up nor swept at the next start; the logout's wipe takes it.
  PendingUploadSessionManager next;
  ASSERT_TRUE(run(next.initialize()));
  EXPECT_TRUE(next.pendingSessions().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    checkOnDisk(c);
  }
  ASSERT_TRUE(run(next.clearAllPendingData()));
  for (const auto& c : cases) EXPECT_FALSE(QFileInfo::exists(*session_paths::sessionChunkDir(c.id))) << c.what;
}

TEST_F(SessionEndToEndTest, AStoppedSessionsChunkFileWhoseRowAKillLostReachesTheServiceWithTheRest) {
  signInDevUser();
  // A stop wrote its last chunk file, and the process died before its row
  // was stored: the record and the rows know of two chunks, the folder
  // holds three.
  const std::string id = "65f0c0ffee0000000000ac01";
  ASSERT_NO_FATAL_FAILURE(storeStoppedSession(id, "Killed at its stop", 3, 2));

  PendingUploadSessionManager pending;
  std::vector<std::string> delivered;
  ASSERT_NO_FATAL_FAILURE(initializeUploads(pending, delivered));
  ASSERT_EQ(cardIdsOf(pending), std::vector<std::string>{id});
  ASSERT_TRUE(run(pending.startSequentialUpload()));
  ASSERT_TRUE(runUntil([&] { return !delivered.empty(); }));

  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(id)));
  EXPECT_TRUE(session.value("ended").toBool());
  EXPECT_EQ(session.value("ends").toInt(), 1);
  expectAudio(session, 3, 0);
  ASSERT_TRUE(run(pending.notifyRecentCardAppeared(id)));
  EXPECT_FALSE(QFileInfo::exists(*session_paths::sessionChunkDir(id))) << "gone once the service had all of it";
}

// The service stops taking the account's tokens while it records (started
// again forgetful): the socket's refusal renews the token once through the
// app's refresh; the service refuses that too, and the session-expired
// dialog is asked for within seconds, though nothing else calls the service.
// No line says the socket came back, the refused token is not offered again,
// and the recording stays whole on disk for the same user's next sign-in.
TEST_F(SessionEndToEndTest, ATokenRefusedWhileRecordingIsRenewedOnceAndARefusedRenewalEndsTheSessionAtOnce) {
  ASSERT_NO_FATAL_FAILURE(signInWithIssuedTokens());
  ASSERT_TRUE(run(service->startRecording(std::string("Forgotten"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
  const std::string sid = *service->state.value().sessionId();
  for (int segment = 1; segment <= 4; ++segment) playSegment(segment);

  DefaultLogLevels defaultLevels;
  LogCapture log;
  const QString dataDir = env.env.tmp.filePath("dev");
  const auto port = quint16(QUrl(address).port());
  dev.process.terminate();
  ASSERT_TRUE(dev.process.waitForFinished(kTimeoutMs));
  dev.extraArgs = {"--forgetful"};
  ASSERT_TRUE(dev.startOn(port, dataDir, kTimeoutMs));
  const int64_t restartedAt = clock.monotonicMs();
  for (int segment = 5; segment <= 8; ++segment) playSegment(segment);
  ASSERT_TRUE(watch.runPaced([&] { return sessionExpired > 0; }, 30000)) << testing::joined(log.printedLines());
  EXPECT_LE(expiredAtMs - restartedAt, ChunkUploadManager::kReconnectLoopIntervalMs + 1000)
      << "told within seconds of the first refusal";
  EXPECT_EQ(refreshes(log), 1u);
  EXPECT_TRUE(log.contains("/authentication/refresh :: 401"));

  // Half a minute more of recording while the dialog waits for the user.
  const int64_t toldAt = clock.monotonicMs();
  for (int segment = 9; segment <= 12; ++segment) playSegment(segment);
  ASSERT_TRUE(watch.runPaced([&] { return clock.monotonicMs() - toldAt >= 30'000; }));
  EXPECT_EQ(sessionExpired, 1);
  EXPECT_EQ(refreshes(log), 1u) << "renewed once";
  const auto console = log.printedLines();
  std::cout << console.size() << " lines:\n" << testing::joined(console);
  for (const auto& line : console) {
    EXPECT_EQ(line.find("WebSocket reconnected"), std::string::npos) << line;
    EXPECT_EQ(line.find("Starting reconnection loop (", 0), std::string::npos) << line;
  }
  EXPECT_LE(console.size(), 30u) << testing::joined(console);
  const auto refusedSockets = dev.log().count(QStringLiteral("refused connection: invalid or expired token"));
  EXPECT_LE(refusedSockets, 3) << "the refused token is not offered again and again";

  // The user's "Ok": the recording is stopped and kept; the same user signs
  // in again and it reaches the service whole.
  ASSERT_TRUE(logoutForExpiredSession());
  const auto kept = KeptSessions::read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->sessionIds, std::vector<std::string>{sid});
  ASSERT_NO_FATAL_FAILURE(signInAgainUntilDelivered(sid));
  expectAudio(http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid))), 12, kSamplesPerChunk);
}

// The service ends the access token early while it records, and its refresh
// token still works: the socket's refusal renews the token once, the socket
// is back with the new one at once, and the recording goes on whole.
TEST_F(SessionEndToEndTest, ATokenRefusedWhileRecordingIsRenewedOnceAndTheRecordingGoesOnWhole) {
  ASSERT_NO_FATAL_FAILURE(signInWithIssuedTokens());
  const std::string before = *AppModel::getAppToken()->accessToken;
  ASSERT_TRUE(run(service->startRecording(std::string("Renewed"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
  const std::string sid = *service->state.value().sessionId();
  for (int segment = 1; segment <= 4; ++segment) playSegment(segment);

  LogCapture log;
  EXPECT_GE(http("/dev/auth/end-access-tokens", "{}").value("ended").toInt(), 1);
  http("/dev/audio-stream/faults", R"({"dropNow":true})");
  for (int segment = 5; segment <= 12; ++segment) playSegment(segment);
  ASSERT_TRUE(runUntil([&] { return socketConnected(); }));
  EXPECT_EQ(refreshes(log), 1u);
  EXPECT_TRUE(log.contains("/authentication/refresh :: 200"));
  EXPECT_NE(*AppModel::getAppToken()->accessToken, before);
  EXPECT_TRUE(log.contains("Live socket accepted with the renewed access token"));
  EXPECT_EQ(sessionExpired, 0);

  startDetached(service->stopRecording(), "stop");
  ASSERT_TRUE(runUntil([&] { return service->lastUploadedSessionId.value() == sid; }));
  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid)));
  EXPECT_TRUE(session.value("ended").toBool());
  expectAudio(session, 12, kSamplesPerChunk);
  EXPECT_EQ(refreshes(log), 1u);
}

// Ten seconds recorded in an earlier run and sent by the pending uploads:
// the console (at its default levels) says the upload's start and end in a
// few lines, not a line per chunk; the session's log file keeps them all.
TEST_F(SessionEndToEndTest, APendingUploadOfTwentyChunksPrintsAFewLinesNotOnePerChunk) {
  signInDevUser();
  const std::string id = "65f0c0ffee0000000000ac02";
  ASSERT_NO_FATAL_FAILURE(storeStoppedSession(id, "Twenty chunks", 20, 20));
  DefaultLogLevels defaultLevels;
  LogCapture log;

  PendingUploadSessionManager pending;
  std::vector<std::string> delivered;
  ASSERT_NO_FATAL_FAILURE(initializeUploads(pending, delivered));
  ASSERT_TRUE(run(pending.startSequentialUpload()));
  ASSERT_TRUE(runUntil([&] { return !delivered.empty(); }));
  ASSERT_TRUE(run(pending.notifyRecentCardAppeared(id)));
  drainEvents(5);

  const std::vector<std::string> upload = log.printedLines();
  std::cout << upload.size() << " lines:\n" << testing::joined(upload);
  EXPECT_EQ(testing::said(upload, "Chunk uploaded").lines, 0u) << testing::joined(upload);
  EXPECT_EQ(testing::said(upload, "Chunk ACK").lines, 0u);
  EXPECT_LE(upload.size(), 20u) << "a few lines for the session, not one per chunk";
  EXPECT_EQ(testing::said(upload, "Starting upload for session: " + id).lines, 1u);
  EXPECT_EQ(testing::said(upload, "END event ACK received for session: " + id).lines, 1u);
  expectAudio(http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(id))), 20, 0);
  // The session's log file, uploaded at its end, has a line for each chunk.
  QFile uploaded(env.env.tmp.filePath("dev/uploaded_logs/") + QString::fromStdString(id) + ".txt");
  ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
  EXPECT_EQ(uploaded.readAll().count("[UPLOAD] Chunk uploaded: "), 20);
}

// The REST calls go out on the real transport; a refresh's answer is held
// while `hold` is set, until released.
class HeldRefreshes final : public HttpTransport {
 public:
  explicit HeldRefreshes(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
  QCoro::Task<HttpResponse> send(HttpRequest request) override {
    const bool refresh = request.url.path() == QLatin1String("/authentication/refresh");
    auto answer = inner_->send(std::move(request));
    HttpResponse response = co_await std::move(answer);
    if (refresh && hold) {
      ++held_;
      auto gate = release_;
      auto released = gate->future();
      co_await std::move(released);
    }
    co_return response;
  }
  int held() const { return held_; }
  void release() {
    hold = false;
    std::exchange(release_, std::make_shared<Completer<bool>>())->complete(true);
  }
  bool hold = false;

 private:
  std::shared_ptr<HttpTransport> inner_;
  std::shared_ptr<Completer<bool>> release_ = std::make_shared<Completer<bool>>();
  int held_ = 0;
};

// The live socket is refused for a minute while the REST API takes and
// renews the same tokens (the socket service and the sign-in service
// disagree), in every way a service refuses: the upgrade answered 401 or
// 503, an "error" naming the token or refusing the resume on every socket.
// Every refusal is a failed attempt of the reconnection loop at its pace: no
// more sockets than the loop opens, a token refusal renewed once and said
// once, no session-expired dialog. Once the service takes sockets again the
// loop's next attempt finds it and the recording reaches the service whole
// with its END.
TEST_F(SessionEndToEndTest, ASocketRefusedForAMinuteIsRetriedAtTheLoopsPaceAndTheRecordingArrivesWhole) {
  struct Case {
    const char* refuse;
    const char* lift;
    QString refusedSocketLine;
    bool token;
  };
  const Case cases[] = {
      {R"({"refuseUpgrade":401,"dropNow":true})", R"({"refuseUpgrade":0})", QStringLiteral("refused upgrade "), true},
      {R"({"refuseTokens":true,"dropNow":true})", R"({"refuseTokens":false})",
       QStringLiteral("refused connection: invalid or expired token"), true},
      {R"({"refuseUpgrade":503,"dropNow":true})", R"({"refuseUpgrade":0})", QStringLiteral("refused upgrade "), false},
      {R"({"refuseResume":true,"dropNow":true})", R"({"refuseResume":false})",
       QStringLiteral("refused connection: resume refused"), false},
  };
  constexpr int64_t kRefusedMs = 60'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse);
    ASSERT_NO_FATAL_FAILURE(signInWithIssuedTokens());
    std::string sid;
    int segment = 0;
    ASSERT_NO_FATAL_FAILURE(startStreaming("Refused socket", sid, segment));

    DefaultLogLevels defaultLevels;
    LogCapture log;
    const auto socketsBefore = dev.log().count(c.refusedSocketLine);
    http("/dev/audio-stream/faults", c.refuse);
    const int64_t refusedAt = clock.monotonicMs();
    while (clock.monotonicMs() - refusedAt < kRefusedMs) playSegment(++segment);

    const auto sockets = dev.log().count(c.refusedSocketLine) - socketsBefore;
    const auto console = log.printedLines();
    std::cout << sockets << " refused sockets, " << console.size() << " lines:\n" << testing::joined(console);
    EXPECT_EQ(refreshes(log), c.token ? 1u : 0u) << "a token refusal is renewed once";
    EXPECT_GE(sockets, kRefusedMs / ChunkUploadManager::kReconnectLoopIntervalMs - 1) << "the loop went on trying";
    EXPECT_LE(sockets, kRefusedMs / ChunkUploadManager::kReconnectLoopIntervalMs + 2) << "at the loop's pace";
    EXPECT_EQ(sessionExpired, 0) << "the refresh works: the session has not expired";
    EXPECT_EQ(testing::said(console, "even with a renewed access token").lines, c.token ? 1u : 0u)
        << testing::joined(console);
    EXPECT_EQ(testing::said(console, "WebSocket reconnected").lines, 0u);
    EXPECT_EQ(testing::said(console, "connected successfully").lines, 0u) << "no socket was taken";
    EXPECT_LE(console.size(), 30u);

    ASSERT_NO_FATAL_FAILURE(liftThenStopWhole(c.lift, sid, segment));
    EXPECT_EQ(refreshes(log), c.token ? 1u : 0u);
  }
}

// The service refuses the live socket for three minutes (the upgrade answered
// 503) while the person records, and the network goes for 20 s in the
// middle of it. The live upload never gives up while recording; the
// network's return makes one attempt, which the service refuses as well, and
// the loop goes on at its pace. Once the service takes sockets again the
// loop's next attempt finds it, still during the recording, and after Stop
// the recording arrives whole with one END.
TEST_F(SessionEndToEndTest, ALiveSocketRefusedForThreeMinutesComesBackWithTheServiceWhileRecording) {
  std::string sid;
  int segment = 0;
  ASSERT_NO_FATAL_FAILURE(startStreaming("Long refusal", sid, segment));

  DefaultLogLevels defaultLevels;
  LogCapture log;
  const QString refusedLine = QStringLiteral("refused upgrade ");
  http("/dev/audio-stream/faults", R"({"refuseUpgrade":503,"dropNow":true})");
  const int64_t refusedAt = clock.monotonicMs();
  auto playUntil = [&](int64_t sinceRefusedMs) {
    while (clock.monotonicMs() - refusedAt < sinceRefusedMs) playSegment(++segment);
  };
  playUntil(90'000);
  setOnline(false);
  env.env.net->notify({ConnectionKind::none});
  playUntil(110'000);
  const auto beforeReturn = dev.log().count(refusedLine);
  setOnline(true);
  env.env.net->notify({ConnectionKind::wifi});
  playUntil(180'000);

  const auto afterReturn = dev.log().count(refusedLine) - beforeReturn;
  const auto console = log.printedLines();
  std::cout << afterReturn << " refused sockets after the network's return, " << console.size() << " lines:\n"
            << testing::joined(console);
  EXPECT_GE(afterReturn, 70'000 / ChunkUploadManager::kReconnectLoopIntervalMs - 1)
      << "the loop went on after the return's refused attempt";
  EXPECT_LE(afterReturn, 70'000 / ChunkUploadManager::kReconnectLoopIntervalMs + 2) << "at the loop's pace";
  EXPECT_EQ(testing::said(console, "giving up").lines, 0u) << testing::joined(console);
  EXPECT_EQ(testing::said(console, "Upload failed").lines, 0u);
  EXPECT_EQ(testing::said(console, "connected successfully").lines, 0u) << "no socket was taken";

  ASSERT_NO_FATAL_FAILURE(liftThenStopWhole(R"({"refuseUpgrade":0})", sid, segment));
  EXPECT_TRUE(pending.pendingSessions().empty()) << "the live upload delivered it, not the pending uploads";
}

// The service drops the socket twice within the loop's period, and the
// person stops right after the second drop, while the loop waits for its
// next tick: the stop's END reconnects at once instead of waiting for it.
TEST_F(SessionEndToEndTest, AStopRightAfterASecondDropSendsItsEndWithoutWaitingForTheLoop) {
  std::string sid;
  int segment = 0;
  ASSERT_NO_FATAL_FAILURE(startStreaming("Two drops", sid, segment));
  LogCapture log;
  http("/dev/audio-stream/faults", R"({"dropNow":true})");
  // A first drop is tried again at once (often before a look could see the
  // socket down): counted by the service's answers.
  ASSERT_TRUE(runUntil([&] { return log.count("WebSocket connected successfully") == 1 && socketConnected(); }));
  playSegment(++segment);
  http("/dev/audio-stream/faults", R"({"dropNow":true})");
  ASSERT_TRUE(runUntil([&] { return !socketConnected(); }));

  const int64_t stoppedAt = clock.monotonicMs();
  startDetached(service->stopRecording(), "stop");
  ASSERT_TRUE(watch.runPaced([&] { return log.contains("End event ACK received - Session complete"); }, 30000));
  EXPECT_LT(clock.monotonicMs() - stoppedAt, ChunkUploadManager::kReconnectLoopIntervalMs / 2)
      << "the END did not wait for the loop's next tick";
  ASSERT_TRUE(runUntil([&] { return service->lastUploadedSessionId.value() == sid; }));
  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid)));
  EXPECT_EQ(session.value("ends").toInt(), 1);
  expectAudio(session, segment, 2 * kSamplesPerChunk);
}

// A session stored by an earlier run, sent by the pending uploads while the
// socket refuses every token for a minute. The refresh's answer is held for
// its first 20 s: the attempts meanwhile wait for it and open no socket with
// the refused token; then the same bound on sockets and refreshes, and the
// session arrives whole once the service takes the socket.
TEST_F(SessionEndToEndTest, APendingUploadsSocketRefusingEveryRenewedTokenIsRetriedAtTheLoopsPace) {
  ASSERT_NO_FATAL_FAILURE(signInWithIssuedTokens());
  auto transport = std::make_shared<HeldRefreshes>(std::make_shared<QtHttpTransport>(&realClock));
  transport->hold = true;
  RestCommon::setTransport(transport);
  const std::string id = "65f0c0ffee0000000000ac03";
  ASSERT_NO_FATAL_FAILURE(storeStoppedSession(id, "Refused pending", 6, 6));
  http("/dev/audio-stream/faults", R"({"refuseUpgrade":401})");
  DefaultLogLevels defaultLevels;
  LogCapture log;

  PendingUploadSessionManager uploads;
  std::vector<std::string> delivered;
  ASSERT_NO_FATAL_FAILURE(initializeUploads(uploads, delivered));
  const int64_t startedAt = clock.monotonicMs();
  startDetached(uploads.startSequentialUpload(), "pending uploads");
  ASSERT_TRUE(watch.runPaced([&] { return transport->held() == 1; }, 30000));
  ASSERT_TRUE(watch.runPaced([&] { return clock.monotonicMs() - startedAt >= 20'000; }, 30000));
  EXPECT_EQ(dev.log().count(QStringLiteral("refused upgrade ")), 1) << "nothing opens while the renewal waits";
  transport->release();
  ASSERT_TRUE(watch.runPaced([&] { return clock.monotonicMs() - startedAt >= 60'000; }, 60000));

  const auto sockets = dev.log().count(QStringLiteral("refused upgrade "));
  const auto console = log.printedLines();
  std::cout << sockets << " refused sockets, " << console.size() << " lines:\n" << testing::joined(console);
  EXPECT_EQ(refreshes(log), 1u);
  EXPECT_GE(sockets, 40'000 / ChunkUploadManager::kReconnectLoopIntervalMs - 1);
  EXPECT_LE(sockets, 40'000 / ChunkUploadManager::kReconnectLoopIntervalMs + 3);
  EXPECT_EQ(sessionExpired, 0);
  EXPECT_EQ(testing::said(console, "connected successfully").lines, 0u);
  EXPECT_LE(console.size(), 30u);

  http("/dev/audio-stream/faults", R"({"refuseUpgrade":0})");
  ASSERT_TRUE(watch.runPaced([&] { return !delivered.empty(); }, 60000));
  expectAudio(http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(id))), 6, 0);
  EXPECT_EQ(refreshes(log), 1u);
}

TEST_F(SessionEndToEndTest, ARecordingAnsweredYesEndsWithAnEndCarryingItsDisclosureRecord) {
  testing::TempPrefs prefs;
  MessengerLink link;
  disclosure_test::CallStateTestHost callState(link.hostEnd());
  ChannelMuteController mute(link.engineEnd());
  auto gateway = std::make_shared<disclosure_test::FakeAlertsGateway>();
  gateway->capturing = {"Zoom.exe"};
  gateway->autoAnswer = ConsentAnswer::yes;
  RecordingPorts::setMeetingDetection(gateway);
  service->useMuteController(&mute);
  ASSERT_TRUE(run(service->disclosureSettings().setEnabled(true)));
  ASSERT_TRUE(runUntil([&] { return service->disclosureFlow() != nullptr; }));

  ASSERT_TRUE(run(service->startRecording(std::string("Consented"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
  const std::string sid = *service->state.value().sessionId();
  EXPECT_EQ(gateway->prompts, 1);
  for (int segment = 1; segment <= 3; ++segment) playSegment(segment);
  startDetached(service->stopRecording(), "stop");
  ASSERT_TRUE(runUntil([&] { return service->lastUploadedSessionId.value() == sid; }));
  RecordingPorts::setMeetingDetection(nullptr);

  QFile endFile(env.env.tmp.filePath("dev") + "/audio_stream/" + QString::fromStdString(sid) + ".end.json");
  ASSERT_TRUE(endFile.open(QIODevice::ReadOnly));
  const Json end = Json::parse(endFile.readAll().toStdString());
  ASSERT_TRUE(end.contains("disclosure")) << end.dump();
  const Json& disclosure = end["disclosure"];
  EXPECT_EQ(disclosure["method"], "userConfirmedInformed");
  EXPECT_EQ(disclosure["app"], "Zoom.exe");
  EXPECT_EQ(disclosure["apps"], Json::array({"Zoom.exe"}));
  EXPECT_EQ(disclosure["consentAnswer"], "yes");
  EXPECT_EQ(disclosure["restored"], "notNeeded");
  EXPECT_TRUE(disclosure["startedAt"].get<std::string>().ends_with("Z"));
  // The session's storage is cleared after the acknowledgement, record too.
  EXPECT_EQ(testing::runTask(DisclosureRecordStore::read(sid)), std::nullopt);
}

// An expired session's logout keeps a recording whose live upload still
// held the copy of a chunk the host could not write (the socket was refused
// when it was lost): the copy stays with the recording as a chunk file of
// its folder, and when the same user signs in again the pending uploads
// send it with the rest.
TEST_F(SessionEndToEndTest, AChunkCopyHeldAtAnExpiredSessionsLogoutIsKeptOnDiskAndSentAfterTheSignIn) {
  signInDevUser();
  ASSERT_TRUE(run(service->startRecording(std::string("Held copy"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
  const std::string sid = *service->state.value().sessionId();
  playSegment(1);
  playSegment(2);
  http("/dev/audio-stream/faults", R"({"refuseResume":true})");
  http("/dev/audio-stream/faults", R"({"dropNow":true})");
  ASSERT_TRUE(runUntil([&] { return !socketConnected(); }));
  env.host->loseNextChunks = 1;
  playSegment(3);
  playSegment(4);
  ASSERT_EQ(env.host->chunksLost.size(), 1u);
  const std::string lost = env.host->chunksLost.front();
  ASSERT_TRUE(run(service->pauseRecording()));

  ASSERT_TRUE(logoutForExpiredSession());

  // The copy is a chunk file of the kept folder, under the id it went on
  // the socket as (a frame's, just below the lost chunk's stamp), with its row.
  std::vector<std::string> copies;
  for (const QString& name : QDir(*session_paths::sessionChunkDir(sid)).entryList({"*.raw"}, QDir::Files)) {
    const std::string id = name.chopped(4).toStdString();
    if (chunkIdStamp(id).value_or(0) % 2 != 0) copies.push_back(id);
  }
  EXPECT_EQ(copies.size(), 1u);
  for (const auto& copy : copies) {
    EXPECT_LT(*chunkIdStamp(copy), *chunkIdStamp(lost));
    bool rowStored = false;
    for (const auto& c : UploadQueueStorage::getChunksForSession(sid)) rowStored = rowStored || c->chunkId == copy;
    EXPECT_TRUE(rowStored);
  }

  ASSERT_NO_FATAL_FAILURE(signInAgainUntilDelivered(sid));
  auto serviceSession = [&] { return http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid))); };
  const QJsonObject session = serviceSession();
  const QJsonObject positions = session.value("positionCoded").toObject();
  std::cout << "copy held at an expired session's logout: " << positions.value("missingSamples").toInteger()
            << " samples missing\n";
  EXPECT_EQ(session.value("ends").toInt(), 1);
  expectAudio(session, 4, kSamplesPerChunk);
}

}  // namespace
}  // namespace norvo
