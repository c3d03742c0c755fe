#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "host/panel_test_support.h"
#include "panels/panel_geometry.h"
#include "panels/tray_popover_window.h"

namespace norvo {
namespace {

using testing::ChannelEnd;
using testing::drainEvents;
using testing::waitUntil;

// The tray as a test drives it: clicks on demand and a chosen icon place.
class ScriptedTrayIcon final : public TrayIcon {
 public:
  bool Add(const QString& tip) override {
    added = accepts;
    if (added) this->tip = tip;
    return added;
  }
  void SetTip(const QString& text) override { tip = text; }
  void Remove() override { added = false; }
  std::optional<QRect> Rect() const override { return rect; }
  void Click() { Clicked(); }
  void ClickAt(QPoint physical) { Clicked(physical); }

  bool accepts = true;
  bool added = false;
  QString tip;
  std::optional<QRect> rect;
};

class TrayPopoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto icon = std::make_unique<ScriptedTrayIcon>();
    icon_ = icon.get();
    main_window_.setWindowTitle(QStringLiteral("main"));
    popover_ = std::make_unique<TrayPopoverWindow>(testing::StandInProject(), main_.hostEnd(), &main_window_,
                                                   std::move(icon), clock_);
    ASSERT_TRUE(popover_->CreateAt(QStringLiteral("Norvo Tray"), QPoint(0, 0), QSize(320, 480)));
    view_ = std::make_unique<ChannelEnd>(testing::EngineEnd("trayPopoverMain"), kTrayPopoverChannel);
    app_ = std::make_unique<ChannelEnd>(main_.engineEnd(), kTrayNativeChannel);
  }

  // Some other window of the desktop takes the activation.
  void ActivateOther() {
    other_.setGeometry(10, 10, 100, 100);
    other_.show();
    other_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other_));
  }

  FakeClock clock_;
  MessengerLink main_;
  QWidget main_window_;
  QWidget other_;
  ScriptedTrayIcon* icon_ = nullptr;
  std::unique_ptr<TrayPopoverWindow> popover_;
  std::unique_ptr<ChannelEnd> view_;
  std::unique_ptr<ChannelEnd> app_;
};

TEST_F(TrayPopoverTest, IconClicksToggleThePopoverBesideTheIcon) {
  EXPECT_TRUE(icon_->added);
  EXPECT_EQ(icon_->tip, QStringLiteral("Norvo"));
  const QRect work = popover_->WorkArea();
  const QRect screen = PhysicalScreenRect(QGuiApplication::primaryScreen(), false);
  // An icon low on the screen (the panel is at the bottom): the popover
  // stands on the panel's side of the work area, its right edge on the icon's.
  icon_->rect = QRect(panels::RightEdge(work) - 200, panels::BottomEdge(work) - 28, 24, 24);

  icon_->Click();
  ASSERT_TRUE(popover_->IsVisible());
  const QRect placed = popover_->PlacedRect();
  EXPECT_EQ(placed, panels::TrayPopoverRect(screen, work, icon_->rect, popover_->Dpi()));
  EXPECT_EQ(panels::RightEdge(placed), panels::RightEdge(*icon_->rect));
  EXPECT_EQ(icon_->rect->y() - panels::BottomEdge(placed), popover_->Scale(8));
  EXPECT_TRUE(work.contains(placed));
  ASSERT_TRUE(waitUntil([&] { return app_->Count("popoverOpened") == 1; }));
  // The window really is there, wholly on the screen.
  EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(popover_->frameGeometry()));

  icon_->Click();
  EXPECT_FALSE(popover_->IsVisible());
  ASSERT_TRUE(waitUntil([&] { return app_->Count("popoverClosed") == 1; }));

  // A tray that gives no geometry: next to the point clicked, here at the
  // top left, so below it with its left edge there.
  icon_->rect.reset();
  const QPoint click(work.x() + 40, work.y() + 6);
  icon_->ClickAt(click);
  ASSERT_TRUE(popover_->IsVisible());
  EXPECT_EQ(popover_->PlacedRect(),
            panels::TrayPopoverRect(screen, work, QRect(click, QSize(1, 1)), popover_->Dpi()));
  EXPECT_EQ(popover_->PlacedRect().topLeft(), QPoint(click.x(), click.y() + 1 + popover_->Scale(8)));
}

TEST_F(TrayPopoverTest, EscapeAndAClickOutsideCloseThePopover) {
  other_.setGeometry(10, 10, 100, 100);
  other_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other_));

  icon_->Click();
  ASSERT_TRUE(popover_->IsVisible());
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : popover_.get(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return !popover_->IsVisible(); }));
  ASSERT_TRUE(waitUntil([&] { return app_->Count("popoverClosed") == 1; }));
  // Closed, not torn down: it opens again with its engine.
  clock_.advance(TrayPopoverWindow::kReopenGuardMs);
  icon_->Click();
  ASSERT_TRUE(popover_->IsVisible());
  EXPECT_NE(popover_->PanelEngine(), nullptr);

  // A press anywhere outside (here on another window) closes it. Sent the
  // way the display sends it, through the window system.
  QTest::mouseClick(other_.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
  ASSERT_TRUE(waitUntil([&] { return !popover_->IsVisible(); }));
  ASSERT_TRUE(waitUntil([&] { return app_->Count("popoverClosed") == 2; }));
  // A press inside does not.
  clock_.advance(TrayPopoverWindow::kReopenGuardMs);
  icon_->Click();
  ASSERT_TRUE(popover_->IsVisible());
  QTest::mouseClick(popover_->windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
  drainEvents();
  EXPECT_TRUE(popover_->IsVisible());
  EXPECT_EQ(app_->Count("popoverClosed"), 2);
}

TEST_F(TrayPopoverTest, AClickThatFollowsALossOfActivationWithin300msIsDropped) {
  other_.setGeometry(10, 10, 100, 100);
  other_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other_));
  icon_->Click();
  ASSERT_TRUE(popover_->IsVisible());

  // Clicking the icon while open first reaches the popover as a press
  // outside it (closing it), then arrives as a click: it stays closed.
  QTest::mouseClick(other_.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
  ASSERT_TRUE(waitUntil([&] { return !popover_->IsVisible(); }));
  ASSERT_TRUE(waitUntil([&] { return app_->Count("popoverClosed") == 1; }));
  clock_.advance(299);
  icon_->Click();
  EXPECT_FALSE(popover_->IsVisible());

  clock_.advance(1);
  icon_->Click();
  EXPECT_TRUE(popover_->IsVisible());
}

TEST_F(TrayPopoverTest, TheDesktopEntrysActionsRunAsTheTraysKeys) {
  popover_->RunTrayAction("quit");
  popover_->RunTrayAction("");
  ASSERT_TRUE(waitUntil([&] { return app_->Count("action") == 1; }));
  EXPECT_EQ(app_->Last("action"), EncodableValue(EncodableMap{{"key", "quit"}}));
}

TEST_F(TrayPopoverTest, StateLevelActionsAndTheMainEnginesRequests) {
  const EncodableMap state{{"isRecording", true}, {"title", "Weekly <i>sync</i>"}};
  EXPECT_TRUE(app_->Call("pushState", state).isSuccess());
  drainEvents();
  // Relayed at once, shown or not.
  EXPECT_EQ(view_->Count("setState"), 1);
  EXPECT_EQ(view_->Last("setState"), EncodableValue(state));
  app_->Call("pushLevel", EncodableMap{{"level", 0.5}});
  drainEvents();
  EXPECT_EQ(view_->Count("level"), 0);  // hidden

  icon_->Click();
  drainEvents();
  EXPECT_EQ(view_->Count("setState"), 2);  // again before showing
  app_->Call("pushLevel", EncodableMap{{"level", 0.5}});
  app_->Call("pushLevel", EncodableMap{{"level", int32_t{1}}});
  drainEvents();
  ASSERT_EQ(view_->Count("level"), 2);
  EXPECT_EQ(view_->calls[view_->calls.size() - 2].arguments, EncodableValue(EncodableMap{{"level", 0.5}}));
  EXPECT_EQ(view_->Last("level"), EncodableValue(EncodableMap{{"level", 0.0}}));

  view_->Call("ready");
  drainEvents();
  EXPECT_EQ(view_->Count("setState"), 3);

  // An action that asks to stay open is forwarded with its key alone.
  view_->Call("action", EncodableMap{{"key", "pause_recording"}, {"closePopover", false}});
  ASSERT_TRUE(waitUntil([&] { return app_->Count("action") == 1; }));
  EXPECT_EQ(app_->Last("action"), EncodableValue(EncodableMap{{"key", "pause_recording"}}));
  EXPECT_TRUE(popover_->IsVisible());
  // An empty key forwards nothing and closes.
  view_->Call("action", EncodableMap{{"key", ""}});
  EXPECT_FALSE(popover_->IsVisible());
  icon_->Click();
  view_->Call("action", EncodableValue("open"));  // not a map: closes all the same
  EXPECT_FALSE(popover_->IsVisible());
  icon_->Click();
  app_->Call("closePopover");
  EXPECT_FALSE(popover_->IsVisible());
  drainEvents();
  EXPECT_EQ(app_->Count("action"), 1);
  EXPECT_EQ(app_->Count("popoverClosed"), 3);

  for (const char* ignored : {"setIcon", "setTitle"}) EXPECT_TRUE(app_->Call(ignored, {}).isSuccess());
  EXPECT_EQ(app_->Call("nope").kind, MethodResult::Kind::notImplemented);
  EXPECT_EQ(view_->Call("nope").kind, MethodResult::Kind::notImplemented);
}

TEST_F(TrayPopoverTest, TipIsCutAndTheIconGoesAtDispose) {
  app_->Call("setTooltip", EncodableMap{{"tooltip", std::string(200, 'x')}});
  EXPECT_EQ(icon_->tip, QString(127, QChar('x')));
  app_->Call("setTooltip", EncodableMap{{"tooltip", int32_t{4}}});
  EXPECT_EQ(icon_->tip, QString());
  app_->Call("setTooltip", EncodableValue("not a map"));
  EXPECT_EQ(icon_->tip, QString());

  EXPECT_TRUE(app_->Call("disposeTray").isSuccess());
  EXPECT_FALSE(icon_->added);
  EXPECT_FALSE(popover_->IconAdded());
  EXPECT_TRUE(app_->Call("setTooltip", EncodableMap{{"tooltip", "later"}}).isSuccess());
  EXPECT_EQ(icon_->tip, QString());
}

TEST_F(TrayPopoverTest, MainWindowIsEffectivelyVisibleOnlyInFront) {
  auto visible = [&] { return app_->Call("mainWindowEffectivelyVisible").value; };
  EXPECT_EQ(visible(), EncodableValue(false));  // hidden
  main_window_.setGeometry(100, 100, 400, 300);
  main_window_.show();
  main_window_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&main_window_));
  EXPECT_EQ(visible(), EncodableValue(true));
  ActivateOther();
  EXPECT_EQ(visible(), EncodableValue(false));  // visible, not in front
  main_window_.showMinimized();
  EXPECT_EQ(visible(), EncodableValue(false));
}

TEST(TrayMarkupTest, TipsShowAsWrittenOnEveryTray) {
  EXPECT_EQ(PlainTrayTip(QStringLiteral("Recording <b>x</b>"), false), QStringLiteral("Recording <b>x</b>"));
  EXPECT_EQ(PlainTrayTip(QStringLiteral("Recording <b>x</b>"), true),
            QStringLiteral("<qt>Recording &lt;b&gt;x&lt;/b&gt;</qt>"));
  EXPECT_EQ(PlainTrayTip(QStringLiteral("Norvo"), true), QStringLiteral("Norvo"));
}

}  // namespace
}  // namespace norvo
