// Draws the app's real screens into PNG files, for review:
//   norvo-screen-renderer --list
//   norvo-screen-renderer NAME OUT.png
// Runs on any Qt platform; scripts/screen-screenshots uses "offscreen".

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include "core/app_model.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "network_core/backend_dependencies.h"
#include "scene_registry.h"
#include "support/service_locator.h"
#include "support/tasks.h"
#include "ui_kit/fonts.h"
#include "ui_kit/mobile_theme.h"
#include "ui_kit/ui_kit_scope.h"

namespace norvo::screens {

std::map<QString, Scene>& sceneTable() {
  static std::map<QString, Scene> table;
  return table;
}

namespace {
// Lets layouts, animations and queued work run for `ms` of real time.
void settleFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}
}  // namespace

}  // namespace norvo::screens

int main(int argc, char** argv) {
  using namespace norvo;
  using namespace norvo::screens;
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 2 && args[1] == QLatin1String("--list")) {
    for (const auto& [name, scene] : sceneTable()) std::printf("%s\n", qPrintable(name));
    return 0;
  }
  if (args.size() != 3 || !sceneTable().count(args[1])) {
    std::fprintf(stderr, "usage: %s --list | NAME OUT.png\n", argv[0]);
    return 2;
  }
  // A store of its own, so no user's settings show up in the picture.
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
  qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
  bool ready = false;
  startDetached([&]() -> QCoro::Task<> {
    co_await AppModel::init(std::make_shared<PreferenceStore>(home.filePath("prefs.json")),
                            std::make_shared<DataProtector>(home.filePath("key")));
    ready = true;
  }());
  while (!ready) QApplication::processEvents();
  ensureAppFonts();
  // Screens look their services up; nothing they send goes anywhere.
  registerBackendDependencies(serviceLocator(), std::string("http://127.0.0.1:9/"));

  const Scene& scene = sceneTable()[args[1]];
  UIKitScope root(std::make_shared<MobileTheme>(), scene.build());
  root.resize(scene.size);
  root.show();
  settleFor(300);
  if (scene.settle) scene.settle(root.child());
  settleFor(600);
  const QImage image = root.grab().toImage();
  if (!image.save(args[2], "PNG")) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(args[2]));
    return 1;
  }
  return 0;
}
