#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCursor>
#include <QDateTime>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QTest>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/panel_test_support.h"
#include "panels/panel_geometry.h"
#include "panels/recording_pill_window.h"

namespace norvo {
namespace {

using testing::ChannelEnd;
using testing::drainEvents;
using testing::waitUntil;

// Owns one pill at a time. MakePill replaces it and its view end, while `main_`, `main_window_`
// and `app_` persist, so calls recorded on `app_` build up across every pill made in one test.
class RecordingPillTest : public ::testing::Test {
 protected:
  // Settings come first, so the pill made here reads test settings rather than real ones. The main
  // window gets a geometry but is never shown here, so each test starts with it hidden.
  void SetUp() override {
    testing::UseTestSettings();
    main_window_.setGeometry(200, 200, 400, 300);
    MakePill();
  }

  // Called again by tests that change settings, because the saved position is read only by a
  // freshly made pill.
  void MakePill() {
    // The old view end is released before the pill is replaced. The new one is looked up after
    // CreateAt so it belongs to the pill just made.
    view_.reset();
    // The level callback reads `level_` on each call, so a test can change the reported level
    // between clock ticks.
    pill_ = std::make_unique<RecordingPillWindow>(testing::StandInProject(), main_.hostEnd(), &main_window_, clock_,
                                                  [this] { return level_; });
    ASSERT_TRUE(pill_->CreateAt(QStringLiteral("Norvo Pill"), QPoint(0, 0), QSize(56, 214)));
    view_ = std::make_unique<ChannelEnd>(testing::EngineEnd("recordingPillMain"), kRecordingPillChannel);
    // Created only once, because `main_` outlives every pill; later pills talk to the same engine
    // end.
    if (!app_) app_ = std::make_unique<ChannelEnd>(main_.engineEnd(), kRecordingPillNativeChannel);
  }

  // Sends the full state map with a fixed "0:01" elapsed text. Tests that need a partial map call
  // "pushState" themselves.
  void Push(bool recording, bool compact = false) {
    app_->Call("pushState", EncodableMap{{"isRecording", recording}, {"compactLayout", compact}, {"elapsed", "0:01"}});
  }
  void ShowMainInFront() {
    main_window_.showNormal();
    main_window_.activateWindow();
    // Waiting for activation matters, because OnMainWindowChanged is checked only after the window
    // is really in front.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main_window_));
  }
  // Lists the "visible" flag of each "visibility" call the pill has sent to the engine so far, in
  // order. Events are drained first so queued calls are counted.
  std::vector<bool> VisibilityReports() {
    drainEvents();
    std::vector<bool> reports;
    for (const auto& c : app_->calls)
      if (c.method == "visibility") reports.push_back(*c.arguments.boolField("visible"));
    return reports;
  }
  // Clicks a point of `popup` given in its physical pixels.
  static void ClickPopupAt(PillPopup* popup, QPoint physical) {
    // QTest takes logical coordinates, so the physical point is divided by the popup's ratio: at
    // 1.5, (30, 45) becomes (20, 30).
    QTest::mouseClick(popup, Qt::LeftButton, {}, (QPointF(physical) / popup->Ratio()).toPoint());
  }

  // The pill's timers run on this clock, so time moves only when a test advances it.
  FakeClock clock_;
  MessengerLink main_;
  QWidget main_window_;
  double level_ = 0.25;
  std::unique_ptr<RecordingPillWindow> pill_;
  std::unique_ptr<ChannelEnd> view_;
  std::unique_ptr<ChannelEnd> app_;
};

// Visibility comes from two inputs: the engine's show/hide request and whether the main window is
// in front. Only actual changes are reported.
TEST_F(RecordingPillTest, VisibilityFollowsTheRequestAndTheMainWindow) {
  // Shown while the main window is hidden.
  app_->Call("show");
  EXPECT_TRUE(pill_->IsVisible());
  EXPECT_EQ(VisibilityReports(), std::vector<bool>{true});

  // The main window in front hides it; minimised or behind, it comes back.
  ShowMainInFront();
  pill_->OnMainWindowChanged();
  EXPECT_FALSE(pill_->IsVisible());
  main_window_.showMinimized();
  pill_->OnMainWindowChanged();
  EXPECT_TRUE(pill_->IsVisible());
  ShowMainInFront();
  pill_->OnMainWindowChanged();
  EXPECT_FALSE(pill_->IsVisible());
  // This repeated "show" changes nothing, so it adds no entry to the reports checked below.
  app_->Call("show");  // asked again while the main window is in front: stays hidden
  EXPECT_FALSE(pill_->IsVisible());
  main_window_.hide();
  pill_->OnMainWindowChanged();
  EXPECT_TRUE(pill_->IsVisible());
  // Five changes so far: shown, hidden by the main window, back when it was minimised, hidden
  // again, back when it was hidden.
  EXPECT_EQ(VisibilityReports(), (std::vector<bool>{true, false, true, false, true}));

  // "hide" withdraws it: the main window's changes no longer bring it back.
  app_->Call("hide");
  EXPECT_FALSE(pill_->IsVisible());
  pill_->OnMainWindowChanged();
  EXPECT_FALSE(pill_->IsVisible());
  app_->Call("show");
  EXPECT_TRUE(pill_->IsVisible());

  // So does the close button.
  pill_->ShowCloseButton();
  ASSERT_NE(pill_->CloseButton(), nullptr);
  ASSERT_TRUE(pill_->CloseButton()->isVisible());
  QTest::mouseClick(pill_->CloseButton(), Qt::LeftButton);
  EXPECT_FALSE(pill_->IsVisible());
  EXPECT_FALSE(pill_->CloseButton()->isVisible());
  pill_->OnMainWindowChanged();
  EXPECT_FALSE(pill_->IsVisible());
  // The three later entries (hide, show, close) follow the first five. A close with the main
  // window hidden reports false, just like "hide".
  EXPECT_EQ(VisibilityReports(), (std::vector<bool>{true, false, true, false, true, false, true, false}));
}

// A pill that was never shown reports nothing at all here, not even a false.
TEST_F(RecordingPillTest, NeverShownPillReportsNothingWhileTheMainWindowIsInFront) {
  ShowMainInFront();
  app_->Call("show");
  EXPECT_FALSE(pill_->IsVisible());
  EXPECT_TRUE(VisibilityReports().empty());
}

// Each case writes a different saved origin, builds a new pill and checks where its first showing
// lands. An unusable saved origin falls back to the default origin in the work area.
TEST_F(RecordingPillTest, FirstPlacementUsesTheSavedPositionWhenItIsUsable) {
  const QRect work = pill_->WorkArea();
  const double dpi = pill_->Dpi();
  const QSize size = panels::PillSize(false, false, dpi);
  const QPoint fallback = panels::PillDefaultOrigin(work, size, dpi);
  const QPoint inside = work.topLeft() + QPoint(100, 120);
  struct Case {
    const char* name;
    QVariant x, y;
    QPoint expected;
  };
  const Case cases[] = {
      {"missing", QVariant(), QVariant(), fallback},
      {"valid", inside.x(), inside.y(), inside},
      {"one missing", inside.x(), QVariant(), fallback},
      {"wrong type", QStringLiteral("left"), inside.y(), fallback},
      {"a list", QStringList{QStringLiteral("1"), QStringLiteral("2")}, inside.y(), fallback},
      {"partly off the work area: clamped", panels::RightEdge(work) - 10, inside.y(),
       QPoint(panels::RightEdge(work) - size.width(), inside.y())},
      {"on a monitor that is gone", -20000, -20000, fallback},
  };
  for (const auto& c : cases) {
    // Settings are reset for each case, so the keys left by one case do not leak into the next.
    testing::UseTestSettings();
    QSettings settings(QStringLiteral("norvo"), QStringLiteral("norvo"));
    if (c.x.isValid()) settings.setValue(QStringLiteral("recording_pill/originX"), c.x);
    if (c.y.isValid()) settings.setValue(QStringLiteral("recording_pill/originY"), c.y);
    settings.sync();
    MakePill();
    app_->Call("show");
    ASSERT_TRUE(pill_->IsVisible()) << c.name;
    EXPECT_EQ(pill_->PlacedRect(), QRect(c.expected, size)) << c.name;

    // Read once: a later placement keeps the window where it is.
    settings.setValue(QStringLiteral("recording_pill/originX"), inside.x() + 50);
    settings.sync();
    app_->Call("hide");
    app_->Call("show");
    EXPECT_EQ(pill_->PlacedRect().topLeft(), c.expected) << c.name;
  }
}

// The pill's height follows "isRecording" and "compactLayout". The level is sampled only while
// recording and visible.
TEST_F(RecordingPillTest, HeightFollowsRecordingAndLayoutAndTheLevelFlowsOnlyWhileRecordingAndVisible) {
  app_->Call("show");
  ASSERT_TRUE(pill_->IsVisible());
  // Expected sizes go through pill_->Scale, so they hold at whatever DPI the test display has.
  const int full = pill_->Scale(214);
  const int compact = pill_->Scale(150);
  // Before any state arrives the pill counts as not recording, and so takes the short height.
  EXPECT_EQ(pill_->PlacedRect().height(), compact);  // no state yet: not recording

  Push(true);
  EXPECT_EQ(pill_->PlacedRect().height(), full);
  EXPECT_EQ(pill_->PlacedRect().width(), pill_->Scale(56));
  Push(true, true);
  EXPECT_EQ(pill_->PlacedRect().height(), compact);
  Push(true);
  EXPECT_EQ(pill_->PlacedRect().height(), full);
  // Events are drained so the view's copy of the state has arrived before it is compared.
  drainEvents();
  EXPECT_EQ(view_->Last("setState"),
            EncodableValue(EncodableMap{{"isRecording", true}, {"compactLayout", false}, {"elapsed", "0:01"}}));

  // 100 ms ticks while recording and visible.
  EXPECT_TRUE(pill_->LevelTimerRunning());
  // Each 100 ms advance yields one sample. `level_` is changed between the two, so the second
  // sample must read 0.0.
  clock_.advance(100);
  level_ = 0.0;  // paused: the recorder reports 0
  clock_.advance(100);
  drainEvents();
  ASSERT_EQ(view_->Count("amplitude"), 2);
  EXPECT_EQ(view_->Last("amplitude"), EncodableValue(EncodableMap{{"level", 0.0}}));

  // Hidden: nothing.
  app_->Call("hide");
  // Hiding stops the timer, so a further second produces no samples.
  EXPECT_FALSE(pill_->LevelTimerRunning());
  clock_.advance(1000);
  drainEvents();
  EXPECT_EQ(view_->Count("amplitude"), 2);

  // Visible but not recording: nothing either; a map without the key counts as not recording.
  app_->Call("show");
  EXPECT_TRUE(pill_->LevelTimerRunning());
  // This map has no "isRecording" key. The pill treats it as not recording: it shrinks and stops
  // sampling even though it is visible.
  app_->Call("pushState", EncodableMap{{"elapsed", "0:02"}});
  EXPECT_EQ(pill_->PlacedRect().height(), compact);
  EXPECT_FALSE(pill_->LevelTimerRunning());
  clock_.advance(1000);
  drainEvents();
  EXPECT_EQ(view_->Count("amplitude"), 2);

  // "ready" re-sends the last map.
  const int before = view_->Count("setState");
  view_->Call("ready");
  drainEvents();
  EXPECT_EQ(view_->Count("setState"), before + 1);
  EXPECT_EQ(view_->Last("setState"), EncodableValue(EncodableMap{{"elapsed", "0:02"}}));
}

// A discard from the view is held back behind a confirmation popup. Only that popup's Discard
// button sends it to the engine.
TEST_F(RecordingPillTest, OnlyTheConfirmationsDiscardButtonForwardsTheDiscard) {
  app_->Call("show");
  Push(true);
  view_->Call("action", EncodableMap{{"key", "discard_recording"}});
  drainEvents();
  EXPECT_EQ(app_->Count("action"), 0);
  PillPopup* confirmation = pill_->Popup();
  ASSERT_NE(confirmation, nullptr);
  EXPECT_EQ(confirmation->kind(), PillPopup::Kind::confirmation);
  EXPECT_TRUE(confirmation->isVisible());
  const panels::ConfirmationLayout& layout = confirmation->Confirmation();
  EXPECT_EQ(layout.size.width(), pill_->Scale(232));
  const QPoint origin = panels::PillPopupOrigin(pill_->PlacedRect(), layout.size, pill_->WorkArea(), pill_->Dpi());
  // The popup's position is converted to physical pixels and compared with a tolerance of 2,
  // because logical window coordinates round.
  EXPECT_LE((ToPhysical(confirmation->geometry(), confirmation->screen()).topLeft() - origin).manhattanLength(), 2);

  // Outside both buttons: nothing. Cancel: closes, sends nothing.
  ClickPopupAt(confirmation, layout.title.center());
  EXPECT_EQ(pill_->Popup(), confirmation);
  ClickPopupAt(confirmation, layout.cancel.center());
  EXPECT_EQ(pill_->Popup(), nullptr);
  drainEvents();
  EXPECT_EQ(app_->Count("action"), 0);

  // Pressing discard twice replaces the confirmation; Discard sends once.
  view_->Call("action", EncodableMap{{"key", "discard_recording"}});
  PillPopup* first = pill_->Popup();
  view_->Call("action", EncodableMap{{"key", "discard_recording"}});
  ASSERT_NE(pill_->Popup(), nullptr);
  EXPECT_NE(pill_->Popup(), first);
  ClickPopupAt(pill_->Popup(), pill_->Popup()->Confirmation().discard.center());
  EXPECT_EQ(pill_->Popup(), nullptr);
  // Forwarding is not instant, so the test waits for the engine end to record the action.
  ASSERT_TRUE(waitUntil([&] { return app_->Count("action") == 1; }));
  EXPECT_EQ(app_->Last("action"), EncodableValue(EncodableMap{{"key", "discard_recording"}}));

  // Other keys go on unchanged; an empty one goes nowhere.
  view_->Call("action", EncodableMap{{"key", "pause_recording"}});
  // An empty key and a call with no map are both dropped. The test waits for the second action,
  // then drains events to confirm no third one arrives.
  view_->Call("action", EncodableMap{{"key", ""}});
  view_->Call("action", EncodableValue());
  ASSERT_TRUE(waitUntil([&] { return app_->Count("action") == 2; }));
  drainEvents();
  EXPECT_EQ(app_->Count("action"), 2);
  EXPECT_EQ(app_->Last("action"), EncodableValue(EncodableMap{{"key", "pause_recording"}}));

  // A change of "isRecording" closes a confirmation.
  view_->Call("action", EncodableMap{{"key", "discard_recording"}});
  ASSERT_NE(pill_->Popup(), nullptr);
  // A change of "isRecording" closes an open confirmation. A toast is left open, as the next test
  // shows.
  Push(false);
  EXPECT_EQ(pill_->Popup(), nullptr);
}

// A completion toast needs arming, either by a stop from the view or by "armCompletionToast". Once
// armed, the toast opens at the next change to not recording.
TEST_F(RecordingPillTest, CompletionToastOncePerArmingAndNotAfterANewRecordingStarted) {
  app_->Call("show");
  Push(true);
  view_->Call("action", EncodableMap{{"key", "stop_recording"}});
  ASSERT_TRUE(waitUntil([&] { return app_->Count("action") == 1; }));
  EXPECT_EQ(app_->Last("action"), EncodableValue(EncodableMap{{"key", "stop_recording"}}));
  // The stop is both forwarded and used to arm the toast.
  EXPECT_TRUE(pill_->ToastArmed());
  Push(false);
  PillPopup* toast = pill_->Popup();
  ASSERT_NE(toast, nullptr);
  EXPECT_EQ(toast->kind(), PillPopup::Kind::toast);
  EXPECT_EQ(toast->PhysicalSize().width(), pill_->Scale(242));
  // A change of "isRecording" leaves the toast alone.
  Push(true);
  EXPECT_EQ(pill_->Popup(), toast);
  // The toast lasts 5000 ms on the fake clock: still open at 4999 and gone at 5000.
  clock_.advance(4999);
  EXPECT_EQ(pill_->Popup(), toast);
  clock_.advance(1);
  EXPECT_EQ(pill_->Popup(), nullptr);

  // Shown once per arming.
  Push(false);
  EXPECT_EQ(pill_->Popup(), nullptr);

  // Armed at stop, but the stop never ended a recording before a new one
  // began: that new recording's end (a discard, say) shows no toast.
  Push(true);
  app_->Call("armCompletionToast");
  EXPECT_TRUE(pill_->ToastArmed());
  Push(false);
  ASSERT_NE(pill_->Popup(), nullptr);  // the armed end
  QTest::mouseClick(pill_->Popup(), Qt::LeftButton);  // a click closes it early
  EXPECT_EQ(pill_->Popup(), nullptr);
  app_->Call("armCompletionToast");
  Push(true);
  // A recording that starts after an arming clears it, so the end that follows shows no toast.
  EXPECT_FALSE(pill_->ToastArmed());
  Push(false);
  EXPECT_EQ(pill_->Popup(), nullptr);

  // The toast does not need the pill on screen: it opens beside its last place.
  Push(true);
  app_->Call("hide");
  app_->Call("armCompletionToast");
  Push(false);
  EXPECT_NE(pill_->Popup(), nullptr);
}

TEST_F(RecordingPillTest, DraggingMovesThePillAndSavesWhereItWasLeft) {
  app_->Call("show");
  // The stop from the view arms the toast. The push to true and back then opens it, so the test
  // can check that it follows the drag.
  view_->Call("action", EncodableMap{{"key", "stop_recording"}});
  Push(true);
  app_->Call("armCompletionToast");
  Push(false);
  ASSERT_NE(pill_->Popup(), nullptr);

  const QRect before = pill_->PlacedRect();
  const QPoint grip = pill_->geometry().center();
  // The cursor is put at the pill's centre, so the drag's starting point matches the global
  // position the move event reports.
  QCursor::setPos(grip);
  // The left button must be down before "startDrag". Once it is down, the drag follows the mouse
  // until release.
  QTest::mousePress(pill_.get(), Qt::LeftButton, {}, pill_->rect().center());
  view_->Call("startDrag");
  ASSERT_TRUE(pill_->Dragging());
  const QPoint by(-40, 30);  // window coordinates
  // Only the global position matters for the move; the local (5, 5) is arbitrary.
  QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(grip + by), Qt::NoButton, Qt::LeftButton, {});
  QCoreApplication::sendEvent(pill_.get(), &move);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(grip + by), Qt::LeftButton, Qt::NoButton,
                      {});
  QCoreApplication::sendEvent(pill_.get(), &release);
  EXPECT_FALSE(pill_->Dragging());

  // The drag offset is in window coordinates and is scaled to physical pixels by Dpi/96. At 144
  // dpi, (-40, 30) moves the pill by (-60, 45).
  const QPoint moved = before.topLeft() + by * (pill_->Dpi() / 96.0);
  EXPECT_EQ(pill_->PlacedRect().topLeft(), moved);
  EXPECT_EQ(PillPositionStore::Load(), std::optional<QPoint>(moved));
  // The toast moved along.
  const QPoint toastAt = panels::PillPopupOrigin(pill_->PlacedRect(), pill_->Popup()->PhysicalSize(),
                                                 pill_->WorkArea(), pill_->Dpi());
  EXPECT_LE((ToPhysical(pill_->Popup()->geometry(), pill_->Popup()->screen()).topLeft() - toastAt).manhattanLength(),
            2);

  // A drag asked for after the button is already up writes the place as it is.
  testing::UseTestSettings();
  QTest::mouseRelease(pill_.get(), Qt::LeftButton, {}, pill_->rect().center());
  view_->Call("startDrag");
  EXPECT_FALSE(pill_->Dragging());
  EXPECT_EQ(PillPositionStore::Load(), std::optional<QPoint>(moved));
}

// Checks fixed colours at chosen points of the pill and of the discard confirmation, in both the
// normal and the hovered state.
TEST_F(RecordingPillTest, ColoursOfThePillAndItsPopups) {
  app_->Call("show");
  Push(true);
  const QImage pill = pill_->grab().toImage();
  EXPECT_EQ(pill.pixelColor(pill.width() / 2, pill.height() / 2), QColor(0x1B, 0x1B, 0x1D));

  view_->Call("action", EncodableMap{{"key", "discard_recording"}});
  PillPopup* confirmation = pill_->Popup();
  ASSERT_NE(confirmation, nullptr);
  const double ratio = confirmation->Ratio();
  // Turns a point in the popup's physical layout into a pixel of the grabbed image. When the
  // grab's pixel ratio equals the popup's ratio, the factor is 1.
  auto pixel = [&](const QImage& image, QPoint physical) {
    // grab() renders at the screen's scale: image pixels are physical pixels.
    return image.pixelColor(physical * (image.devicePixelRatio() / ratio));
  };
  const panels::ConfirmationLayout& layout = confirmation->Confirmation();
  // Halfway across each button and 2 pixels below its top edge, so the sample lies inside the
  // button rather than on its outline.
  const QPoint discardCorner = layout.discard.topLeft() + QPoint(layout.discard.width() / 2, 2);
  const QPoint cancelCorner = layout.cancel.topLeft() + QPoint(layout.cancel.width() / 2, 2);
  QImage image = confirmation->grab().toImage();
  EXPECT_EQ(pixel(image, discardCorner), QColor(229, 57, 53));
  EXPECT_EQ(pixel(image, cancelCorner), QColor(56, 56, 60));
  // A point Scale(4) in from the popup's left edge, at half its height, lies outside both buttons.
  EXPECT_EQ(pixel(image, QPoint(pill_->Scale(4), layout.size.height() / 2)), QColor(27, 27, 29));

  // Hovering Discard repaints it in its hovered colour.
  QTest::mouseMove(confirmation, (QPointF(layout.discard.center()) / ratio).toPoint());
  // The hover state is updated asynchronously, so the test waits up to 2000 ms before grabbing
  // again.
  ASSERT_TRUE(waitUntil([&] { return confirmation->hovered() == PillPopup::Hovered::discard; }, 2000));
  image = confirmation->grab().toImage();
  EXPECT_EQ(pixel(image, discardCorner), QColor(240, 80, 76));
}

TEST_F(RecordingPillTest, CloseButtonFadesInOnHoverAndGoes150msAfterThePointerLeftBoth) {
  pill_->ShowCloseButton();
  // No close button is made while the pill is hidden.
  EXPECT_EQ(pill_->CloseButton(), nullptr);  // not while the pill is hidden
  app_->Call("show");
  QEvent enter(QEvent::Enter);
  // An Enter event on the pill creates the button, which starts fully transparent.
  QCoreApplication::sendEvent(pill_.get(), &enter);
  PillCloseButton* button = pill_->CloseButton();
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isVisible());
  const QRect place = panels::PillCloseButtonRect(pill_->PlacedRect(), pill_->Dpi());
  const QRect shown = ToPhysical(button->geometry(), button->screen());
  EXPECT_LE((shown.topLeft() - place.topLeft()).manhattanLength(), 2);  // window coordinates round
  EXPECT_LE(std::abs(shown.width() - place.width()), 1);
  EXPECT_EQ(button->Opacity(), 0);
  // The opacities seen here fit 51 per fade step: 4 × 51 = 204 after four steps, and the fifth
  // reaches 255.
  clock_.advance(4 * RecordingPillWindow::kFadeStepMs);
  EXPECT_EQ(button->Opacity(), 204);
  clock_.advance(RecordingPillWindow::kFadeStepMs);
  EXPECT_EQ(button->Opacity(), 255);

  // The pointer leaves for the button: it stays.
  QCursor::setPos(button->geometry().center());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(pill_.get(), &leave);
  clock_.advance(RecordingPillWindow::kHoverHideMs);
  EXPECT_TRUE(button->isVisible());
  // The pointer leaves both: gone after 150 ms.
  QCursor::setPos(pill_->geometry().topLeft() - QPoint(300, 300));
  QCoreApplication::sendEvent(button, &leave);
  clock_.advance(RecordingPillWindow::kHoverHideMs - 1);
  EXPECT_TRUE(button->isVisible());
  clock_.advance(1);
  EXPECT_FALSE(button->isVisible());
  // The next hover fades it in again from nothing.
  QCoreApplication::sendEvent(pill_.get(), &enter);
  EXPECT_TRUE(button->isVisible());
  EXPECT_EQ(button->Opacity(), 0);
  // A drag takes it away.
  QTest::mousePress(pill_.get(), Qt::LeftButton, {}, pill_->rect().center());
  view_->Call("startDrag");
  EXPECT_FALSE(button->isVisible());
  // The synthetic release ends the drag, then QTest's release lifts the button it pressed earlier.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(QCursor::pos()), Qt::LeftButton,
                      Qt::NoButton, {});
  QCoreApplication::sendEvent(pill_.get(), &release);
  QTest::mouseRelease(pill_.get(), Qt::LeftButton, {}, pill_->rect().center());
}

// The names of the atoms in `window`'s `property` as the X server holds them.
QStringList AtomNames(QWidget* window, const char* property) {
  // Returns an empty list on any platform without an X11 connection.
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return {};
  // xcb replies are malloc'd and must be freed with free, so each one is held in a unique_ptr with
  // this deleter.
  auto release = [](void* p) { std::free(p); };
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(release)> name(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(strlen(property)), property), nullptr),
      release);
  if (!name || name->atom == XCB_ATOM_NONE) return {};
  std::unique_ptr<xcb_get_property_reply_t, decltype(release)> value(
      xcb_get_property_reply(c, xcb_get_property(c, 0, static_cast<xcb_window_t>(window->winId()), name->atom,
                                                 XCB_ATOM_ATOM, 0, 1024),
                             nullptr),
      release);
  QStringList names;
  // Atom lists use 32-bit format. A missing property or another format gives an empty list.
  if (!value || value->format != 32) return names;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(value.get()));
  // The value length is in bytes and each atom takes 4, so the loop runs once per atom.
  for (int i = 0; i < xcb_get_property_value_length(value.get()) / 4; ++i) {
    std::unique_ptr<xcb_get_atom_name_reply_t, decltype(release)> atom(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), nullptr), release);
    // Atoms whose name lookup fails are skipped rather than listed as empty strings.
    if (atom)
      names << QString::fromLatin1(xcb_get_atom_name_name(atom.get()), xcb_get_atom_name_name_length(atom.get()));
  }
  return names;
}

// The pill, its close button, its confirmation and its toast, each once
// shown, carry skip-taskbar and skip-pager beside Qt's own stay-on-top
// state, and keep them when shown again. The test display runs no window
// manager: only a state written on the window before it was mapped is there.
TEST_F(RecordingPillTest, ThePillItsCloseButtonAndItsPopupsStayOutOfTheTaskbarAndThePager) {
  // _NET_WM properties exist only under X11, so the test is skipped on other platforms.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs the X11 test display";
  auto expectToolState = [](QWidget* window, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());
    const QStringList state = AtomNames(window, "_NET_WM_STATE");
    for (const char* atom : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
      EXPECT_TRUE(state.contains(QLatin1String(atom))) << atom << " missing: " << state.join(' ').toStdString();
    // Only the first window type is checked, and it must be the utility type.
    EXPECT_EQ(AtomNames(window, "_NET_WM_WINDOW_TYPE").value(0), "_NET_WM_WINDOW_TYPE_UTILITY");
  };

  app_->Call("show");
  Push(true);
  expectToolState(pill_.get(), "pill");
  pill_->ShowCloseButton();
  expectToolState(pill_->CloseButton(), "close button");
  view_->Call("action", EncodableMap{{"key", "discard_recording"}});
  expectToolState(pill_->Popup(), "confirmation");
  // The stop arms the toast. The push to false then closes the confirmation and opens the toast in
  // its place.
  view_->Call("action", EncodableMap{{"key", "stop_recording"}});
  Push(false);
  ASSERT_NE(pill_->Popup(), nullptr);
  EXPECT_EQ(pill_->Popup()->kind(), PillPopup::Kind::toast);
  expectToolState(pill_->Popup(), "toast");

  // Hidden and shown again.
  app_->Call("hide");
  app_->Call("show");
  expectToolState(pill_.get(), "pill shown again");
}

// Popup texts start with built-in defaults. "configureStrings" replaces only entries whose key and
// value are both strings, and an empty string replaces a default too.
TEST_F(RecordingPillTest, PopupTextsDefaultUntilConfiguredAndEmptyStaysEmpty) {
  EXPECT_EQ(pill_->PopupText("discardTitle"), QStringLiteral("Discard this recording?"));
  EXPECT_EQ(pill_->PopupText("completeTitle"), QStringLiteral("Recording complete"));
  app_->Call("configureStrings", EncodableMap{{"discardCancel", ""},
                                             {"discardTitle", "Verwerfen?"},
                                             {"completeTitle", int32_t{3}},
                                             {int32_t{1}, "x"}});
  // The empty string replaced the default rather than being ignored.
  EXPECT_EQ(pill_->PopupText("discardCancel"), QString());
  EXPECT_EQ(pill_->PopupText("discardTitle"), QStringLiteral("Verwerfen?"));
  // An integer value is ignored, so the default stays. The integer key is dropped as well.
  EXPECT_EQ(pill_->PopupText("completeTitle"), QStringLiteral("Recording complete"));

  app_->Call("show");
  view_->Call("action", EncodableMap{{"key", "discard_recording"}});
  ASSERT_NE(pill_->Popup(), nullptr);
  // An empty label leaves the Cancel button only 2 × Scale(14) wide, which shows the empty text
  // reached the layout.
  EXPECT_EQ(pill_->Popup()->Confirmation().cancel.width(), 2 * pill_->Scale(14));
  // Unknown methods on either channel answer notImplemented rather than failing silently.
  EXPECT_EQ(app_->Call("nope").kind, MethodResult::Kind::notImplemented);
  EXPECT_EQ(view_->Call("nope").kind, MethodResult::Kind::notImplemented);
}

}  // namespace
}  // namespace norvo

namespace norvo {
namespace {

// The app module's own pill view in the host's pill window: a press on a
// control reaches the main engine as its action (the stop arming the toast on
// the way), and a press in a gap between the controls drags the window.
TEST(RecordingPillAppViewTest, TheAppsPillSendsControlPressesAndDragsFromItsGaps) {
  testing::UseTestSettings();
  EngineProject project;
  project.appLibraryPath = QStringLiteral(NORVO_BUILD_DIR "/data/app.so");
  FakeClock clock;
  MessengerLink main;
  QWidget mainWindow;
  RecordingPillWindow pill(project, main.hostEnd(), &mainWindow, clock, [] { return 0.0; });
  ASSERT_TRUE(pill.CreateAt(QStringLiteral("Norvo Pill"), QPoint(0, 0), QSize(56, 214)));
  ChannelEnd app(main.engineEnd(), kRecordingPillNativeChannel);
  // Recording began 65 seconds ago, so the app view has a running recording to show its controls
  // for.
  app.Call("pushState", EncodableMap{{"isRecording", true},
                                     {"recordingStartedAtMs", int64_t{QDateTime::currentMSecsSinceEpoch() - 65'000}},
                                     {"disclosurePhase", "idle"},
                                     {"compactLayout", false}});
  app.Call("show");
  ASSERT_TRUE(pill.IsVisible());

  QAbstractButton* stop = nullptr;
  // The app view builds its widgets asynchronously, so the test waits until the stop button exists
  // and is visible.
  ASSERT_TRUE(waitUntil([&] {
    stop = pill.findChild<QAbstractButton*>(QStringLiteral("stopButton"));
    return stop && stop->isVisible();
  }));
  QTest::mouseClick(stop, Qt::LeftButton, {}, stop->rect().center());
  ASSERT_TRUE(waitUntil([&] { return app.Count("action") == 1; }, 5000));
  EXPECT_EQ(app.Last("action"), EncodableValue(EncodableMap{{"key", "stop_recording"}}));
  // The stop reached the engine and armed the toast on its way, without starting a drag.
  EXPECT_TRUE(pill.ToastArmed());
  EXPECT_FALSE(pill.Dragging());

  // Between the pause and stop controls lies nothing but the pill.
  auto* pause = pill.findChild<QWidget*>(QStringLiteral("pauseResumeButton"));
  ASSERT_NE(pause, nullptr);
  QWidget* root = pause->window();
  // The midpoint between the pause control's bottom-left and the stop control's top-left, in root
  // coordinates, lies in the gap between them.
  const QPoint gap((pause->mapTo(root, pause->rect().bottomLeft()) + stop->mapTo(root, QPoint(0, 0))) / 2);
  QWidget* under = root->childAt(gap);
  ASSERT_NE(under, nullptr);
  QTest::mousePress(under, Qt::LeftButton, {}, under->mapFrom(root, gap));
  // A press in the gap starts a drag. The action count below stays at 1, so the press was not sent
  // as a control action.
  ASSERT_TRUE(waitUntil([&] { return pill.Dragging(); }, 5000));
  QTest::mouseRelease(under, Qt::LeftButton, {}, under->mapFrom(root, gap));
  EXPECT_EQ(app.Count("action"), 1);
}

}  // namespace
}  // namespace norvo
