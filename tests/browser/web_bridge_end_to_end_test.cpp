// The whole recording job from the web app: the dev service's page in the
// real browser engine under the test display presses Start, speech plays
// into the private PulseAudio daemon's microphone, the host's capture feeds
// the app's recorder, which streams to the dev service; the page sees the
// state and level events, Stop ends the session, and the service's WAV
// holds the speech. Pages of another origin and malformed ids reach nothing.

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QtEndian>
#include <cmath>
#include <unistd.h>

#include "audio/audio_recorder_host.h"
#include "audio/pulse_audio_backend.h"
#include "browser_test_support.h"
#include "common/dev_service.h"
#include "core/recording/recording_session_service.h"
#include "core/web_shell/in_app_shell_web_controller.h"
#include "core/web_shell/web_shell_bridge.h"
#include "data/services/native_audio_recording_service.h"
#include "data/services/recording_log_service.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "screens/screens_test_support.h"
#include "support/logging.h"
#include "toolkit/binary_messenger.h"
#include "upload_test_support.h"
#include "toolkit/session_paths.h"

namespace norvo::screens_test {
namespace {

constexpr int kTimeoutMs = 30000;

// Root mean square of the 16-bit samples in a WAV file's data chunk.
double wavRms(const QString& path, int64_t* samples) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray bytes = f.readAll();
  const qsizetype data = bytes.indexOf("data");
  if (data < 0) return -1;
  const qsizetype start = data + 8;
  double sum = 0;
  int64_t n = 0;
  for (qsizetype i = start; i + 1 < bytes.size(); i += 2, ++n) {
    const double v = qFromLittleEndian<qint16>(bytes.constData() + i);
    sum += v * v;
  }
  *samples = n;
  return n ? std::sqrt(sum / double(n)) : 0;
}

class WebBridgeEndToEndTest : public BrowserScreensTest {
 protected:
  void SetUp() override {
    BrowserScreensTest::SetUp();
    if (IsSkipped()) return;
    // The recording's stores, chunk folder and preferences live in a
    // private folder (the app model with them).
    env = std::make_unique<upload_test::UploadEnvironment>();
    env->setOnline(true);
    session_paths::setDocumentsDirOverride(env->tmp.filePath("docs"));
    ASSERT_TRUE(service.start(serviceData.path()));
    ASSERT_TRUE(other.start(otherData.path()));
    WebAppEndpoint::setForTesting(QUrl(service.address));
    RestCommon::setApiHost(QUrl(service.address).authority().toStdString());
    testing::useDevService(service.address);
    signInToDevService(service.address);
    InAppShellWebController::install();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    shell.reset();
    drainEvents();
    if (host) {
      host.reset();
      NativeAudioRecordingService::shutdown();
    }
    setDefaultLiveSocketEnvironment({});
    RecordingLogService::setBackend({});
    session_paths::setDocumentsDirOverride(QString());
    env.reset();
    ScreensTest::TearDown();
  }

  // The host's capture over the PulseAudio server, on a messenger link to
  // the app's recorder, writing chunks where the app reads them.
  void startAudioHost() {
    audio::AudioRecorderHost::Options o;
    o.backend = std::make_shared<audio::PulseAudioBackend>();
    o.documentsDir = session_paths::documentsDir().toStdString();
    host = std::make_unique<audio::AudioRecorderHost>(link.hostEnd(), nullptr, std::move(o));
    NativeAudioRecordingService::initialize(link.engineEnd());
  }

  // Opens the web shell and waits until the page said hello and was answered.
  QWebEnginePage* openWebApp() {
    shell = std::make_unique<WebShellScreen>();
    shell->resize(1024, 760);
    shell->show();
    EXPECT_TRUE(waitUntil([&] { return page() != nullptr; }, kTimeoutMs));
    EXPECT_TRUE(pageSays(page(), "document.getElementById('user') && document.getElementById('user').textContent",
                         "Signed in as Dev User <dev@norvo.local>"));
    EXPECT_TRUE(pageSays(page(), "!!(window.__norvoEvents && window.__norvoEvents['response app.hello'])", true));
    return page();
  }
  QWebEnginePage* page() const {
    return shell ? static_cast<InAppShellWebController&>(shell->controller()).page() : nullptr;
  }
  QString text(const char* id) const {
    return evalJs(page(), QStringLiteral("document.getElementById('%1').textContent").arg(QLatin1String(id))).toString();
  }
  QJsonObject devSession(const QString& id) {
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(QUrl(service.address + "/dev/audio-stream/sessions/" + id))));
    waitUntil([&] { return reply->isFinished(); }, kTimeoutMs);
    return QJsonDocument::fromJson(reply->readAll()).object();
  }

  std::unique_ptr<upload_test::UploadEnvironment> env;
  QTemporaryDir serviceData, otherData;
  testing::DevServiceProcess service, other;
  MessengerLink link;
  std::unique_ptr<audio::AudioRecorderHost> host;
  std::unique_ptr<WebShellScreen> shell;
};

TEST_F(WebBridgeEndToEndTest, ARecordingStartedInThePageStreamsSpeechToTheServiceUntilStop) {
  if (!audio::PulseAudioBackend::ServerReachable()) GTEST_SKIP() << "no PulseAudio server (see scripts/pulse-test-env)";
  for (const char* tool : {"paplay", "espeak-ng"})
    if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is missing";
  const QString speech = env->tmp.filePath("speech.wav");
  ASSERT_EQ(QProcess::execute("espeak-ng", {"-w", speech, "Good morning everyone, this is the weekly planning meeting."}),
            0);
  startAudioHost();
  QWebEnginePage* web = openWebApp();
  ASSERT_NE(web, nullptr);
  ASSERT_EQ(text("recState"), "idle");

  evalJs(web, "document.getElementById('title').value = 'Weekly planning'; document.getElementById('start').click();");
  ASSERT_TRUE(pageSays(web, "document.getElementById('recState').textContent", "recording"));
  const QString sessionId = text("recSession");
  ASSERT_EQ(sessionId.size(), 24) << sessionId.toStdString();

  QProcess player;
  player.start("paplay", {"--device=norvo_mic", speech});
  ASSERT_TRUE(player.waitForStarted(kTimeoutMs));
  ASSERT_TRUE(waitUntil([&] { return player.state() == QProcess::NotRunning; }, kTimeoutMs));
  ASSERT_EQ(player.exitCode(), 0);
  ASSERT_TRUE(pageSays(web, "(window.__norvoEvents['event recording.level'] || 0) > 2", true))
      << "level events that reached the page: "
      << evalJs(web, "String(window.__norvoEvents['event recording.level'])").toString().toStdString();
  // The level meter moved while the speech played.
  EXPECT_TRUE(pageSays(web, "(window.__norvoLevelPeak || 0) > 0", true));

  evalJs(web, "document.getElementById('stop').click();");
  ASSERT_TRUE(pageSays(web, "document.getElementById('recState').textContent !== 'recording'", true));
  ASSERT_TRUE(waitUntil([&] { return devSession(sessionId).value("ended").toBool(); }, kTimeoutMs))
      << QJsonDocument(devSession(sessionId)).toJson().toStdString();
  EXPECT_EQ(evalJs(web, "String(window.__norvoEvents['response recording.start'])").toString(), "1");
  EXPECT_EQ(evalJs(web, "String(window.__norvoEvents['response recording.stop'])").toString(), "1");

  // The service's file holds the speech: seconds of audio, far from silence.
  const QString wav = devSession(sessionId).value("wav").toString();
  int64_t samples = 0;
  const double rms = wavRms(wav, &samples);
  logLine("recorded " + std::to_string(samples) + " samples, rms " + std::to_string(rms));
  EXPECT_GT(samples, 24000) << wav.toStdString();
  EXPECT_GT(rms, 1000.0) << "the recording is (nearly) silent";
  // The envelope log shows both directions.
  EXPECT_TRUE(pageSays(web,
                       "Array.prototype.some.call(document.querySelectorAll('#envelopes li'),"
                       " function (li) { return li.textContent.indexOf('\"method\":\"recording.start\"') > 0; })",
                       true));
}

TEST_F(WebBridgeEndToEndTest, AnotherOriginStartsNothingAndAPathAsSessionIdDeletesNothing) {
  QWebEnginePage* web = openWebApp();
  ASSERT_NE(web, nullptr);

  // "../x" from the chunk folder names a folder of the user's: it stays.
  const QString victim = QDir(session_paths::audioRawRoot() + "/../x").absolutePath();
  ASSERT_TRUE(QDir().mkpath(victim));
  {
    QFile keep(victim + "/keep.txt");
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("mine");
  }
  evalJs(web, "send('uploads.cancel', { sessionId: '../x' });");
  ASSERT_TRUE(pageSays(web, "document.getElementById('error').textContent",
                       "Invalid argument(s): uploads.cancel requires the sessionId of a pending upload"));
  EXPECT_TRUE(QFile::exists(victim + "/keep.txt"));

  // A page of another origin (the same host, another port) never opens in
  // the view: it goes to the system browser, and the web app stays with its
  // bridge.
  const QString elsewhere = other.address + "/login";
  launcher.launched.clear();
  evalJs(web, "location.href = '" + elsewhere + "';");
  ASSERT_TRUE(waitUntil([&] { return !launcher.launched.empty(); }, kTimeoutMs));
  EXPECT_EQ(launcher.launched, std::vector<std::string>{elsewhere.toStdString()});
  drainEvents(200);
  EXPECT_EQ(evalJs(web, "location.port").toString(), QString::number(QUrl(service.address).port()));
  EXPECT_EQ(RecordingSessionService::instance().recorder(), nullptr);
  EXPECT_EQ(RecordingSessionService::instance().state.value().phase(), RecordingPhase::idle);
}

TEST_F(WebBridgeEndToEndTest, ADeeplyNestedMessageFromThePageIsRefusedAndTheBridgeGoesOn) {
  QWebEnginePage* web = openWebApp();
  ASSERT_NE(web, nullptr);
  LogCapture log;
  // The page builds each message itself: a request whose payload nests
  // that many objects ({"a": ...}), posted as the page's own text.
  for (const int depth : {1'000, 30'000, 200'000}) {
    SCOPED_TRACE(depth);
    const size_t before = log.lines().size();
    evalJs(web, QStringLiteral("(function () {"
                               "  var d = %1;"
                               "  var text = '{\"kind\":\"request\",\"id\":\"h\",\"method\":\"recording.getState\",\"payload\":'"
                               "      + '{\"a\":'.repeat(d) + 'null' + '}'.repeat(d + 1);"
                               "  NorvoNative.postMessage(text);"
                               "})();")
                    .arg(depth));
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto lines = log.lines();
          for (size_t i = before; i < lines.size(); ++i)
            if (lines[i].find("[WebShellBridge] Malformed message: ") != std::string::npos) return true;
          return false;
        },
        kTimeoutMs));
  }
  // Nothing was answered, and the bridge still answers the page.
  EXPECT_EQ(evalJs(web, "String(window.__norvoEvents['response recording.getState'])").toString(), "undefined");
  evalJs(web, "send('recording.getState');");
  EXPECT_TRUE(pageSays(web, "window.__norvoEvents['response recording.getState']", 1));
}

}  // namespace
}  // namespace norvo::screens_test
