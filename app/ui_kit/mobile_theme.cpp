/*
 * Builds the theme's text styles: each is a set of optional fields, layered with merge() and
 * turned into a QFont by font(). The named styles start from the Inter base and add size, weight
 * and line height.
 */
#include "ui_kit/mobile_theme.h"

namespace norvo {

// Fields set in `other` win and unset ones keep this style's, so bodyM() merged with a style
// holding only a colour stays 14 px at weight 400.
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
  // Rounded to whole pixels and never below 1, so a size of 0.4 still gives a 1 px font; height
  // and color do not reach the QFont.
  if (size) f.setPixelSize(qMax(1, qRound(*size)));
  if (weight) f.setWeight(static_cast<QFont::Weight>(*weight));
  return f;
}

TextStyle MobileTypographyImpl::base() {
  TextStyle s;
  s.family = QStringLiteral("Inter");
  return s;
}

namespace {
TextStyle sized(double size, int weight, double height) {
  TextStyle s = MobileTypographyImpl::base();
  s.size = size;
  s.weight = weight;
  s.height = height;
  return s;
}
}  // namespace

TextStyle MobileTypographyImpl::bodyM() const { return sized(14, 400, 1.5); }
TextStyle MobileTypographyImpl::labelM() const { return sized(14, 500, 1.25); }

}  // namespace norvo
