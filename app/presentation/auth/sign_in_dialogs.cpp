// The app's own answers to the sign-in screens' dialogs.

#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "presentation/auth/sign_in_widgets.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {
using namespace sign_in_colors;

// Parents the dialog to the context's top window, or leaves it unparented when context is null.
// WA_DeleteOnClose frees it once it is closed, which is why callers hold it through a QPointer.
QDialog* card(QWidget* context, const QString& objectName, int maxWidth) {
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(objectName);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setMaximumWidth(maxWidth);
  dialog->setStyleSheet(QStringLiteral("QDialog { background: white; border-radius: 12px; }"));
  return dialog;
}

// A primary button is a filled dark pill; any other is a transparent text button in the primary
// text colour.
QPushButton* textButton(const QString& objectName, const QString& label, bool primary) {
  auto* b = new QPushButton(label);
  b->setObjectName(objectName);
  b->setCursor(Qt::PointingHandCursor);
  b->setMinimumHeight(40);
  b->setStyleSheet(primary ? QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                            " border-radius: 20px; padding: 0 20px; }")
                                 .arg(kDarkFill.name())
                           : QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                            " padding: 0 12px; }")
                                 .arg(ui_kit_colors::kPrimaryText.name()));
  return b;
}

// Uses open() rather than exec(), so the event loop keeps running while the coroutine waits for
// finished. Cancel ends with 0 and I Agree with 1, so only I Agree yields true. A rejection by any
// other route also ends with 0 and yields false.
QCoro::Task<std::optional<bool>> showAiProcessingNotice(QWidget* context) {
  QPointer<QDialog> dialog = card(context, QStringLiteral("aiProcessingNotice"), 420);
  auto* col = new QVBoxLayout(dialog);
  col->setContentsMargins(24, 24, 24, 20);
  col->setSpacing(12);
  col->addWidget(svgIcon(QStringLiteral("record_norvo"), 40, 40, ui_kit_colors::kPrimaryText), 0, Qt::AlignLeft);
  col->addWidget(interMediumText(QStringLiteral("AI Processing Notice"), ui_kit_colors::kPrimaryText, 18));
  auto* body = interText(QStringLiteral("Norvo uses AI to transcribe and summarise your meetings. Recordings and "
                                        "notes are processed by our service to produce them."),
                         kGrey, 14);
  body->setWordWrap(true);
  col->addWidget(body);
  auto* row = new QHBoxLayout();
  row->addStretch();
  auto* cancel = textButton(QStringLiteral("cancelButton"), QStringLiteral("Cancel"), false);
  auto* agree = textButton(QStringLiteral("agreeButton"), QStringLiteral("I Agree"), true);
  row->addWidget(cancel);
  row->addWidget(agree);
  col->addLayout(row);
  // Both buttons use the dialog as context, so their lambdas are dropped together with it.
  QObject::connect(cancel, &QPushButton::clicked, dialog, [d = dialog.data()] { d->done(0); });
  QObject::connect(agree, &QPushButton::clicked, dialog, [d = dialog.data()] { d->done(1); });
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  co_return result == 1;
}

// Returns a dismiss function. A shared closed flag makes sure the dialog is closed at most once,
// whether through Cancel or dismiss. A Cancel button exists only when onCancel is given.
std::function<void()> showLoggingIn(QWidget* context, std::function<void()> onCancel) {
  QPointer<QDialog> dialog = card(context, QStringLiteral("loggingInDialog"), 340);
  auto* col = new QVBoxLayout(dialog);
  col->setContentsMargins(24, 20, 24, 20);
  col->addWidget(interText(QStringLiteral("Logging you in..."), ui_kit_colors::kPrimaryText, 16, Qt::AlignCenter));
  auto closed = std::make_shared<bool>(false);
  if (onCancel) {
    auto* cancel = textButton(QStringLiteral("loggingInCancel"), QStringLiteral("Cancel"), false);
    col->addWidget(cancel, 0, Qt::AlignHCenter);
    // closed is set before onCancel runs, so a dismiss called from inside onCancel does nothing.
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog, closed, onCancel] {
      if (!*closed && dialog) dialog->close();
      *closed = true;
      onCancel();
    });
  }
  dialog->open();
  // Closed at most once, whichever way comes first.
  return [dialog, closed] {
    if (*closed) return;
    *closed = true;
    // The QPointer is null once WA_DeleteOnClose has deleted the dialog.
    if (dialog) dialog->close();
  };
}

// Held by a raw pointer because the Okay lambda, which owns onOkay, lives in the dialog itself.
// Okay closes the dialog first and then calls onOkay.
void showPasswordUpdated(QWidget* context, std::function<void()> onOkay) {
  auto* dialog = card(context, QStringLiteral("passwordUpdatedDialog"), 400);
  auto* col = new QVBoxLayout(dialog);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(12);
  auto* tile = new QLabel();
  tile->setFixedSize(44, 44);
  tile->setAlignment(Qt::AlignCenter);
  tile->setPixmap(svgPixmap(QStringLiteral("ic_check"), QSize(24, 24), std::nullopt, dialog->devicePixelRatioF()));
  tile->setStyleSheet(QStringLiteral("QLabel { background: #F1F3F5; border-radius: 10px; }"));
  col->addWidget(tile, 0, Qt::AlignLeft);
  col->addWidget(interMediumText(QStringLiteral("Password updated successfully"), ui_kit_colors::kPrimaryText, 18));
  auto* text = interText(
      QStringLiteral("Your password has been changed. You can now log in with your new credentials."), kGrey, 14);
  text->setWordWrap(true);
  col->addWidget(text);
  auto* okay = textButton(QStringLiteral("okayButton"), QStringLiteral("Okay"), true);
  col->addWidget(okay);
  QObject::connect(okay, &QPushButton::clicked, dialog, [dialog, onOkay = std::move(onOkay)] {
    dialog->close();
    onOkay();
  });
  dialog->open();
}
}  // namespace

// Aggregate order puts the notice, the logging-in dialog and the password-updated dialog into the
// struct's members in sequence.
SignInDialogs SignInDialogs::appDialogs() { return {&showAiProcessingNotice, &showLoggingIn, &showPasswordUpdated}; }

}  // namespace norvo
