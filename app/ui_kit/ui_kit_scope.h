#pragma once
// The top of the view tree: carries the theme to every view below it.

#include <QWidget>

#include "ui_kit/mobile_theme.h"

namespace norvo {

class UIKitScope : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `child`.
  UIKitScope(MobileTheme theme, QWidget* child, QWidget* parent = nullptr);

  const MobileTheme& theme() const { return theme_; }
  QWidget* child() const { return child_; }

  // The theme of the nearest scope above `view`, or nullptr outside a scope.
  static const MobileTheme* of(const QWidget* view);

 private:
  MobileTheme theme_;
  QWidget* child_;
};

}  // namespace norvo
