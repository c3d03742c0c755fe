// Renders every panel view in its main states to PNG files, so a reviewer
// can see them without signing in or recording:
//   norvo-panel-screenshots OUT_DIR [SUFFIX]
// writes OUT_DIR/<scene><SUFFIX>.png. Run it under the display scale to
// picture (QT_SCALE_FACTOR); scripts/panel-screenshots runs it at 1 and 1.5.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cstdio>
#include <memory>

#include "popover_scenes.h"
#include "popup_pill_scenes.h"
#include "screenshot_scene.h"
#include "support/clock.h"
#include "ui_kit/fonts.h"

using namespace norvo;
using namespace norvo::screenshots;

namespace {

std::vector<Scene> allScenes() {
  std::vector<Scene> scenes;
  for (auto family : {meetingPopupScenes, recordingPillScenes, pillPopupScenes, trayPopoverScenes}) {
    auto more = family();
    scenes.insert(scenes.end(), more.begin(), more.end());
  }
  return scenes;
}

// The grabbed view inside the panel's rounded corners, transparent outside.
QImage cutToPanel(const QPixmap& grabbed, int radius) {
  QImage out(grabbed.size(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(grabbed.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  const QSizeF logical = QSizeF(grabbed.size()) / grabbed.devicePixelRatio();
  QPainterPath path;
  path.addRoundedRect(QRectF(QPointF(0, 0), logical), radius, radius);
  painter.setClipPath(path);
  painter.drawPixmap(QPointF(0, 0), grabbed);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The views draw with the fonts the program ships, as in the panels.
  ensureAppFonts();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR [SUFFIX]\n", argv[0]);
    return 2;
  }
  const QString outDir = QString::fromLocal8Bit(argv[1]);
  const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  QDir().mkpath(outDir);
  int failures = 0;
  for (const Scene& scene : allScenes()) {
    // A fixed moment, so the pictures do not change from run to run.
    FakeClock clock(1'765'000'000'000);
    setAppClock(&clock);
    {
      SceneHost host(clock);
      std::unique_ptr<QWidget> view(scene.build(host));
      view->setAttribute(Qt::WA_DontShowOnScreen);
      view->show();
      settle();
      const QImage image = cutToPanel(view->grab(), scene.cornerRadius);
      const QString path = QDir(outDir).filePath(scene.name + suffix + QStringLiteral(".png"));
      if (!image.save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        ++failures;
      } else {
        std::printf("%s\n", qPrintable(path));
      }
    }
    setAppClock(nullptr);
  }
  return failures == 0 ? 0 : 1;
}
