// Start-up of the client beside a minimal QWebEngineView window, both as new
// processes in the same run: from exec to the main window being mapped, and
// to the web app's page shown (for the client: the session handed over and
// the loading cover gone), against the dev service. Each iteration starts
// one client and one minimal view, taking turns at going first, so both see
// the same machine and the same warm disk cache.
//
// Counters per iteration (milliseconds): mapped and loaded for each, and
// the longest stall of the client's main thread between the window being
// mapped and the page being shown (the browser engine's start), and the
// longest but that one.
//
// Run under a display (xvfb-run) with the dev service built beside it:
//   startup_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWindow>
#include <cstdio>
#include <memory>

#include "platform/software_gl.h"
#include "core/app_model.h"
#include "core/my_app.h"
#include "core/web_shell/in_app_shell_web_controller.h"
#include "core/web_shell/web_app_endpoint.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "router/app_router.h"
#include "ui_kit/mobile_theme.h"
#include "ui_kit/ui_kit_scope.h"

namespace {

using namespace norvo;

QString g_self;
QString g_address;
QString g_home;

void say(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
}

// Runs the event loop (without spinning the processor) until `done`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  poll.start(1);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

template <typename T>
void runTask(QCoro::Task<T> task) {
  bool done = false;
  auto wrap = [](QCoro::Task<T> t, bool* d) -> QCoro::Task<> {
    co_await std::move(t);
    *d = true;
  };
  auto w = wrap(std::move(task), &done);
  spinUntil([&] { return done; });
}

// Measures the longest gap between two turns of the event loop.
class StallMeter {
 public:
  StallMeter() {
    QObject::connect(&tick_, &QTimer::timeout, [this] {
      const qint64 now = clock_.elapsed();
      if (running_) {
        const qint64 gap = now - last_;
        if (gap > longest_) {
          second_ = longest_;
          longest_ = gap;
        } else {
          second_ = std::max(second_, gap);
        }
      }
      last_ = now;
    });
    tick_.start(1);
    clock_.start();
  }
  void begin() {
    running_ = true;
    last_ = clock_.elapsed();
  }
  qint64 longest() const { return longest_; }
  // The longest but one: the longest is the browser engine's start, one
  // call into the engine that takes the main thread whole.
  qint64 second() const { return second_; }

 private:
  QTimer tick_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
  qint64 second_ = 0;
  bool running_ = false;
};

// Calls `exposed` once, when a window of the process is first exposed (the
// application's filter sees it whichever native window Qt made for it).
class ExposeWatch final : public QObject {
 public:
  explicit ExposeWatch(std::function<void()> exposed) : exposed_(std::move(exposed)) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (exposed_ && event->type() == QEvent::Expose && watched->isWindowType() &&
        static_cast<QWindow*>(watched)->isExposed())
      std::exchange(exposed_, nullptr)();
    return false;
  }

 private:
  std::function<void()> exposed_;
};

// ---- The two programs measured ------------------------------------------------

int runClient() {
  // As the program does before its first web view.
  PreferSoftwareDrawingWithoutGpu();
  WebAppEndpoint::setForTesting(QUrl(g_address));
  InAppShellWebController::install();
  runTask(AppModel::init());
  registerWebShellScreens();
  AppRouter router;
  UIKitScope root(std::make_shared<MobileTheme>(), new MyApp(nullptr, &router));
  root.resize(1024, 760);
  StallMeter stalls;
  // Told the moment the window is exposed, before anything the exposure
  // sets going runs, so what follows counts as after the map.
  bool mapped = false;
  ExposeWatch watch([&] {
    mapped = true;
    say("mapped");
    stalls.begin();
  });
  root.show();
  if (!spinUntil([&] { return mapped; })) return 2;
  WebShellScreen* shell = nullptr;
  if (!spinUntil([&] {
        if (!shell) shell = root.findChild<WebShellScreen*>();
        return shell && shell->revealed() && !shell->failed();
      }))
    return 3;
  say("loaded");
  std::printf("second %lld\n", static_cast<long long>(stalls.second()));
  std::printf("stall %lld\n", static_cast<long long>(stalls.longest()));
  std::fflush(stdout);
  return 0;
}

int runMinimalView() {
  QWebEngineView view;
  ExposeWatch watch([] { say("mapped"); });
  // The same page, already signed in, so it too loads once.
  QWebEngineScript session;
  session.setInjectionPoint(QWebEngineScript::DocumentCreation);
  session.setWorldId(QWebEngineScript::MainWorld);
  session.setSourceCode(QStringLiteral(
      "localStorage.setItem('norvo_app_token', '{\"access_token\":\"a\",\"refresh_token\":\"r\"}');"
      "localStorage.setItem('norvo_user', '{\"name\":\"Dev User\",\"email\":\"dev@norvo.local\"}');"));
  view.page()->scripts().insert(session);
  bool loaded = false;
  QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
  view.resize(1024, 760);
  view.show();
  view.load(QUrl(g_address + "/"));
  if (!spinUntil([&] { return loaded; })) return 3;
  say("loaded");
  return 0;
}

// ---- The parent ------------------------------------------------------------------

struct Launch {
  double mappedMs = -1;
  double loadedMs = -1;
  double stallMs = -1;
  double secondStallMs = -1;
};

Launch launch(const char* which) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  Launch out;
  QByteArray text;
  QElapsedTimer t;
  t.start();
  child.start(g_self, {QStringLiteral("--child=%1").arg(QLatin1String(which)), "--address=" + g_address});
  QElapsedTimer limit;
  limit.start();
  while (limit.elapsed() < 60000) {
    if (!child.waitForReadyRead(60000)) break;
    const double at = t.nsecsElapsed() / 1e6;
    text += child.readAllStandardOutput();
    if (out.mappedMs < 0 && text.contains("mapped\n")) out.mappedMs = at;
    if (out.loadedMs < 0 && text.contains("loaded\n")) out.loadedMs = at;
    if (const int second = text.indexOf("second "); second >= 0 && text.indexOf('\n', second) > second)
      out.secondStallMs = text.mid(second + 7, text.indexOf('\n', second) - second - 7).toDouble();
    const int stall = text.indexOf("stall ");
    if (stall >= 0 && text.indexOf('\n', stall) > stall) {
      out.stallMs = text.mid(stall + 6, text.indexOf('\n', stall) - stall - 6).toDouble();
      break;
    }
    if (out.loadedMs >= 0 && QLatin1String(which) == QLatin1String("minimal")) break;
  }
  child.kill();
  child.waitForFinished(10000);
  return out;
}

void BM_StartupBesideMinimalWebView(benchmark::State& state) {
  int turn = 0;
  for (auto _ : state) {
    Launch client, minimal;
    if (turn++ % 2 == 0) {
      client = launch("client");
      minimal = launch("minimal");
    } else {
      minimal = launch("minimal");
      client = launch("client");
    }
    if (client.loadedMs < 0 || minimal.loadedMs < 0) {
      state.SkipWithError("a window or page never showed");
      return;
    }
    state.SetIterationTime(client.loadedMs / 1e3);
    state.counters["client_mapped_ms"] = client.mappedMs;
    state.counters["minimal_mapped_ms"] = minimal.mappedMs;
    state.counters["client_loaded_ms"] = client.loadedMs;
    state.counters["minimal_loaded_ms"] = minimal.loadedMs;
    state.counters["mapped_ratio"] = client.mappedMs / minimal.mappedMs;
    state.counters["loaded_ratio"] = client.loadedMs / minimal.loadedMs;
    state.counters["client_stall_after_map_ms"] = client.stallMs;
    state.counters["client_second_stall_ms"] = client.secondStallMs;
  }
}

BENCHMARK(BM_StartupBesideMinimalWebView)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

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

  const QString child = argValue(argc, argv, "child");
  if (!child.isEmpty()) {
    g_address = argValue(argc, argv, "address");
    QApplication app(argc, argv);
    return child == QLatin1String("client") ? runClient() : runMinimalView();
  }

  // One throw-away home for the whole run: the client finds its session
  // there, and both programs' browser profiles warm up alike.
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
  qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
  QApplication app(argc, argv);
  g_self = QCoreApplication::applicationFilePath();

  QProcess service;
  service.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"),
                {"--port", "0", "--data-dir", home.filePath("service")});
  if (!service.waitForStarted() || !service.waitForReadyRead(20000)) {
    std::fprintf(stderr, "startup_bench: the dev service did not start\n");
    return 1;
  }
  g_address = QString::fromUtf8(service.readLine()).trimmed();

  runTask(AppModel::init());
  AppToken token;
  token.accessToken = "bench-access";
  token.refreshToken = "bench-refresh";
  runTask(AppModel::saveAppToken(token));
  UserDo user;
  user.name = "Dev User";
  user.email = "dev@norvo.local";
  runTask(AppModel::saveUser(user));

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  service.kill();
  service.waitForFinished();
  return 0;
}
