#pragma once
// The top of the view tree: carries the theme to every view below it. Views
// that looked the theme up are told (ThemeChangeEvent) when the scope gets a
// different theme object.

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

#include "ui_kit/app_theme.h"

namespace norvo {

class UIKitScope : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `child`.
  UIKitScope(std::shared_ptr<const AppTheme> theme, QWidget* child, QWidget* parent = nullptr);

  const AppTheme& theme() const { return *theme_; }
  QWidget* child() const { return child_; }

  // A new theme; dependants hear of it only when it is another object.
  void setTheme(std::shared_ptr<const AppTheme> theme);
  bool updateShouldNotify(const AppTheme& old) const { return theme_.get() != &old; }

  // The theme of the nearest scope above (or at) `view`; `view` becomes a
  // dependant. Throws std::logic_error when there is no scope.
  static const AppTheme& of(QWidget* view);
  // Same, nullptr when there is no scope.
  static const AppTheme* maybeOf(QWidget* view);

  static QEvent::Type themeChangeEventType();

 private:
  static UIKitScope* find(const QWidget* view);

  std::shared_ptr<const AppTheme> theme_;
  QWidget* child_;
  std::vector<QPointer<QWidget>> dependants_;
};

}  // namespace norvo
