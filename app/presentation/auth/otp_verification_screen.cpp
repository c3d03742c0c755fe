/*
 * Builds the one-time-code screen: six DigitBox fields, a Verify button and a resend line, tied to
 * its own OtpVerificationCubit and a ResendCountdown. DigitBox cuts each user edit down to at most
 * one digit and reports only accepted changes. The screen moves focus forward after a digit and
 * back on Backspace in an empty box, and it submits whenever all six boxes are filled. rebuild
 * redraws the button and the resend line from the cubit status and the countdown. Success
 * navigates by purpose; failure shows the message and keeps the digits.
 */
#include "presentation/auth/otp_verification_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "core/analytics/app_analytics.h"
#include "presentation/auth/sign_in_widgets.h"
#include "router/app_router.h"
#include "router/go_compat.h"
#include "support/tasks.h"
#include "ui_kit/snack_bars.h"
#include "ui_kit/ui_kit_colors.h"

namespace norvo {

namespace {
using namespace sign_in_colors;

// Keeps only the ASCII digits 0 to 9, in order; e.g. "1a-2" gives "12", and digits from other
// scripts are dropped.
QString digitsOf(const QString& text) {
  QString out;
  for (QChar c : text)
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) out += c;
  return out;
}
}  // namespace

DigitBox::DigitBox(int index, QWidget* parent) : QLineEdit(parent), index_(index) {
  setObjectName(QStringLiteral("digitBox%1").arg(index));
  setAlignment(Qt::AlignCenter);
  setInputMethodHints(Qt::ImhDigitsOnly);
  setMinimumHeight(56);
  QFont f = font();
  f.setFamily(QStringLiteral("InterMedium"));
  f.setPixelSize(24);
  setFont(f);
  setStyleSheet(QStringLiteral("QLineEdit { background: white; border: 1px solid %1; border-radius: 12px; color: %3; }"
                               "QLineEdit:focus { border: 2px solid %2; }")
                    .arg(kFieldBorder.name(), kAccent.name(), ui_kit_colors::kPrimaryText.name()));
  connect(this, &QLineEdit::textEdited, this, [this](const QString& typed) {
    // accepted_ is the box's last accepted text, the value an edit falls back to when it is
    // refused.
    const QString before = accepted_;
    const QString digits = digitsOf(typed);
    // More than one digit: either input into a full box (ignored) or a paste
    // into an empty one (its first digit stays).
    const QString next = digits.size() <= 1 ? digits : (before.isEmpty() ? digits.left(1) : before);
    // setText is called only when the typed text was refused or cut down. E.g. typing "7" into a
    // box holding "3" gives "37", which goes back to "3" and emits nothing. A letter typed into an
    // empty box leaves it empty.
    if (next != typed) setText(next);
    accepted_ = next;
    // A refused edit that leaves the old text emits no digitEdited.
    if (next != before) emit digitEdited(index_, next);
  });
  // Changes made in code, such as clear() from the screen, fire textChanged but not textEdited, so
  // this keeps accepted_ in step; a text that is not a single digit or empty is not taken.
  connect(this, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (digitsOf(t) == t && t.size() <= 1) accepted_ = t;
  });
}

void DigitBox::keyPressEvent(QKeyEvent* event) {
  // Backspace in a box with text deletes as usual; only in an empty box is the key swallowed and
  // reported to the screen.
  if (event->key() == Qt::Key_Backspace && text().isEmpty()) {
    emit backspaceOnEmpty(index_);
    return;
  }
  QLineEdit::keyPressEvent(event);
}

// The countdown's callback is rebuild, so every start and every tick redraws the resend line.
OtpVerificationScreen::OtpVerificationScreen(const QString& email, OtpPurpose purpose, QWidget* parent)
    : QWidget(parent), cubit_(std::make_unique<OtpVerificationCubit>(email, purpose)),
      countdown_(std::make_unique<ResendCountdown>([this] { rebuild(); })) {
  setObjectName(QStringLiteral("OtpVerificationScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new SignInPage(QStringLiteral("otpPage"), QStringLiteral("Norvoai"), [this] { GoCompat::pop(this); },
                              this);
  layout->addWidget(page);
  page->addIntro(QStringLiteral("Verify your identity"),
                 purpose == OtpPurpose::forgotPassword
                     ? QStringLiteral("Enter the 6-digit code sent to confirm it's really you.")
                     : QStringLiteral("Enter the 6-digit code sent to confirm\nit's really you."),
                 true);
  auto* col = page->column();

  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  // The boxes are indexed 0 to 5, and this order is what focus moves and _otpValue rely on.
  for (int i = 0; i < 6; ++i) {
    boxes_[i] = new DigitBox(i);
    row->addWidget(boxes_[i], 1);
    connect(boxes_[i], &DigitBox::digitEdited, this, &OtpVerificationScreen::_onDigitChanged);
    connect(boxes_[i], &DigitBox::backspaceOnEmpty, this, &OtpVerificationScreen::_onDigitKeyDown);
  }
  col->addLayout(row);

  verify_ = new SubmitButton(QStringLiteral("verifyButton"), QStringLiteral("Verify"), [this] { _submitOtp(); });
  col->addWidget(verify_);

  resend_ = new QLabel();
  resend_->setObjectName(QStringLiteral("resendLine"));
  resend_->setAlignment(Qt::AlignCenter);
  resend_->setTextFormat(Qt::RichText);
  QFont f = resend_->font();
  f.setFamily(QStringLiteral("Inter"));
  f.setPixelSize(14);
  resend_->setFont(f);
  connect(resend_, &QLabel::linkActivated, this, [this](const QString&) { _handleResend(); });
  col->addWidget(resend_);

  cubit_->listen([this](const OtpVerificationState& s) { _onStateChange(s); });
  // The first new code may be asked for 30 s after the screen opens.
  countdown_->start();
}

OtpVerificationScreen::~OtpVerificationScreen() = default;

QString OtpVerificationScreen::_otpValue() const {
  QString value;
  // Joins the box texts in order; an empty box makes the result shorter, so its length is 6 only
  // when every box holds its digit.
  for (auto* box : boxes_) value += box->text();
  return value;
}

void OtpVerificationScreen::_onDigitChanged(int index, const QString& text) {
  // Focus moves on only after a digit, and never past the last box at index 5; a box that was
  // cleared keeps focus.
  if (text.size() == 1 && index < 5) boxes_[index + 1]->setFocus();
  // Every change that completes the code submits, also while a check runs.
  if (_isOtpComplete()) _submitOtp();
  rebuild();
}

void OtpVerificationScreen::_onDigitKeyDown(int index) {
  // Backspace in the first box has no box before it.
  if (index == 0) return;
  // The previous digit is cleared in code, which emits no digitEdited, so rebuild is called here.
  boxes_[index - 1]->clear();
  boxes_[index - 1]->setFocus();
  rebuild();
}

void OtpVerificationScreen::_submitOtp() {
  // The analytics event is logged on every submit, including repeated ones.
  startDetached(AppAnalytics::logEvent({{"platform", std::string("unknown")}}), "analytics");
  keyboard_.take({boxes_[0], boxes_[1], boxes_[2], boxes_[3], boxes_[4], boxes_[5]});
  // Reads the six digits at the moment of submit; the cubit itself trims the value and rejects an
  // empty one.
  startDetached(cubit_->verifyOtp(_otpValue()), "verifyOtp");
}

void OtpVerificationScreen::_handleResend() {
  // The link is not interactive while the count runs, and this check also refuses any activation
  // before 0. After a resend the countdown restarts at 30 s.
  if (!countdown_->resendAllowed()) return;
  startDetached(cubit_->resendOtp(), "resendOtp");
  countdown_->start();
}

void OtpVerificationScreen::rebuild() {
  // Only loading marks the button busy; resending does not.
  const bool loading = cubit_->state().status == OtpVerificationStatus::loading;
  verify_->update(_isOtpComplete(), loading);
  if (countdown_->resendAllowed()) {
    resend_->setText(QStringLiteral("<a href=\"#\" style=\"color:%1; text-decoration:none; font-weight:500\">"
                                    "Resend code</a>")
                         .arg(kAccent.name()));
    resend_->setCursor(Qt::PointingHandCursor);
    resend_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  } else {
    resend_->setText(QStringLiteral("<span style=\"color:%1\">Resend code in <b>%2s</b></span>")
                         .arg(kGrey.name())
                         .arg(countdown_->secondsLeft()));
    resend_->setCursor(Qt::ArrowCursor);
    resend_->setTextInteractionFlags(Qt::NoTextInteraction);
  }
}

void OtpVerificationScreen::_onStateChange(const OtpVerificationState& state) {
  switch (state.status) {
    case OtpVerificationStatus::initial:
    case OtpVerificationStatus::loading:
    // Busy and initial states only redraw.
    case OtpVerificationStatus::resending: break;
    // Returns without the rebuild at the end; the forgot-password path rebuilds inside
    // _onVerifySuccess before navigating.
    case OtpVerificationStatus::success: _onVerifySuccess(state); return;
    case OtpVerificationStatus::failure:
      showFailure(this, *cubit_, state);
      // The digits stay; a new one typed over the last replaces it and
      // sends the code again.
      keyboard_.giveBack();
      break;
    case OtpVerificationStatus::resent: showSnackBarInfo(this); break;
  }
  rebuild();
}

void OtpVerificationScreen::_onVerifySuccess(const OtpVerificationState& state) {
  if (cubit_->purpose() == OtpPurpose::forgotPassword) {
    rebuild();
    // The token comes from the success copy; value_or still gives a string when none is held.
    navigateToResetPasswordScreen(GoCompat::routerOf(this), state.email.toStdString(),
                                  state.resetToken.value_or(QString()).toStdString());
    return;
  }
  // For registration the cubit has already run the sign-in steps before emitting success, so the
  // screen only goes to the root.
  GoCompat::go(this, "/");
}

}  // namespace norvo
