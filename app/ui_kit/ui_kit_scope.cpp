#include "ui_kit/ui_kit_scope.h"

#include <QPalette>
#include <QVBoxLayout>

namespace norvo {

UIKitScope::UIKitScope(MobileTheme theme, QWidget* child, QWidget* parent)
    : QWidget(parent), theme_(std::move(theme)), child_(child) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, theme_.background);
  pal.setColor(QPalette::WindowText, theme_.foreground);
  setPalette(pal);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child_) layout->addWidget(child_);
}

const MobileTheme* UIKitScope::of(const QWidget* view) {
  for (const QWidget* w = view; w; w = w->parentWidget())
    if (auto* scope = qobject_cast<const UIKitScope*>(w)) return &scope->theme_;
  return nullptr;
}

}  // namespace norvo
