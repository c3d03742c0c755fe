#pragma once
// The pieces the sign-in screens share: the page (a header with a back
// control over one centred, scrollable column at most 400 px wide), the
// rounded form fields, the wide submit button with its busy spinner, the
// inline links, and the dialogs the screens open.

#include <QCoroTask>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>

#include "ui_kit/snack_bars.h"

class QVBoxLayout;
class QToolButton;
class QTimer;

namespace norvo {

class RoundRectButton;

namespace sign_in_colors {
inline const QColor kPageBackground = QColor(0xF6, 0xF7, 0xF9);
inline const QColor kAccent = QColor(0x2F, 0x6B, 0xFF);
inline const QColor kDarkFill = QColor(0x15, 0x27, 0x2D);
inline const QColor kDisabledFill = QColor(0xE3, 0xE5, 0xE9);
inline const QColor kDisabledLabel = QColor(0x9A, 0x9C, 0xA3);
inline const QColor kFieldFill = QColor(0xF3, 0xF4, 0xF6);
inline const QColor kFieldBorder = QColor(0xE0, 0xE2, 0xE6);
inline const QColor kGrey = QColor(0x6B, 0x6E, 0x76);
}  // namespace sign_in_colors

// The dialogs the sign-in screens open, replaceable so tests can answer
// them.
struct SignInDialogs {
  // The AI Processing Notice: true when the user chose "I Agree"; false or
  // nothing otherwise.
  std::function<QCoro::Task<std::optional<bool>>(QWidget* context)> aiProcessingNotice;
  // "Logging you in", with a cancel action when one is given; returns the
  // function that closes it.
  std::function<std::function<void()>(QWidget* context, std::function<void()> onCancel)> loggingIn;
  // "Password updated successfully"; its "Okay" closes it and runs `onOkay`.
  std::function<void(QWidget* context, std::function<void()> onOkay)> passwordUpdated;

  static SignInDialogs& current();
  // Tests: install `dialogs`; nothing restores the app's own.
  static void set(SignInDialogs dialogs);
  static SignInDialogs appDialogs();
};

// The "Logging you in" dialog, open exactly while the screen's request runs
// and never longer than the screen.
class LoggingInDialogSlot {
 public:
  ~LoggingInDialogSlot() { follow(nullptr, false); }
  // Opens the dialog (with `onCancel` as its cancel action, when given) as
  // `busy` turns on, and closes it as it turns off.
  void follow(QWidget* context, bool busy, std::function<void()> onCancel = {});

 private:
  std::function<void()> dismiss_;
};

// The field a request took the keyboard from (the screens take it away while
// a code or password is checked), given back when the request fails, so the
// person corrects what they typed where they typed it.
class HeldKeyboard {
 public:
  // Takes the focus from whichever of `fields` has it, if one does.
  void take(std::initializer_list<QWidget*> fields);
  // Back to that field, its text selected, unless the person has put the
  // keyboard somewhere else meanwhile.
  void giveBack();

 private:
  QPointer<QWidget> field_;
};

// A failed state with a message: the message in the error snack bar, then
// the state holder back to initial.
template <typename Cubit, typename State>
void showFailure(QWidget* context, Cubit& cubit, const State& state) {
  if (!state.errorMessage) return;
  showSnackBarError(context, *state.errorMessage);
  cubit.clearError();
}

// The rules a new password must meet, in 12 px grey under its field.
QLabel* passwordRulesText();

// A small circular spinner in the accent colour. It draws a frame only while
// some of it can be seen: at the kit's frame rate when in plain sight, at a
// quarter of it when it shows only through a dimming layer (a dialog open
// over it: each of its frames then repaints that layer too), and none while
// something opaque covers it or it is hidden.
class BusySpinner : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kFrameMs = 16;
  static constexpr int kDimmedFrameMs = 4 * kFrameMs;
  static constexpr int kTurnMs = 900;
  // How often a covered spinner looks whether it shows again.
  static constexpr int kCoveredRecheckMs = 250;

  explicit BusySpinner(int size, QColor color, QWidget* parent = nullptr);

  enum class Sight { clear, dimmed, covered };
  // What lies over it: nothing somewhere (clear); only see-through layers,
  // such as a dialog's dimming barrier, where nothing is clear (dimmed); or
  // opaque widgets at each of its corners and its centre (covered).
  Sight sight() const;
  // Whether it draws frames: shown and not covered.
  bool isSpinning() const;
  // Milliseconds between its frames now (0 when it draws none).
  int frameInterval() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void tick();

  QColor color_;
  QTimer* ticker_;
  QElapsedTimer turning_;
  bool covered_ = false;
  int angle_ = 0;
};

// A filled single-line field with a rounded outline that turns to the
// accent colour while focused; a password field carries its own eye button.
class AuthTextField : public QLineEdit {
  Q_OBJECT
 public:
  AuthTextField(const QString& objectName, const QString& hint, bool password = false, QWidget* parent = nullptr);
  // The eye button ("<objectName>Visibility"), nullptr for a plain field.
  QToolButton* visibilityButton() const { return eye_; }
  bool isHidden() const { return echoMode() == QLineEdit::Password; }

 private:
  void setTextHidden(bool hidden);
  QToolButton* eye_ = nullptr;
};

// The wide submit button: 48 px, fully rounded, dark while its form is
// valid and grey otherwise; its label gives way to a spinner while busy.
class SubmitButton : public QPushButton {
  Q_OBJECT
 public:
  SubmitButton(const QString& objectName, const QString& label, std::function<void()> onPressed,
               QWidget* parent = nullptr);
  // Enabled exactly when `valid` and not `busy`. Pressed from the keyboard,
  // it keeps the keyboard while busy: the focus rests nowhere (a disabled
  // button cannot hold it) instead of passing to the next control, and
  // comes back to the button once it is enabled again.
  void update(bool valid, bool busy);
  bool isBusy() const { return spinner_->isVisible(); }

 private:
  QString label_;
  bool keyboardWaits_ = false;
  BusySpinner* spinner_;
};

// Text with one link in it, the link in the accent colour under a pointing
// hand: `before` + link + `after`.
QLabel* linkLine(const QString& objectName, const QString& before, const QString& link, const QString& after,
                 std::function<void()> onLink, int fontSize = 14);

// The sign-in screens' page. `title` (when not empty) is centred in the
// header; the back control is "backButton".
class SignInPage : public QWidget {
  Q_OBJECT
 public:
  SignInPage(const QString& objectName, const QString& title, std::function<void()> onBack,
             QWidget* parent = nullptr);
  // The column's layout: at most 400 px wide, centred, scrolling.
  QVBoxLayout* column() const { return column_; }
  // The logo, a heading and an optional line under it, as every form opens.
  void addIntro(const QString& heading, const QString& line = {}, bool tintLogo = false);

 private:
  QVBoxLayout* column_;
};

}  // namespace norvo
