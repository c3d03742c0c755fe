// CPU of the real client while the "Logging you in" dialog waits on a
// browser sign-in that never comes back: the built `norvo` with its module in
// a throw-away home, "Continue with Google" and "I Agree" pressed over the
// accessibility bus, and the system browser played by an `xdg-open` first on
// PATH that opens nothing and exits 0. Over --seconds (default 10) of the
// dialog (its dots and the button's spinner moving) it reports the CPU-s of
// `norvo` and of every process below it, against the goal of 2 % of a core,
// and the painter complaints the console got meanwhile (none expected).
//
// Run under a display with a session bus (the accessibility bus comes with
// it), on a machine where the dev service's port (NORVO_DEV_PORT) is free:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/sign_in_wait_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/norvo_end_to_end.h"

namespace {

using norvo::testing::NorvoEndToEnd;
using norvo::testing::NorvoProcess;

int g_seconds = 10;
// 2 % of one core.
constexpr double kGoalShare = 0.02;

// utime + stime of `pid`, seconds; with `descendants`, of every process below
// it as well.
double cpuOf(qint64 pid, bool descendants) {
  struct Stat {
    qint64 parent = -1;
    double cpu = 0;
  };
  auto read = [](const QString& path, Stat& s) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return false;
    static const double ticks = double(::sysconf(_SC_CLK_TCK));
    s.parent = fields[1].toLongLong();
    s.cpu = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
    return true;
  };
  std::map<qint64, Stat> all;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool ok = false;
    const qint64 p = entry.toLongLong(&ok);
    Stat s;
    if (ok && read(QStringLiteral("/proc/%1/stat").arg(p), s)) all[p] = s;
  }
  double total = 0;
  for (const auto& [p, s] : all) {
    if (p == pid) {
      total += s.cpu;
      continue;
    }
    if (!descendants) continue;
    int depth = 0;
    for (qint64 up = s.parent; up > 1 && depth < 64; ++depth) {
      if (up == pid) {
        total += s.cpu;
        break;
      }
      auto it = all.find(up);
      up = it == all.end() ? -1 : it->second.parent;
    }
  }
  return total;
}

struct Rig {
  NorvoEndToEnd e2e;
  QTemporaryDir stubDir;
  std::unique_ptr<NorvoProcess> norvo;
};
Rig* g_rig = nullptr;

std::string startWaiting(Rig& rig) {
  if (auto missing = NorvoEndToEnd::missingEnvironment(); !missing.empty()) return missing;
  if (std::string failed = rig.e2e.setUp(); !failed.empty()) return failed;
  const QString stub = rig.stubDir.filePath("xdg-open");
  {
    QFile f(stub);
    if (!f.open(QIODevice::WriteOnly)) return "cannot write the stand-in opener";
    f.write("#!/bin/sh\nexit 0\n");
  }
  QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", rig.stubDir.path().toUtf8() + ":" + path);
  rig.norvo = rig.e2e.launch();
  qputenv("PATH", path);
  if (!NorvoEndToEnd::press(*rig.norvo, "Continue with Google", 60000)) return "no Google button";
  if (!NorvoEndToEnd::press(*rig.norvo, "I Agree", 60000)) return "no notice";
  if (!NorvoEndToEnd::findControl(*rig.norvo, "Cancel", 60000)) return "the dialog did not show";
  // The fade-in and the first layout are over.
  rig.norvo->WaitForExit(1000);
  return {};
}

void BM_SignInWait(benchmark::State& state) {
  Rig& rig = *g_rig;
  for (auto _ : state) {
    const qint64 pid = rig.norvo->Pid();
    const qsizetype outputBefore = rig.norvo->output().size();
    const double alone = cpuOf(pid, false), all = cpuOf(pid, true);
    QElapsedTimer wall;
    wall.start();
    while (wall.elapsed() < g_seconds * 1000) rig.norvo->WaitForExit(200);
    const double seconds = wall.elapsed() / 1000.0;
    const double norvo = cpuOf(pid, false) - alone, withChildren = cpuOf(pid, true) - all;
    const QByteArray output = rig.norvo->output().mid(outputBefore);
    state.SetIterationTime(seconds);
    state.counters["norvo_cpu_s"] = norvo;
    state.counters["norvo_and_children_cpu_s"] = withChildren;
    state.counters["goal_cpu_s"] = kGoalShare * seconds;
    state.counters["painter_lines"] = double(output.count("QPainter::"));
    state.counters["console_lines"] = double(output.count('\n'));
    std::printf("\n%.1f s of the dialog: norvo %.3f CPU-s, with its children %.3f CPU-s (goal %.3f): %s\n", seconds,
                norvo, withChildren, kGoalShare * seconds,
                withChildren <= kGoalShare * seconds ? "goal met" : "goal not met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      g_seconds = std::max(1, std::atoi(argv[i] + 10));
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  int status = 0;
  {
    QCoreApplication app(count, args.data());
    qunsetenv("QT_NO_GLIB");
    Rig rig;
    g_rig = &rig;
    const std::string failure = startWaiting(rig);
    if (!failure.empty()) {
      std::fprintf(stderr, "sign_in_wait_bench: %s\n", failure.c_str());
      status = 1;
    } else {
      benchmark::RegisterBenchmark("BM_SignInWait", BM_SignInWait)->Iterations(1)->UseManualTime()->Unit(
          benchmark::kSecond);
      benchmark::RunSpecifiedBenchmarks();
    }
    g_rig = nullptr;
  }
  benchmark::Shutdown();
  return status;
}
