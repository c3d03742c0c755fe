// The app's own answers to the sign-in screens' dialogs: the UI kit's notice
// and logging-in dialog, and the password reset's success card.

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "presentation/auth/sign_in_widgets.h"
#include "ui_kit/bottom_sheet.h"
#include "ui_kit/ui_dialog.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {
using namespace sign_in_colors;

void showPasswordUpdated(QWidget* context, std::function<void()> onOkay) {
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("passwordUpdatedDialog"));
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(12);
  auto* tile = new QLabel();
  tile->setFixedSize(44, 44);
  tile->setAlignment(Qt::AlignCenter);
  tile->setPixmap(svgPixmap(QStringLiteral("ic_check"), QSize(24, 24), std::nullopt, content->devicePixelRatioF()));
  tile->setStyleSheet(QStringLiteral("QLabel { background: #F1F3F5; border-radius: 10px; }"));
  col->addWidget(tile, 0, Qt::AlignLeft);
  col->addWidget(interMediumText(QStringLiteral("Password updated successfully"), ui_kit_colors::kPrimaryText, 18));
  auto* text = interText(
      QStringLiteral("Your password has been changed. You can now log in with your new credentials."), kGrey, 14);
  text->setWordWrap(true);
  col->addWidget(text);
  QPointer<UIDialog> dialog;
  auto* okay = new SubmitButton(QStringLiteral("okayButton"), QStringLiteral("Okay"), [] {});
  okay->update(true, false);
  col->addWidget(okay);
  dialog = openUIDialog(context, content, 400);
  QObject::connect(okay, &QPushButton::clicked, okay, [dialog, onOkay = std::move(onOkay)] {
    if (dialog) dialog->finish();
    onOkay();
  });
}
}  // namespace

SignInDialogs SignInDialogs::appDialogs() {
  return {[](QWidget* context) { return DialogUtil::showAIProcessingNotice(context); },
          [](QWidget* context, std::function<void()> onCancel) { return showLoggingInDialog(context, std::move(onCancel)); },
          &showPasswordUpdated};
}

}  // namespace norvo
