/*
 * UIText is a wrapping plain-text label. Its font and colour come from the nearest scope's body
 * style, resolved on Polish and again on each theme-change event, with the caller's options laid
 * over that style.
 */
#include "ui_kit/ui_text.h"

#include <QPalette>

#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/ui_kit_scope.h"
#include "support/logging.h"

namespace norvo {

TextStyle UITextOptions::applyTo(const TextStyle& base) const {
  // The options' colour is applied last, so it wins over any colour inside the options' style.
  TextStyle out = style ? base.merge(*style) : base;
  if (color) out.color = color;
  return out;
}

UIText::UIText(const QString& text, UITextOptions options, QWidget* parent)
    : QLabel(text, parent), options_(std::move(options)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  if (options_.textAlign) setAlignment(*options_.textAlign);
}

TextStyle UIText::resolvedStyle() {
  // Looking the theme up through of() also makes this label a dependant, which is how it receives
  // later theme-change events.
  TextStyle base = UIKitScope::of(this).typography()->bodyM();
  base.color = ui_kit_colors::kPrimaryText;
  return options_.applyTo(base);
}

void UIText::applyTheme() {
  style_ = resolvedStyle();
  setFont(style_.font());
  QPalette pal = palette();
  // A style without a colour leaves the palette's text colour as it was.
  if (style_.color) pal.setColor(QPalette::WindowText, *style_.color);
  setPalette(pal);
}

bool UIText::event(QEvent* event) {
  if (event->type() == UIKitScope::themeChangeEventType() || event->type() == QEvent::Polish) {
    // Outside a scope the text keeps the default look: a view must not throw
    // through the event loop.
    try {
      applyTheme();
    } catch (const std::exception& e) {
      // The error is logged and the event is still passed on, so the label keeps the font it had.
      logLine(std::string("UIText: ") + e.what());
    }
  }
  return QLabel::event(event);
}

}  // namespace norvo
