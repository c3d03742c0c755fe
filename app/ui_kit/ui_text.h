#pragma once
// Text in the theme's body style and the kit's primary text colour, with
// optional overrides. Outside text is shown as plain text.

#include <QLabel>

#include "ui_kit/app_theme.h"

namespace norvo {

struct UITextOptions {
  std::optional<Qt::Alignment> textAlign;
  std::optional<TextStyle> style;
  std::optional<QColor> color;

  // `base` with the options' style laid over it, then the options' colour.
  TextStyle applyTo(const TextStyle& base) const;
};

class UIText : public QLabel {
  Q_OBJECT
 public:
  UIText(const QString& text, UITextOptions options = {}, QWidget* parent = nullptr);

  // The style drawn with; resolved from the nearest scope when the view is
  // shown or the scope's theme changes. Throws outside a scope.
  TextStyle resolvedStyle();

 protected:
  bool event(QEvent* event) override;

 private:
  void applyTheme();

  UITextOptions options_;
  TextStyle style_;
};

}  // namespace norvo
