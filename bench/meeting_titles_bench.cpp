// What over-long meeting titles from the service cost the client.
//
// BM_PanelLines/N: cutting a title of N characters to the two lines of a
// panel (elidedLines at 280 px). Only what the lines can hold is laid out,
// so the time stays the same from 1 024 characters to a million.
//
// BM_SignedInRestart/<title bytes>: the real client (the built `norvo` with
// its module, in a throw-away home with a signed-in user) started against
// the dev service, once with its usual titles (0) and once with every
// upcoming meeting titled 2 MB long (--meeting-title-bytes). Per start: the
// milliseconds until the web app's page shows (its title, through the
// browser engine's debugging port), until the tray popover (opened from the tray icon as
// soon as there is one) lists the service's meetings, and the client's peak
// resident memory (VmHWM). The goal: the page of a start with 2 MB titles
// within 1.3x of a plain one's; the run prints the times and the memory of
// both.
//
// Run under a display with a session bus (the accessibility bus comes with
// it), on a machine where the dev service's port (NORVO_DEV_PORT) is free:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/meeting_titles_bench
// Without them only BM_PanelLines runs.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/norvo_end_to_end.h"
#include "presentation/panels/common/panel_paint.h"

namespace {

using norvo::testing::NorvoEndToEnd;
using norvo::testing::NorvoProcess;

void BM_PanelLines(benchmark::State& state) {
  const QFont font = norvo::panels::panelFont(14, QFont::DemiBold);
  QString title;
  const QString run = QString::fromUtf8("R\u00e9union \u2013 \u4f1a\u8b70 ");
  while (title.size() < state.range(0)) title += run;
  title.truncate(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(norvo::panels::elidedLines(title, font, 280, 2));
  state.SetLabel(std::to_string(state.range(0)) + " characters");
}
BENCHMARK(BM_PanelLines)->Arg(1024)->Arg(64 * 1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Names of the controls of `process`'s windows that start with `prefix`.
size_t controlsStartingWith(NorvoProcess& process, const std::string& prefix) {
  size_t found = 0;
  for (const auto& window : norvo::platform::AtspiAccessibilityTree().WindowsOf(process.Pid()))
    norvo::platform::ForEachDescendant(window.element, 5000, [&](const norvo::platform::ElementPtr& e) {
      if (auto name = e->Name(); name && name->rfind(prefix, 0) == 0) ++found;
      return true;
    });
  return found;
}

// Whether the client shows the web app's page: the browser engine's
// debugging port lists a page with its title (the document was parsed).
// The page's own controls reach the accessibility bus only once something
// asks the page for them, so they are no signal of its showing.
bool pageShows(int debugPort) {
  QNetworkAccessManager network;
  std::unique_ptr<QNetworkReply> reply(
      network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(debugPort)))));
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(2000, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  for (const QJsonValue& target : QJsonDocument::fromJson(reply->readAll()).array()) {
    const QJsonObject t = target.toObject();
    const QString title = t.value("title").toString();
    if (t.value("type").toString() == "page" && title.contains(QStringLiteral("web app"))) return true;
  }
  return false;
}

// A port nobody listens on now.
int freePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

// The peak resident memory of `pid`, MB.
double peakMegabytes(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  return -1;
}

struct Start {
  double pageMs = -1, meetingsMs = -1, peakMb = -1;
};

// One signed-in start of the client against `rig`'s service.
Start startOnce(NorvoEndToEnd& rig, const std::string& meetingPrefix) {
  Start out;
  QElapsedTimer clock;
  clock.start();
  const int debugPort = freePort();
  rig.setEnv("QTWEBENGINE_REMOTE_DEBUGGING", QStringLiteral("127.0.0.1:%1").arg(debugPort));
  auto norvo = rig.launch();
  bool clicked = false;
  QDeadlineTimer deadline(120000);
  while (!deadline.hasExpired() && norvo->process().state() != QProcess::NotRunning &&
         (out.pageMs < 0 || out.meetingsMs < 0)) {
    if (!clicked) clicked = rig.clickTrayIcon(QPoint(1900, 10), 200);
    if (out.pageMs < 0 && pageShows(debugPort)) out.pageMs = double(clock.elapsed());
    if (clicked && out.meetingsMs < 0 && controlsStartingWith(*norvo, meetingPrefix) >= 3)
      out.meetingsMs = double(clock.elapsed());
    norvo->WaitForExit(20);
  }
  out.peakMb = peakMegabytes(norvo->Pid());
  norvo->Signal(SIGTERM);
  norvo->WaitForExit(30000);
  return out;
}

std::map<int64_t, Start> g_means;

void BM_SignedInRestart(benchmark::State& state) {
  const int64_t titleBytes = state.range(0);
  NorvoEndToEnd rig;
  if (std::string failed = rig.setUp({"--meeting-title-bytes", QString::number(titleBytes)}); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  if (!rig.signIn()) {
    state.SkipWithError("cannot seed the signed-in user");
    return;
  }
  // A first start makes the browser's profile and caches, as any earlier run
  // of a signed-in user did.
  (void)startOnce(rig, titleBytes > 0 ? "Long title " : "Planning session ");
  Start sum;
  int n = 0;
  for (auto _ : state) {
    const Start s = startOnce(rig, titleBytes > 0 ? "Long title " : "Planning session ");
    if (s.pageMs < 0 || s.meetingsMs < 0) {
      std::fprintf(stderr, "page %.0f ms, meetings %.0f ms\n", s.pageMs, s.meetingsMs);
      state.SkipWithError("the page or the popover's meetings did not show");
      return;
    }
    state.SetIterationTime(s.pageMs / 1000.0);
    sum.pageMs += s.pageMs;
    sum.meetingsMs += s.meetingsMs;
    sum.peakMb += s.peakMb;
    ++n;
  }
  const Start mean{sum.pageMs / n, sum.meetingsMs / n, sum.peakMb / n};
  state.counters["page_ms"] = mean.pageMs;
  state.counters["meetings_ms"] = mean.meetingsMs;
  state.counters["peak_mb"] = mean.peakMb;
  g_means[titleBytes] = mean;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  QApplication app(argc, argv);
  qunsetenv("QT_NO_GLIB");
  if (const std::string missing = NorvoEndToEnd::missingEnvironment(); missing.empty()) {
    benchmark::RegisterBenchmark("BM_SignedInRestart", BM_SignedInRestart)
        ->Arg(0)
        ->Arg(2 << 20)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  } else {
    std::fprintf(stderr, "meeting_titles_bench: no restart benchmark: %s\n", missing.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  if (g_means.count(0) && g_means.count(2 << 20)) {
    const Start& plain = g_means[0];
    const Start& big = g_means[2 << 20];
    const double ratio = big.pageMs / plain.pageMs;
    std::printf("\nsigned-in restart with 2 MB titles: page %.0f ms vs %.0f ms (%.2fx, goal 1.3x: %s); "
                "popover meetings %.0f vs %.0f ms; peak memory %.0f vs %.0f MB\n",
                big.pageMs, plain.pageMs, ratio, ratio <= 1.3 ? "met" : "not met", big.meetingsMs, plain.meetingsMs,
                big.peakMb, plain.peakMb);
  }
  benchmark::Shutdown();
  return 0;
}
