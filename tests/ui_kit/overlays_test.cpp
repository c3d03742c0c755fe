/*
 * Tests the app's overlay widgets against a fake clock. It covers the one-at-a-time toast with its
 * timed entry, four-second stay and exit, and the logging-in dialog with its dismiss handle. It
 * also covers the dialog shell's sizing and awaited result, the confirmation bottom sheet answered
 * by mouse, Escape or keyboard, the notice text with its link opener, and the loading cover that
 * blocks input. Every test runs in the Overlays fixture, which installs the clock and shows a 360
 * by 640 window first. Afterwards the fixture clears leftover toasts, detaches the navigator and
 * removes the clock. Time moves only through clock.advance, so animation states are checked at
 * exact millisecond offsets.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolButton>

#include "common/test_support.h"
#include "core/global_members.h"
#include "support/clock.h"
#include "ui_kit/activity_indicator.h"
#include "ui_kit/bottom_sheet.h"
#include "ui_kit/custom_toast.h"
#include "ui_kit/ui_dialog.h"
#include "ui_kit/ui_kit_colors.h"

namespace norvo {
namespace {

using testing::drainEvents;

// Closed overlays go with deleteLater(); a nested event loop is not there to
// carry that out.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A shown window on a fake clock; no toast, loader or navigator is left over.
class Overlays : public ::testing::Test {
 protected:
  // The fake clock is installed before any overlay exists, because every toast and dots timing
  // below is read from it. Reduced motion is forced off so the full enter and exit animations run,
  // and TearDown hands the setting back with std::nullopt.
  void SetUp() override {
    setAppClock(&clock);
    CustomToast::setReducedMotionForTesting(false);
    window.resize(360, 640);
    window.show();
  }
  void TearDown() override {
    // Each pass dismisses the current toast and advances a full second so its exit can run out
    // before the next check. This stops a toast from one test leaking into the next, since show()
    // refuses while one is current.
    while (CustomToast::current()) {
      CustomToast::dismiss();
      clock.advance(1000);
    }
    CustomToast::setReducedMotionForTesting(std::nullopt);
    // Detaching the navigator keeps a page attached by one test from becoming the fallback toast
    // parent in the next.
    GlobalMembers::navigatorKey().attach(nullptr);
    drainEvents();
    // The clock is removed only after drainEvents, so pending events still read the fake time.
    setAppClock(nullptr);
  }
  // Returns the text of the current toast's label named toastMessage, or an empty string when no
  // toast or no such label exists, so comparisons never touch null.
  QString toastText() {
    QWidget* toast = CustomToast::current();
    if (!toast) return {};
    auto* label = toast->findChild<QLabel*>("toastMessage");
    return label ? label->text() : QString();
  }

  // Declared before window, so it is destroyed after the window and the overlays parented to it.
  FakeClock clock;
  QWidget window;
};

// Timeline: shown at 0 and resting by 1000, the exit starts at 4000 and the toast is gone at
// exactly 4000 + kLeaveMs. The refused calls are dropped, not queued, since neither "second" nor
// "third" appears once the slot is free.
TEST_F(Overlays, ToastIsOneAtATimeAndLeavesAfterFourSecondsAndItsExit) {
  CustomToast::show(&window, "first");
  CustomToast::show(&window, "second");  // refused: the first is entering
  EXPECT_EQ(toastText(), "first");
  // A single transition widget shows the refused call built nothing.
  EXPECT_EQ(window.findChildren<UIToastTransition*>().size(), 1);
  clock.advance(1000);
  CustomToast::show(&window, "third");  // refused: the first is shown
  EXPECT_EQ(toastText(), "first");

  clock.advance(3000);  // 4 s: the exit starts
  EXPECT_TRUE(CustomToast::isLeaving());
  // Stopping one millisecond short and then stepping the last one pins the removal to the exact
  // boundary.
  clock.advance(CustomToast::kLeaveMs - 1);
  EXPECT_NE(CustomToast::current(), nullptr);
  clock.advance(1);
  EXPECT_EQ(CustomToast::current(), nullptr);

  CustomToast::show(&window, "after");
  EXPECT_EQ(toastText(), "after");
  EXPECT_FALSE(CustomToast::isLeaving());
}

// A show during the exit removes or hides the old toast at once and starts the new one fresh. The
// old exit's timer firing later must not clear the newcomer.
TEST_F(Overlays, AToastShownDuringTheExitReplacesTheLeavingOneAtOnce) {
  CustomToast::show(&window, "old");
  QPointer<QWidget> old = CustomToast::current();
  clock.advance(4000 + 60);  // 60 ms into the exit
  ASSERT_TRUE(CustomToast::isLeaving());
  CustomToast::show(&window, "new");
  // The old widget may linger until its deferred delete runs, so either null or hidden is accepted
  // here.
  EXPECT_TRUE(old.isNull() || !old->isVisible());
  EXPECT_EQ(toastText(), "new");
  EXPECT_FALSE(CustomToast::isLeaving());
  // The old exit's end does not take the new toast away.
  clock.advance(CustomToast::kLeaveMs);
  EXPECT_EQ(toastText(), "new");
  flushDeletes();
  EXPECT_TRUE(old.isNull());
  // The new toast appeared at 4060 ms, so its exit begins at 8060 and ends at 8060 + kLeaveMs,
  // which is exactly where the clock now stands.
  clock.advance(4000);  // the new toast's own four seconds and exit
  EXPECT_EQ(CustomToast::current(), nullptr);
}

TEST_F(Overlays, CloseButtonStartsTheExitOnceAndASecondDismissDoesNothing) {
  CustomToast::show(&window, "bye");
  QWidget* toast = CustomToast::current();
  auto* close = toast->findChild<QToolButton*>("toastDismissButton");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->toolTip(), "Dismiss");
  EXPECT_EQ(close->size(), QSize(20, 20));
  // After kEnterMs the toast is resting, so the click starts an ordinary exit rather than
  // interrupting the entry.
  clock.advance(CustomToast::kEnterMs);
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_TRUE(CustomToast::isLeaving());
  clock.advance(100);
  CustomToast::dismiss();  // does not restart the exit
  // The toast is gone at 100 + (kLeaveMs - 100) = kLeaveMs after the click, which shows that the
  // second dismiss left the running exit untouched.
  clock.advance(CustomToast::kLeaveMs - 100);
  EXPECT_EQ(CustomToast::current(), nullptr);
  CustomToast::dismiss();  // no toast: nothing
  EXPECT_EQ(CustomToast::current(), nullptr);
}

TEST_F(Overlays, ToastMotionAndPlacement) {
  // Entering: fades in from 10 px above while the curve overshoots; the
  // opacity never leaves 0..1.
  auto* transition = [&] {
    CustomToast::show(&window, "moving");
    return qobject_cast<UIToastTransition*>(CustomToast::current());
  }();
  ASSERT_NE(transition, nullptr);
  EXPECT_DOUBLE_EQ(transition->frame().opacity, 0.0);
  EXPECT_DOUBLE_EQ(transition->frame().offsetY, -10.0);
  double peak = 0;
  // Sampling every 4 ms across kEnterMs keeps the highest eased value. The curve must pass 1 while
  // the opacity stays capped at 1.
  for (int ms = 0; ms < CustomToast::kEnterMs; ms += 4) {
    clock.advance(4);
    peak = std::max(peak, toastEnterCurve(transition->animationValue()));
    EXPECT_LE(transition->frame().opacity, 1.0);
  }
  EXPECT_GT(peak, 1.0);
  EXPECT_DOUBLE_EQ(transition->animationValue(), 1.0);
  EXPECT_DOUBLE_EQ(transition->frame().offsetY, 0.0);

  // Centred, 16 px from the top; in a 300 px window the card is 268 px wide.
  auto* card = transition->findChild<QWidget*>("toastCard");
  // The 268 px width is 300 minus 16 px on each side, matching the card's x of 16.
  window.resize(300, 500);
  drainEvents();
  EXPECT_EQ(card->width(), 268);
  EXPECT_EQ(card->mapTo(&window, QPoint(0, 0)), QPoint(16, 16));
  window.resize(1000, 500);
  drainEvents();
  EXPECT_EQ(card->width(), 420);
  // At 1000 px the card stops at 420 and is centred, so its left edge is at (1000 - 420) / 2 =
  // 290.
  EXPECT_EQ(card->mapTo(&window, QPoint(0, 0)).x(), (1000 - 420) / 2);

  // Leaving starts 6 px up from where it rests.
  CustomToast::dismiss();
  // At 40 ms into the exit the offset lies strictly between 0 and -6: the toast has begun to rise
  // but has not finished.
  clock.advance(40);
  EXPECT_LT(transition->frame().offsetY, 0.0);
  EXPECT_GT(transition->frame().offsetY, -6.0);
}

// With reduced motion, both transitions take one millisecond. The toast is fully opaque 1 ms after
// show and removed 1 ms after dismiss.
TEST_F(Overlays, WithReducedMotionTheToastComesAndGoesInAMillisecond) {
  CustomToast::setReducedMotionForTesting(true);
  CustomToast::show(&window, "still");
  auto* transition = qobject_cast<UIToastTransition*>(CustomToast::current());
  clock.advance(1);
  EXPECT_DOUBLE_EQ(transition->frame().opacity, 1.0);
  CustomToast::dismiss();
  clock.advance(1);
  EXPECT_EQ(CustomToast::current(), nullptr);
}

TEST_F(Overlays, ToastGoesToTheNavigatorsWindowOrNowhere) {
  // With no context widget and no navigator attached, show() does nothing and current() stays
  // null.
  CustomToast::show(nullptr, "lost");  // no context, no navigator: nothing, no failure
  EXPECT_EQ(CustomToast::current(), nullptr);
  auto* page = new QWidget(&window);
  GlobalMembers::navigatorKey().attach(page);
  // With a page attached to the navigator key, the toast is parented to that page's window, not to
  // the page itself.
  CustomToast::show(nullptr, "found");
  ASSERT_NE(CustomToast::current(), nullptr);
  EXPECT_EQ(CustomToast::current()->parentWidget(), &window);
}

TEST_F(Overlays, LoggingInDialogClosesOnceAndCancelRunsAfterClosing) {
  int cancels = 0;
  bool openWhenCancelled = true;
  // The callback records whether the dialog still reports open when it runs. The test requires it
  // already closed, so the callback only ever sees the closed state.
  auto dismiss = showLoggingInDialog(&window, [&] {
    ++cancels;
    auto* d = window.findChild<UIDialog*>();
    openWhenCancelled = d && !d->isClosed();
  });
  auto* dialog = window.findChild<UIDialog*>();
  ASSERT_NE(dialog, nullptr);
  // The card width is the smaller of 340 and the window width less 48: min(340, 312) = 312 in the
  // 360 px window.
  EXPECT_EQ(dialog->card()->width(), std::min(340, 360 - 48));
  EXPECT_EQ(dialog->findChild<QLabel*>("loggingInText")->text(), "Logging you in");
  auto* dots = dialog->findChild<AnimatedDots*>();
  EXPECT_EQ(dots->text(), ".  ");
  // The dots step every kStepMs through one, two and three dots, then wrap back to one. Each frame
  // is padded to three characters.
  for (const char* expected : {".. ", "...", ".  "}) {
    clock.advance(AnimatedDots::kStepMs);
    EXPECT_EQ(dots->text(), expected);
  }
  auto* cancel = dialog->findChild<QPushButton*>("loggingInCancel");
  ASSERT_NE(cancel, nullptr);
  QSignalSpy finished(dialog, &OverlayRoute::finished);
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(openWhenCancelled);
  EXPECT_EQ(finished.count(), 1);
  // The handle returned at open does nothing once cancel has closed the dialog, so finished stays
  // at 1.
  dismiss();  // already closed: nothing
  EXPECT_EQ(finished.count(), 1);
}

TEST_F(Overlays, LoggingInDialogWithoutCancelAndAfterItsContextWent) {
  auto* page = new QWidget(&window);
  // With no cancel callback, the dialog has no cancel button.
  auto dismiss = showLoggingInDialog(page);
  auto* dialog = window.findChild<UIDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QPushButton*>("loggingInCancel"), nullptr);
  // Something else opened on top stays when this dialog goes.
  auto* other = openUIDialog(&window, new QLabel("other"), 400);
  QSignalSpy finished(dialog, &OverlayRoute::finished);
  dismiss();
  // Repeated dismiss calls emit finished once, and the dialog opened later stays open.
  dismiss();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(other->isClosed());
  other->finish();

  auto later = showLoggingInDialog(page);
  auto* second = window.findChildren<UIDialog*>().back();
  QSignalSpy secondFinished(second, &OverlayRoute::finished);
  // Deleting the context page leaves the dialog alone, since the dialog lives under the window.
  // The handle then sees its context gone and does nothing, so the dialog is closed by hand.
  delete page;
  later();  // its context is gone: nothing
  EXPECT_EQ(secondFinished.count(), 0);
  second->finish();
}

TEST_F(Overlays, DialogShellFitsTheWindow) {
  window.resize(800, 300);
  auto* tall = new QLabel();
  tall->setMinimumHeight(1000);
  // The content asks for 1000 px of height in a 300 px window.
  auto* dialog = openUIDialog(&window, tall, 400);
  drainEvents();
  EXPECT_EQ(dialog->card()->width(), 400);
  // The height is capped at the window height less 32, and the width keeps the requested 400 while
  // it fits.
  EXPECT_LE(dialog->card()->height(), 300 - 32);
  window.resize(300, 300);
  drainEvents();
  // When 400 no longer fits, the width falls to the window width less 48.
  EXPECT_EQ(dialog->card()->width(), 300 - 48);

  auto result = std::make_shared<QVariant>();
  // The coroutine awaits showUIDialog and stores the value passed to finish(). The shared result
  // outlives the lambda, and drainEvents lets the resumed task write it.
  auto task = [](QWidget* w, std::shared_ptr<QVariant> out) -> QCoro::Task<> {
    *out = co_await showUIDialog(w, new QLabel("x"), 400);
  }(&window, result);
  auto* shown = window.findChildren<UIDialog*>().back();
  shown->finish(QStringLiteral("done"));
  drainEvents();
  EXPECT_EQ(result->toString(), "done");
  dialog->finish();
}

// One way of closing the sheet. The act field performs it, and expected holds the answer: true,
// false, or nullopt for a close without a choice.
struct SheetCase {
  const char* name;
  std::function<void(BottomSheetRoute*)> act;
  std::optional<bool> expected;
};

TEST_F(Overlays, ConfirmationSheetAnswersTrueFalseOrNothing) {
  const SheetCase cases[] = {
      {"I Agree", [](BottomSheetRoute* s) { s->findChild<QPushButton*>("confirmButton")->click(); }, true},
      {"Cancel", [](BottomSheetRoute* s) { s->findChild<QPushButton*>("cancelButton")->click(); }, false},
      {"tap outside", [](BottomSheetRoute* s) { QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(10, 10)); }, std::nullopt},
      {"Escape", [](BottomSheetRoute* s) { QTest::keyClick(s, Qt::Key_Escape); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // The outer optional shows the task resumed at all, and the inner one holds the sheet's
    // answer. This tells a dismissal apart from a task that never finished.
    auto answer = std::make_shared<std::optional<std::optional<bool>>>();
    auto task = [](QWidget* w, auto out) -> QCoro::Task<> {
      *out = co_await DialogUtil::showAIProcessingNotice(w);
    }(&window, answer);
    drainEvents();  // laid out
    auto* sheet = window.findChild<BottomSheetRoute*>();
    ASSERT_NE(sheet, nullptr) << c.name;
    // The sheet's top lies strictly inside the window, checked again once the texts are confirmed.
    EXPECT_GT(sheet->sheet()->y(), 0) << "some barrier shows above the sheet";
    EXPECT_EQ(sheet->findChild<QLabel*>("confirmationTitle")->text(), "AI Processing Notice");
    EXPECT_EQ(sheet->findChild<QPushButton*>("confirmButton")->text(), "I Agree");
    EXPECT_EQ(sheet->findChild<QPushButton*>("cancelButton")->text(), "Cancel");
    EXPECT_LT(sheet->sheet()->y(), window.height());
    c.act(sheet);
    drainEvents();  // the answer reaches the waiting task through the event loop
    flushDeletes();
    ASSERT_TRUE(answer->has_value()) << c.name;
    EXPECT_EQ(**answer, c.expected) << c.name;
    // After each case the deferred delete has run, so the next case finds only its own sheet.
    EXPECT_EQ(window.findChild<BottomSheetRoute*>(), nullptr) << c.name;
  }
}

// The sheet answered from the keyboard alone: it opens on "I Agree" with its
// ring showing, Tab and Shift+Tab go round its two buttons and never reach
// the screen below, and Return answers with the focused button (the default
// when the focus is elsewhere in the sheet).
TEST_F(Overlays, ConfirmationSheetIsAnsweredFromTheKeyboard) {
  auto* below = new QPushButton("below", &window);
  below->setGeometry(0, 0, 100, 40);
  below->show();
  // The window must be active for keyboard focus to land and move, so the test waits for
  // activation before focusing the button below.
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  below->setFocus();

  struct KeyCase {
    const char* name;
    std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
    const char* focusedAfter;  // object name, before Return
    std::optional<bool> expected;
  };
  const Qt::KeyboardModifiers none = Qt::NoModifier;
  const KeyCase cases[] = {
      {"Return", {}, "confirmButton", true},
      {"Tab, Return", {{Qt::Key_Tab, none}}, "cancelButton", false},
      {"Shift+Tab, Return", {{Qt::Key_Backtab, Qt::ShiftModifier}}, "cancelButton", false},
      {"Tab twice goes round", {{Qt::Key_Tab, none}, {Qt::Key_Tab, none}}, "confirmButton", true},
      {"Shift+Tab twice goes round",
       {{Qt::Key_Backtab, Qt::ShiftModifier}, {Qt::Key_Backtab, Qt::ShiftModifier}},
       "confirmButton",
       true},
      {"Return on the paragraph", {}, "noticeParagraph", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::make_shared<std::optional<std::optional<bool>>>();
    // The sheet is opened from below, the widget that holds focus, and the last check expects
    // focus to return there.
    auto task = [](QWidget* w, auto out) -> QCoro::Task<> {
      *out = co_await DialogUtil::showAIProcessingNotice(w);
    }(below, answer);
    drainEvents();
    auto* sheet = window.findChild<BottomSheetRoute*>();
    ASSERT_NE(sheet, nullptr);
    auto* confirm = sheet->findChild<QPushButton*>("confirmButton");
    ASSERT_EQ(QApplication::focusWidget(), confirm) << "the sheet opens on its default";
    // In the paragraph case, focus moves onto the label with a mouse reason. Return there must
    // still confirm, as the default button.
    if (QString(c.focusedAfter) == "noticeParagraph") {
      auto* paragraph = sheet->findChild<QLabel*>("noticeParagraph");
      paragraph->setFocus(Qt::MouseFocusReason);  // as a click on its words does
      ASSERT_EQ(QApplication::focusWidget(), paragraph);
    }
    // Each key goes to whichever widget holds focus at that moment, as real typing does.
    for (const auto& [key, mods] : c.keys) QTest::keyClick(QApplication::focusWidget(), key, mods);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), c.focusedAfter);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    drainEvents();
    flushDeletes();
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, c.expected);
    EXPECT_EQ(window.findChild<BottomSheetRoute*>(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), below) << "the focus is back where the sheet was opened from";
  }
}

// The focused button is drawn with the ring, the other without: the ring
// colour on the button's edge follows the focus from one to the other.
TEST_F(Overlays, ConfirmationSheetRingsTheFocusedButton) {
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // The returned task is kept alive but not awaited. The sheet is closed through finish() at the
  // end.
  auto task = DialogUtil::showAIProcessingNotice(&window);
  drainEvents();
  auto* sheet = window.findChild<BottomSheetRoute*>();
  ASSERT_NE(sheet, nullptr);
  auto* confirm = sheet->findChild<QPushButton*>("confirmButton");
  auto* cancel = sheet->findChild<QPushButton*>("cancelButton");
  // The middle of the top edge: the ring's place on the pill-shaped buttons.
  auto edge = [](QPushButton* b) { return b->grab().toImage().pixelColor(b->width() / 2, 0); };
  const QColor ring = ui_kit_colors::kFocusRing;
  ASSERT_TRUE(confirm->hasFocus());
  EXPECT_EQ(edge(confirm), ring);
  EXPECT_NE(edge(cancel), ring);
  // Tab moves focus to Cancel, and the ring moves with it. The confirm pill's edge then shows its
  // fill colour.
  QTest::keyClick(confirm, Qt::Key_Tab);
  ASSERT_TRUE(cancel->hasFocus());
  EXPECT_NE(edge(confirm), ring);
  EXPECT_EQ(edge(confirm), ui_kit_colors::kPrimaryText) << "unfocused, the pill is filled to its edge";
  EXPECT_EQ(edge(cancel), ring);
  // Closing and flushing deletes leaves no sheet for the fixture's teardown.
  sheet->finish();
  drainEvents();
  flushDeletes();
}

TEST_F(Overlays, NoticeTextsAndProviderLinks) {
  std::vector<std::pair<QString, QString>> opened;
  // The opener is replaced with a recorder, so activating a link stores its url and title instead
  // of opening anything. It is cleared at the end so no later test gets this recorder.
  AIProcessingNoticeBody::setLinkOpener([&](QWidget*, const QString& url, const QString& title) {
    opened.emplace_back(url, title);
  });
  AIProcessingNoticeBody body;
  auto* paragraph = body.findChild<QLabel*>("noticeParagraph");
  ASSERT_NE(paragraph, nullptr);
  QStringList texts;
  // Labels may hold rich text, so each is turned into plain text and all are joined before the
  // phrases are searched.
  for (auto* label : body.findChildren<QLabel*>()) texts << QTextDocumentFragment::fromHtml(label->text()).toPlainText();
  const QString all = texts.join("\n");
  for (const char* expected :
       {"To generate responses, Norvo securely sends your prompts and related content to our AI processing provider "
        "(e.g. OpenAI, Groq).",
        "Data sent may include:", "• Text prompts you enter", "• Voice transcripts", "• Uploaded content",
        "This data is used only to generate responses and is not used for advertising. Do you agree?"})
    EXPECT_TRUE(all.contains(QString::fromUtf8(expected))) << expected;
  // Emitting linkActivated with a provider name as the link drives the same handler a click on the
  // link would. The handler maps the name to its policy URL and passes the name as the title.
  emit paragraph->linkActivated("OpenAI");
  emit paragraph->linkActivated("Groq");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].second, "OpenAI");
  EXPECT_EQ(opened[0].first, AIProcessingNoticeBody::privacyPolicyUrl("OpenAI"));
  EXPECT_EQ(opened[1].second, "Groq");
  // For the second provider, only a valid https URL is required.
  EXPECT_TRUE(QUrl(opened[1].first).isValid());
  EXPECT_EQ(QUrl(opened[1].first).scheme(), "https");
  AIProcessingNoticeBody::setLinkOpener({});
}

TEST_F(Overlays, BusyIndicatorCoversTheWindowUntilHidden) {
  int presses = 0;
  auto* button = new QPushButton("under", &window);
  button->setGeometry(0, 0, 100, 40);
  button->show();
  QObject::connect(button, &QPushButton::clicked, [&] { ++presses; });
  // Hiding with nothing shown must be harmless.
  ActivityIndicator::hideLoading();  // none shown: nothing

  // Showing over a child button covers that button's whole window, so the loader's geometry equals
  // the window rect.
  ActivityIndicator::showLoading(button);
  ASSERT_EQ(ActivityIndicator::shown().size(), 1u);
  Loader* loader = ActivityIndicator::shown().front();
  EXPECT_EQ(loader->geometry(), window.rect());
  // The click aimed at the button lands on the loader on top, so the press count stays 0.
  QTest::mouseClick(window.childAt(QPoint(50, 20)), Qt::LeftButton);
  EXPECT_EQ(presses, 0);
  const QImage shot = window.grab().toImage();
  const QPoint centre(window.width() / 2, window.height() / 2);
  EXPECT_NE(shot.pixelColor(centre + QPoint(-29, 0)), shot.pixelColor(centre));  // the spinner's ring

  // hideLoading schedules deletion. After the flush the shown list is empty, and clicks reach the
  // button again.
  ActivityIndicator::hideLoading();
  flushDeletes();
  EXPECT_TRUE(ActivityIndicator::shown().empty());
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace norvo
