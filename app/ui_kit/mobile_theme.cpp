#include "ui_kit/mobile_theme.h"

namespace norvo {

TextStyle TextStyle::merge(const TextStyle& other) const {
  TextStyle out = *this;
  if (other.family) out.family = other.family;
  if (other.size) out.size = other.size;
  if (other.weight) out.weight = other.weight;
  if (other.height) out.height = other.height;
  if (other.color) out.color = other.color;
  return out;
}

QFont TextStyle::font() const {
  QFont f;
  if (family) {
    f.setFamilies({*family, QStringLiteral("sans-serif")});
    f.setStyleHint(QFont::SansSerif);
  }
  if (size) f.setPixelSize(qMax(1, qRound(*size)));
  if (weight) f.setWeight(static_cast<QFont::Weight>(*weight));
  return f;
}

TextStyle MobileTypographyImpl::base() {
  TextStyle s;
  s.family = QStringLiteral("Inter");
  return s;
}

TextStyle MobileTypographyImpl::bodyM() const {
  TextStyle s = base();
  s.size = 14;
  s.weight = 400;
  s.height = 1.5;
  return s;
}

TextStyle MobileTypographyImpl::labelM() const {
  TextStyle s = base();
  s.size = 14;
  s.weight = 500;
  s.height = 1.25;
  return s;
}

}  // namespace norvo
