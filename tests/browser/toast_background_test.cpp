// The toast over the web shell's page on a display without a compositor: the
// screen under the toast's card shows the card, not the page.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include "common/event_loop.h"
#include "ui_kit/custom_toast.h"
#include "ui_kit/compositor.h"

namespace norvo {
namespace {

// Pixels as the X server holds them (what the screen shows), in the
// window's own coordinates.
QImage ScreenPixels(QWidget* window) {
  return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST(ToastBackground, TheCardIsOpaqueOverThePageWithoutACompositor) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs the test display";
  ASSERT_FALSE(compositorRunning()) << "the test display runs no compositor";

  QWidget window;
  window.resize(800, 500);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(&window);
  layout->addWidget(view);
  bool loaded = false;
  QObject::connect(view, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
  // A page in one strong colour, so any of it showing through is seen.
  view->setHtml(QStringLiteral("<html><body style='margin:0;background:#ff00ff'></body></html>"));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(testing::waitUntil([&] { return loaded; }, 20000));
  ASSERT_TRUE(testing::waitUntil(
      [&] { return ScreenPixels(&window).pixelColor(400, 400) == QColor(255, 0, 255); }, 20000));

  CustomToast::setReducedMotionForTesting(true);
  CustomToast::show(view, QStringLiteral("Respect privacy: Always ask before you record."));
  QWidget* toast = CustomToast::current();
  ASSERT_NE(toast, nullptr);
  QWidget* card = toast->findChild<QWidget*>(QStringLiteral("toastCard"));
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(testing::waitUntil([&] { return toast->isVisible() && CustomToast::current() == toast; }));

  // A strip of the card left of its text (its inner padding) and the card's
  // middle row: the card's white, never the page.
  const QRect onCard(card->mapTo(&window, QPoint(4, 4)), QSize(8, card->height() - 8));
  bool white = false;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        const QImage pixels = ScreenPixels(&window);
        white = true;
        for (int y = onCard.top(); y <= onCard.bottom(); ++y)
          for (int x = onCard.left(); x <= onCard.right(); ++x)
            if (pixels.pixelColor(x, y) != QColor(Qt::white)) white = false;
        return white;
      },
      5000))
      << "the page shows through the toast";
  CustomToast::dismiss();
  testing::waitUntil([] { return CustomToast::current() == nullptr; });
  CustomToast::setReducedMotionForTesting(std::nullopt);
}

}  // namespace
}  // namespace norvo
