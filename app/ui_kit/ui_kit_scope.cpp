/*
 * Holds a shared theme and lays out its one child edge to edge over the kit's card surface and
 * primary text colour. Views get the theme through of or maybeOf, which walk up the parents to the
 * nearest scope and record the view as a dependant. When setTheme installs a different theme
 * object, each dependant still alive is sent a custom theme-change event.
 */
#include "ui_kit/ui_kit_scope.h"

#include <QCoreApplication>
#include <QPalette>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "ui_kit/ui_kit_colors.h"

namespace norvo {

UIKitScope::UIKitScope(std::shared_ptr<const AppTheme> theme, QWidget* child, QWidget* parent)
    : QWidget(parent), theme_(std::move(theme)), child_(child) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ui_kit_colors::kCardSurface);
  pal.setColor(QPalette::WindowText, ui_kit_colors::kPrimaryText);
  setPalette(pal);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child_) layout->addWidget(child_);
}

QEvent::Type UIKitScope::themeChangeEventType() {
  // Registered on the first call only; every later call returns the same type.
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void UIKitScope::setTheme(std::shared_ptr<const AppTheme> theme) {
  // A null theme is ignored, so the current theme stays.
  if (!theme) return;
  auto old = std::move(theme_);
  theme_ = std::move(theme);
  // Identity, not content, decides: setting the same object again notifies nobody.
  if (!updateShouldNotify(*old)) return;
  // A copy is iterated because handlers may call maybeOf, which edits dependants_ during the loop.
  auto dependants = dependants_;
  for (auto& w : dependants) {
    if (!w) continue;
    QEvent event(themeChangeEventType());
    QCoreApplication::sendEvent(w, &event);
  }
}

UIKitScope* UIKitScope::find(const QWidget* view) {
  for (const QWidget* w = view; w; w = w->parentWidget())
    if (auto* scope = qobject_cast<const UIKitScope*>(w)) return const_cast<UIKitScope*>(scope);
  return nullptr;
}

const AppTheme* UIKitScope::maybeOf(QWidget* view) {
  UIKitScope* scope = find(view);
  if (!scope) return nullptr;
  auto& deps = scope->dependants_;
  // Dead views are pruned on each lookup so the list does not grow with destroyed widgets.
  deps.erase(std::remove_if(deps.begin(), deps.end(), [](const QPointer<QWidget>& w) { return w.isNull(); }),
             deps.end());
  // The scope never lists itself, and a view already listed is not added twice.
  if (view != scope && std::find(deps.begin(), deps.end(), view) == deps.end()) deps.emplace_back(view);
  return scope->theme_.get();
}

const AppTheme& UIKitScope::of(QWidget* view) {
  const AppTheme* theme = maybeOf(view);
  if (!theme) throw std::logic_error("UIKitScope.of() called with a context that does not contain a UIKitScope");
  return *theme;
}

}  // namespace norvo
