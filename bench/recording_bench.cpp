// CPU while recording, per second of audio: the client's web shell with its
// real browser engine, the host's capture over a private PulseAudio daemon
// and the app's recorder streaming to the dev service, all in this process,
// as in the client. Speech-like sound plays into the microphone all along,
// so the level meter keeps moving. Beside it, in the same run and over the
// same seconds, `parec` records the same two sources (the microphone and the
// speaker's monitor) at the same rate: the floor any recorder pays.
//
// Figures (CPU-s per audio-second): the client alone (this process, every
// thread), the client with its browser processes, and the two `parec`s;
// once with the main window shown and once with it hidden.
//
// Run under a display with a session bus; a private PulseAudio daemon is
// started unless PULSE_SERVER names one:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24"
//       build-release/bench/recording_bench --seconds=60
// --seconds is each phase's length (default 60); keep it short in CI.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QtEndian>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "audio/audio_recorder_host.h"
#include "audio/pulse_audio_backend.h"
#include "common/dev_service.h"
#include "core/app_model.h"
#include "core/web_shell/in_app_shell_web_controller.h"
#include "core/web_shell/web_app_endpoint.h"
#include "data/datasource/remote/rest_common.h"
#include "data/services/native_audio_recording_service.h"
#include "data/services/recording_log_service.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "toolkit/binary_messenger.h"
#include "upload_test_support.h"

namespace {

using namespace norvo;

int g_seconds = 60;

// ---- Processor time from /proc ----------------------------------------------------

// utime + stime of one process, in seconds; negative when it is gone.
double cpuSeconds(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = f.readAll();
  // The command name may hold blanks: fields are counted after its ")".
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return -1;
  return (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

qint64 parentOf(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = f.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  return fields.size() > 1 ? fields[1].toLongLong() : -1;
}

// Every process below `root`, with its processor time so far.
std::map<qint64, double> descendants(qint64 root, const std::vector<qint64>& except) {
  std::map<qint64, qint64> parents;
  for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool ok = false;
    const qint64 pid = name.toLongLong(&ok);
    if (ok) parents[pid] = parentOf(pid);
  }
  std::map<qint64, double> out;
  for (const auto& [pid, parent] : parents) {
    if (std::find(except.begin(), except.end(), pid) != except.end()) continue;
    for (qint64 up = parent; up > 1; up = parents.count(up) ? parents[up] : -1) {
      if (up == root) {
        out[pid] = cpuSeconds(pid);
        break;
      }
    }
  }
  return out;
}

double grown(const std::map<qint64, double>& before, const std::map<qint64, double>& after) {
  double sum = 0;
  for (const auto& [pid, t] : after) {
    if (t < 0) continue;
    auto it = before.find(pid);
    sum += t - (it == before.end() ? 0.0 : std::max(0.0, it->second));
  }
  return sum;
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  poll.start(20);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

QVariant evalJs(QWebEnginePage* page, const QString& script) {
  auto result = std::make_shared<std::optional<QVariant>>();
  page->runJavaScript(script, [result](const QVariant& v) { *result = v; });
  spinUntil([&] { return result->has_value(); }, 10000);
  return result->value_or(QVariant());
}

// Speech-like sound: a voiced tone whose loudness rises and falls a few
// times a second, 24 kHz mono.
bool writeSpeechLike(const QString& path, int seconds) {
  constexpr int kRate = 24000;
  const int samples = kRate * seconds;
  QByteArray data(samples * 2, Qt::Uninitialized);
  for (int i = 0; i < samples; ++i) {
    const double t = double(i) / kRate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t) * std::sin(2 * M_PI * 0.37 * t);
    const double v = envelope * (0.6 * std::sin(2 * M_PI * 180 * t) + 0.3 * std::sin(2 * M_PI * 720 * t));
    qToLittleEndian<qint16>(static_cast<qint16>(v * 12000), data.data() + 2 * i);
  }
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  auto u32 = [&](quint32 v) {
    char b[4];
    qToLittleEndian<quint32>(v, b);
    f.write(b, 4);
  };
  auto u16 = [&](quint16 v) {
    char b[2];
    qToLittleEndian<quint16>(v, b);
    f.write(b, 2);
  };
  f.write("RIFF");
  u32(36 + data.size());
  f.write("WAVEfmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  f.write("data");
  u32(data.size());
  f.write(data);
  return true;
}

// ---- The recording under measurement ------------------------------------------------

struct Rig {
  std::unique_ptr<upload_test::UploadEnvironment> env;
  testing::DevServiceProcess service;
  QTemporaryDir serviceData;
  MessengerLink link;
  std::unique_ptr<audio::AudioRecorderHost> host;
  std::unique_ptr<WebShellScreen> shell;
  std::vector<std::unique_ptr<QProcess>> parecs;
  std::unique_ptr<QProcess> player;
  QWebEnginePage* page() const {
    return shell ? static_cast<InAppShellWebController&>(shell->controller()).page() : nullptr;
  }
};
Rig* g_rig = nullptr;

std::string startRecording(Rig& rig) {
  rig.env = std::make_unique<upload_test::UploadEnvironment>();
  rig.env->setOnline(true);
  RecordingLogService::setDocumentsDir(rig.env->tmp.filePath("docs"));
  if (!rig.service.start(rig.serviceData.path())) return "the dev service did not start";
  WebAppEndpoint::setForTesting(QUrl(rig.service.address));
  RestCommon::setApiHost(QUrl(rig.service.address).authority().toStdString());
  testing::useDevService(rig.service.address);
  AppToken token;
  token.accessToken = testing::kDevToken;
  token.refreshToken = "bench-refresh";
  token.accessTokenExpiresAt = "2999-01-01T00:00:00";
  testing::runTask(AppModel::saveAppToken(token));
  UserDo user;
  user.name = "Dev User";
  user.email = "dev@norvo.local";
  testing::runTask(AppModel::saveUser(user));
  InAppShellWebController::install();

  audio::AudioRecorderHost::Options o;
  o.backend = std::make_shared<audio::PulseAudioBackend>();
  o.documentsDir = session_paths::documentsDir().toStdString();
  rig.host = std::make_unique<audio::AudioRecorderHost>(rig.link.hostEnd(), nullptr, std::move(o));
  NativeAudioRecordingService::initialize(rig.link.engineEnd());

  rig.shell = std::make_unique<WebShellScreen>();
  rig.shell->resize(1024, 760);
  rig.shell->show();
  if (!spinUntil([&] { return rig.shell->revealed() && rig.page(); }, 60000)) return "the web app never showed";
  if (!spinUntil([&] { return evalJs(rig.page(), "!!(window.__norvoEvents && window.__norvoEvents['response app.hello'])")
                                  .toBool(); },
                 30000))
    return "the page never said hello";

  const QString sound = rig.env->tmp.filePath("speech.wav");
  if (!writeSpeechLike(sound, 2 * g_seconds + 30)) return "cannot write the sound";
  rig.player = std::make_unique<QProcess>();
  rig.player->start("paplay", {"--device=norvo_mic", sound});
  if (!rig.player->waitForStarted(10000)) return "paplay did not start";

  evalJs(rig.page(), "document.getElementById('start').click();");
  if (!spinUntil([&] { return evalJs(rig.page(), "document.getElementById('recState').textContent").toString() ==
                              QLatin1String("recording"); },
                 30000))
    return "the recording did not start";

  for (const char* source : {"norvo_mic_in", "norvo_speaker.monitor"}) {
    auto p = std::make_unique<QProcess>();
    p->setStandardOutputFile(QProcess::nullDevice());
    p->start("parec", {QStringLiteral("--device=%1").arg(QLatin1String(source)), "--rate=24000", "--channels=1",
                       "--format=s16le", "--raw"});
    if (!p->waitForStarted(10000)) return "parec did not start";
    rig.parecs.push_back(std::move(p));
  }
  // Let start-up settle before anything is counted.
  spinUntil([] { return false; }, 3000);
  return {};
}

// One phase: the window as `shown` says, for g_seconds of audio.
void measure(benchmark::State& state, bool shown) {
  Rig& rig = *g_rig;
  if (shown) {
    rig.shell->show();
  } else {
    rig.shell->hide();
  }
  spinUntil([] { return false; }, 1000);
  for (auto _ : state) {
    const qint64 self = QCoreApplication::applicationPid();
    std::vector<qint64> parecPids;
    for (const auto& p : rig.parecs) parecPids.push_back(p->processId());
    parecPids.push_back(rig.player->processId());
    const double selfBefore = cpuSeconds(self);
    const auto childrenBefore = descendants(self, parecPids);
    std::map<qint64, double> parecBefore;
    for (const auto& p : rig.parecs) parecBefore[p->processId()] = cpuSeconds(p->processId());
    QElapsedTimer wall;
    wall.start();
    spinUntil([] { return false; }, g_seconds * 1000);
    const double audioSeconds = wall.nsecsElapsed() / 1e9;
    const double selfCpu = cpuSeconds(self) - selfBefore;
    const double children = grown(childrenBefore, descendants(self, parecPids));
    std::map<qint64, double> parecAfter;
    for (const auto& p : rig.parecs) parecAfter[p->processId()] = cpuSeconds(p->processId());
    const double parec = grown(parecBefore, parecAfter);
    state.SetIterationTime(audioSeconds);
    state.counters["client_cpu_per_audio_s"] = selfCpu / audioSeconds;
    state.counters["client_and_children_cpu_per_audio_s"] = (selfCpu + children) / audioSeconds;
    state.counters["parec_both_sources_cpu_per_audio_s"] = parec / audioSeconds;
    state.counters["level_events_sent"] =
        evalJs(rig.page(), "String(window.__norvoEvents['event recording.level'] || 0)").toString().toDouble();
  }
}

void BM_RecordingWindowShown(benchmark::State& state) { measure(state, true); }
void BM_RecordingWindowHidden(benchmark::State& state) { measure(state, false); }

QString argValue(int argc, char** argv, const char* name) {
  const QByteArray prefix = QByteArray("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (QByteArray(argv[i]).startsWith(prefix)) return QString::fromUtf8(argv[i] + prefix.size());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");  // measuring machines run as root
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (const QString s = argValue(argc, argv, "seconds"); !s.isEmpty()) g_seconds = std::max(1, s.toInt());
  // Google Benchmark refuses flags it does not know.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i)
    if (!QByteArray(argv[i]).startsWith("--seconds=")) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());

  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
  QString pulseDir;
  if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
    pulseDir = home.filePath("pulse");
    QProcess start;
    start.start(QStringLiteral(NORVO_SOURCE_DIR "/scripts/pulse-test-env"), {"start", pulseDir});
    if (!start.waitForFinished(30000) || start.exitCode() != 0) {
      std::fprintf(stderr, "recording_bench: no PulseAudio daemon\n");
      return 1;
    }
    for (const QByteArray& line : start.readAllStandardOutput().split('\n')) {
      const QByteArray l = line.startsWith("export ") ? line.mid(7) : line;
      const int eq = l.indexOf('=');
      if (eq > 0) qputenv(l.left(eq).constData(), l.mid(eq + 1));
    }
  }

  int status = 0;
  {
    QApplication app(count, args.data());
    Rig rig;
    g_rig = &rig;
    const std::string failure = startRecording(rig);
    if (!failure.empty()) {
      std::fprintf(stderr, "recording_bench: %s\n", failure.c_str());
      status = 1;
    } else {
      benchmark::RegisterBenchmark("BM_RecordingWindowShown", BM_RecordingWindowShown)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
      benchmark::RegisterBenchmark("BM_RecordingWindowHidden", BM_RecordingWindowHidden)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
      benchmark::Initialize(&count, args.data());
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rig.shell->show();
      evalJs(rig.page(), "document.getElementById('stop').click();");
      spinUntil([] { return false; }, 2000);
    }
    for (auto& p : rig.parecs) p->kill();
    if (rig.player) rig.player->kill();
    rig.shell.reset();
    if (rig.host) {
      rig.host.reset();
      NativeAudioRecordingService::shutdown();
    }
    g_rig = nullptr;
  }
  if (!pulseDir.isEmpty()) QProcess::execute(QStringLiteral(NORVO_SOURCE_DIR "/scripts/pulse-test-env"), {"stop", pulseDir});
  return status;
}
