// The toast over the web shell's page on the test display, which runs no
// compositor: the screen under the toast's card shows the card, not the page.
// With a compositor announced (a window owning "_NET_WM_CM_S0") the toast
// keeps its fade and shadow, and still shows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWidget>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "common/event_loop.h"
#include "ui_kit/compositor.h"
#include "ui_kit/custom_toast.h"

namespace norvo {
namespace {

// Pixels as the X server holds them (what the screen shows), in the
// window's own coordinates.
QImage ScreenPixels(QWidget* window) {
  return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
}

xcb_connection_t* Connection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// Announces a compositor the way one does: an X window owning the screen's
// "_NET_WM_CM_S0" selection, for as long as it lives.
class AnnouncedCompositor {
 public:
  AnnouncedCompositor() : connection_(Connection()) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const char name[] = "_NET_WM_CM_S0";
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, sizeof(name) - 1, name), nullptr),
        &std::free);
    xcb_set_selection_owner(connection_, window_, atom->atom, XCB_CURRENT_TIME);
    xcb_flush(connection_);
  }
  ~AnnouncedCompositor() {
    xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t window_;
};

class ToastBackground : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs the test display";
    // The browser engine's sandbox cannot start as root.
    if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    window_.resize(800, 500);
    auto* layout = new QVBoxLayout(&window_);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QWebEngineView(&window_);
    layout->addWidget(view_);
    bool loaded = false;
    QObject::connect(view_, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    // A page in one strong colour, so any of it showing through is seen.
    view_->setHtml(QStringLiteral("<html><body style='margin:0;background:#ff00ff'></body></html>"));
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    ASSERT_TRUE(testing::waitUntil([&] { return loaded; }, 20000));
    ASSERT_TRUE(testing::waitUntil(
        [&] { return ScreenPixels(&window_).pixelColor(400, 300) == QColor(255, 0, 255); }, 20000));
    CustomToast::setReducedMotionForTesting(true);
  }
  void TearDown() override {
    CustomToast::dismiss();
    testing::waitUntil([] { return CustomToast::current() == nullptr; });
    CustomToast::setReducedMotionForTesting(std::nullopt);
  }

  // Shows the toast and waits until the screen shows its card's white.
  UIToastTransition* ShowAndWaitForTheCard() {
    CustomToast::show(view_, QStringLiteral("Respect privacy: Always ask before you record."));
    auto* toast = qobject_cast<UIToastTransition*>(CustomToast::current());
    EXPECT_NE(toast, nullptr);
    if (!toast) return nullptr;
    EXPECT_TRUE(testing::waitUntil([&] { return toast->animationValue() == 1.0; }));
    QPointer<QWidget> card = toast->findChild<QWidget*>(QStringLiteral("toastCard"));
    // Two parts of the card where it has neither text nor border: a band
    // along its top above the text, and a patch in its left padding.
    const bool white = testing::waitUntil([&] {
      if (!card) return false;
      const QPoint origin = card->mapTo(&window_, QPoint(0, 0));
      const QRect areas[] = {QRect(origin + QPoint(16, 3), QSize(card->width() - 60, 5)),
                             QRect(origin + QPoint(3, card->height() / 2 - 4), QSize(10, 8))};
      const QImage pixels = ScreenPixels(&window_);
      for (const QRect& area : areas)
        for (int y = area.top(); y <= area.bottom(); ++y)
          for (int x = area.left(); x <= area.right(); ++x)
            if (pixels.pixelColor(x, y) != QColor(Qt::white)) return false;
      return true;
    });
    EXPECT_TRUE(white) << "the page shows through the toast";
    return toast;
  }

  QWidget window_;
  QWebEngineView* view_ = nullptr;
};

TEST_F(ToastBackground, WithoutACompositorTheCardIsOpaqueOverThePage) {
  ASSERT_FALSE(compositorRunning()) << "the test display runs no compositor";
  UIToastTransition* toast = ShowAndWaitForTheCard();
  ASSERT_NE(toast, nullptr);
  EXPECT_FALSE(toast->translucent());
  EXPECT_EQ(toast->graphicsEffect(), nullptr);
  EXPECT_FALSE(toast->testAttribute(Qt::WA_TranslucentBackground));
}

TEST_F(ToastBackground, WithACompositorItKeepsItsFadeAndStillShows) {
  AnnouncedCompositor compositor;
  ASSERT_TRUE(compositorRunning());
  UIToastTransition* toast = ShowAndWaitForTheCard();
  ASSERT_NE(toast, nullptr);
  EXPECT_TRUE(toast->translucent());
  EXPECT_NE(toast->graphicsEffect(), nullptr);
}

}  // namespace
}  // namespace norvo
