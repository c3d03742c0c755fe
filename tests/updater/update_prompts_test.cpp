// What the user sees of an update: the notification of a background check
// and its click, and the dialogs of one the user asked for (driven like a
// person would, on real widgets).

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "common/test_support.h"
#include "core/desktop/update_prompts.h"
#include "core/notifications/local_notification_handler.h"

namespace norvo {
namespace {

namespace test = norvo::testing;

// A notification backend that records each shown notification as "id title: body" and keeps the
// action listener, so a test can play a click.
class ClickableNotifications final : public NotificationBackend {
 public:
  QCoro::Task<bool> initialize(NotificationSettings) override { co_return true; }
  QCoro::Task<> show(int32_t id, std::string title, std::string body) override {
    shown.push_back(std::to_string(id) + " " + title + ": " + body);
    co_return;
  }
  QCoro::Task<> cancel(int32_t) override { co_return; }
  void setActionListener(ActionListener l) override { click = std::move(l); }
  std::vector<std::string> shown;
  ActionListener click;
};

// Polls until a visible top-level widget with the given object name casts to a QMessageBox. A
// widget of another type casts to null and is passed over. The result stays null if the wait gives
// up.
QMessageBox* openBox(const char* name) {
  QMessageBox* found = nullptr;
  test::waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == name && w->isVisible()) found = qobject_cast<QMessageBox*>(w);
    return found != nullptr;
  });
  return found;
}

// Finds a button by its exact text; returns null when none matches or the match is not a
// QPushButton.
QPushButton* button(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons())
    if (b->text() == text) return qobject_cast<QPushButton*>(b);
  return nullptr;
}

TEST(UpdatePrompts, TheBackgroundNotificationOpensTheOfferWhenClicked) {
  auto backend = std::make_shared<ClickableNotifications>();
  LocalNotificationHandler handler(backend);
  // Initialization runs first so the handler can register its listener with the backend; the
  // ASSERT below checks that it did.
  test::runTask(handler.initNotifications());
  DesktopUpdatePrompts prompts(&handler);
  int opened = 0;
  prompts.notifyUpdateAvailable(AppcastItem{"1.2.0", "", {}, 0, {}}, [&] { ++opened; });
  test::drainEvents();
  EXPECT_EQ(backend->shown, std::vector<std::string>{"1003 Update available: Norvo 1.2.0 is ready. Click to install it."});
  ASSERT_TRUE(backend->click);
  // A click on another notification's id must not open the offer; only the update id calls the
  // callback, and only once.
  backend->click(LocalNotificationHandler::kRecordingNotificationId, "default");
  EXPECT_EQ(opened, 0);
  backend->click(LocalNotificationHandler::kUpdateNotificationId, "default");
  EXPECT_EQ(opened, 1);
}

TEST(UpdatePrompts, TheOfferAnswersInstallOnlyForItsInstallButton) {
  struct Case {
    const char* name;
    const char* press;  // a button's text, or "close" for the window's own close
    bool expected;
  } cases[] = {{"install", "Install", true}, {"later", "Later", false}, {"closed", "close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh prompts. askToInstall's task is only awaited after its dialog has been
    // found and answered, so the dialog must open without anyone waiting on the task.
    DesktopUpdatePrompts prompts;
    // Release notes are the feed's text: never read as markup.
    auto answer = prompts.askToInstall(AppcastItem{"2.0", "<b>Faster</b> & <a href='x'>fixes</a>", {}, 0, {}}, "1.0.6");
    QMessageBox* box = openBox(DesktopUpdatePrompts::kAvailableDialog);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Norvo 2.0 is available. You have 1.0.6.");
    // "qt_msgbox_informativelabel" is the object name QMessageBox gives its informative-text
    // label. The plain-text format keeps the tags and the ampersand literal.
    auto* notes = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->textFormat(), Qt::PlainText);
    EXPECT_EQ(notes->text(), "<b>Faster</b> & <a href='x'>fixes</a>");
    if (std::string(c.press) == "close") {
      // reject() stands for closing the window, which must answer false just as "Later" does.
      box->reject();
    } else {
      QPushButton* b = button(box, c.press);
      ASSERT_NE(b, nullptr);
      QTest::mouseClick(b, Qt::LeftButton);
    }
    EXPECT_EQ(test::runTask(std::move(answer)), c.expected);
    // Pending events are drained so the answered box is handled before the next case looks for a
    // box with the same name.
    test::drainEvents();
  }
}

TEST(UpdatePrompts, UpToDateAndErrorsAreShownAsPlainText) {
  DesktopUpdatePrompts prompts;
  // showUpToDate and showError return without waiting for an answer, and openBox finds their
  // dialogs afterwards.
  prompts.showUpToDate("1.0.6");
  QMessageBox* upToDate = openBox(DesktopUpdatePrompts::kUpToDateDialog);
  ASSERT_NE(upToDate, nullptr);
  EXPECT_EQ(upToDate->windowTitle(), "You're up to date");
  EXPECT_EQ(upToDate->text(), "Norvo 1.0.6 is the newest version.");
  upToDate->accept();

  prompts.showError("The update was not installed: the update's signature does not verify.");
  QMessageBox* error = openBox(DesktopUpdatePrompts::kErrorDialog);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_EQ(error->text(), "The update was not installed: the update's signature does not verify.");
  error->accept();
  test::drainEvents();
}

}  // namespace
}  // namespace norvo
