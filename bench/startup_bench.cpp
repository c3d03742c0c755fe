// Start-up of the main window: from building the root view to the window
// being mapped, and to the web app's first page shown (the session handed
// over) against the dev service. Each repetition builds a fresh root view in
// one process; the first also starts the browser engine.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <memory>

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

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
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

std::unique_ptr<UIKitScope> buildRoot(AppRouter& router) {
  registerWebShellScreens();
  auto root = std::make_unique<UIKitScope>(std::make_shared<MobileTheme>(), new MyApp(nullptr, &router));
  root->resize(1024, 760);
  root->show();
  return root;
}

void BM_LaunchToMainWindowMapped(benchmark::State& state) {
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    AppRouter router;
    auto root = buildRoot(router);
    if (!spinUntil([&] { return root->windowHandle() && root->windowHandle()->isExposed(); })) {
      state.SkipWithError("the window was never mapped");
      return;
    }
    state.SetIterationTime(t.nsecsElapsed() / 1e9);
    root.reset();
    QCoreApplication::processEvents();
  }
}

void BM_LaunchToWebAppFirstPage(benchmark::State& state) {
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    AppRouter router;
    auto root = buildRoot(router);
    WebShellScreen* shell = nullptr;
    const bool shown = spinUntil([&] {
      if (!shell) shell = root->findChild<WebShellScreen*>();
      return shell && shell->revealed() && !shell->failed();
    });
    if (!shown) {
      state.SkipWithError("the web app's page never showed");
      return;
    }
    state.SetIterationTime(t.nsecsElapsed() / 1e9);
    root.reset();
    spinUntil([] { return false; }, 200);  // let the old view go
  }
}

BENCHMARK(BM_LaunchToMainWindowMapped)->Iterations(1)->Repetitions(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchToWebAppFirstPage)->Iterations(1)->Repetitions(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
  qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");  // measuring machines run as root
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);

  QProcess service;
  service.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"),
                {"--port", "0", "--data-dir", home.filePath("service")});
  if (!service.waitForStarted() || !service.waitForReadyRead(20000)) {
    std::fprintf(stderr, "startup_bench: the dev service did not start\n");
    return 1;
  }
  const QString address = QString::fromUtf8(service.readLine()).trimmed();
  WebAppEndpoint::setForTesting(QUrl(address));
  InAppShellWebController::install();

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
