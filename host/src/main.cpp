// Process entry of the host: one running instance per user (unless allowed
// otherwise), the main window with the main engine, then the event loop.

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "main_window.h"
#include "panels/tray_icon.h"
#include "quit_signals.h"
#include "single_instance.h"
#include "toolkit/engine.h"
#include "platform/console_categories.h"
#include "platform/diagnostics.h"
#include "platform/software_gl.h"
#include "toolkit/escape_controls.h"

namespace {

constexpr const char* kAllowMultipleInstancesVar = "NORVO_ALLOW_MULTIPLE_INSTANCES";

norvo::EngineProject MakeProject(const QStringList& arguments) {
  const QDir data(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data")));
  norvo::EngineProject project;
  project.assetsPath = data.filePath(QStringLiteral("assets"));
  project.icuDataPath = data.filePath(QStringLiteral("icudtl.dat"));
  project.appLibraryPath = data.filePath(QStringLiteral("app.so"));
  // Empty entry point: the app's default entry.
  for (const QString& argument : arguments) project.arguments.push_back(argument.toStdString());
  return project;
}

// The desktop entry's "Quit Norvo": tells the running client to quit, the
// way the tray's quit row does. Needs no display, and does nothing (exit 0)
// when no client runs.
int QuitRunningInstance(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  norvo::SingleInstance instance;
  if (!instance.HandOffOnly(norvo::kQuitCommand)) std::fprintf(stderr, "norvo: no running client to quit\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A console whose reader went away (a launcher or terminal that closed the
  // pipe), a dropped display or sound-server connection: each such write
  // fails with EPIPE where it is made, instead of ending the client.
  std::signal(SIGPIPE, SIG_IGN);
  norvo::installConsoleMessageHandler();
  norvo::installConsoleCategoryFilter();
  if (argc > 1 && std::strcmp(argv[1], norvo::kQuitCommand) == 0) return QuitRunningInstance(argc, argv);

  // Every file and folder the process makes is the user's alone (stores,
  // their journals, caches, logs); explicit modes elsewhere stay as they are.
  ::umask(077);
  // The panels place themselves, which only X11 allows (XWayland on a
  // Wayland desktop); Wayland itself stays the fallback.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb;wayland");
  // The app module's embedded browser shares GL contexts with the window;
  // this must be set before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("norvo"));
  QCoreApplication::setApplicationName(QStringLiteral("norvo"));
  // Every window's icon (_NET_WM_ICON) is the product's.
  QApplication::setWindowIcon(norvo::ProgramIcon());
  // Only the main window's own close ends the process; hidden panels and a
  // main window hidden to the tray must not.
  QApplication::setQuitOnLastWindowClosed(false);

  // The program's own path is not an argument of the app.
  QStringList arguments = QCoreApplication::arguments();
  if (!arguments.isEmpty()) arguments.removeFirst();

  // "--open" (the desktop entry's "Open Norvo") goes to a running client as
  // a command; a client that starts with it just opens, without it as a link.
  const bool open = !arguments.isEmpty() && arguments.first() == QLatin1String(norvo::kOpenCommand);
  if (open) arguments.removeFirst();

  std::unique_ptr<norvo::SingleInstance> instance;
  if (!qEnvironmentVariableIsSet(kAllowMultipleInstancesVar)) {
    instance = std::make_unique<norvo::SingleInstance>();
    std::string link = arguments.isEmpty() ? std::string() : arguments.first().toStdString();
    if (open) link = norvo::kOpenCommand;
    if (instance->Claim(link) == norvo::SingleInstance::Role::HandedOff) {
      // Whoever typed the command should see that something happened.
      std::fprintf(stderr, "norvo is already running; asked it to show its window\n");
      return 0;
    }
  }

  // A desktop session's SIGTERM at log-out and a terminal's SIGINT take the
  // same quit path as the tray's "Quit Norvo". Installed before the main
  // engine starts; a signal is delivered once the event loop runs, when the
  // window exists.
  std::unique_ptr<norvo::MainWindow> window;
  norvo::QuitSignals quitSignals([&window](int) {
    if (window)
      window->RequestQuit();
    else
      QCoreApplication::exit(0);
  });

  // Decided before any web view exists: the browser reads it once.
  norvo::PreferSoftwareDrawingWithoutGpu();
  window = std::make_unique<norvo::MainWindow>(MakeProject(arguments));
  if (!window->CreateAt(QStringLiteral("norvo"), QPoint(10, 10), QSize(1280, 720))) {
    std::fprintf(stderr, "norvo: cannot start: %s\n",
                 norvo::escapeControls(window->LastError().toStdString()).c_str());
    return 1;
  }
  window->SetQuitsOnDestroy(true);
  if (instance) {
    QObject::connect(instance.get(), &norvo::SingleInstance::handOff, window.get(),
                     [w = window.get()](const std::string& link) { w->HandleHandOff(link); });
  }
  qCInfo(lcHost).noquote() << "[host] main window ready";

  const int code = QApplication::exec();
  // The app ends its services (the main engine's shutdown entry) while every
  // engine exists, then the panels and the engines go.
  window.reset();
  return code;
}
