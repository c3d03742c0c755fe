/*
 * Checks how UIText resolves its style from the theme that a UIKitScope attaches to an ancestor
 * widget, and how scope lookup behaves with and without such an ancestor.
 */
#include <gtest/gtest.h>

#include "ui_kit/mobile_theme.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/ui_kit_scope.h"
#include "ui_kit/ui_text.h"

namespace norvo {
namespace {

TEST(UIKit, TextTakesTheBodyStyleAndTheOptionsOnTopOfIt) {
  auto theme = std::make_shared<MobileTheme>();
  TextStyle large;
  large.size = 24;
  // Only the size is set on the style override, so every other field should still come from the
  // theme's body style.
  auto* big = new UIText("big", UITextOptions{std::nullopt, large, std::nullopt});
  TextStyle red;
  red.color = QColor(Qt::red);
  // The third option is a colour, and it wins over the colour set in the style option, as checked
  // further down.
  auto* coloured = new UIText("coloured", UITextOptions{std::nullopt, red, QColor(Qt::blue)});
  auto* column = new QWidget();
  big->setParent(column);
  coloured->setParent(column);
  // The scope sits on the parent, and each text finds it by walking up from itself to its
  // ancestors.
  UIKitScope scope(theme, column);

  const TextStyle b = big->resolvedStyle();
  EXPECT_EQ(b.size, 24);
  // Colour, height, weight and family were not set in the override, so they are the body style's
  // values.
  EXPECT_EQ(b.color, ui_kit_colors::kPrimaryText);
  EXPECT_EQ(b.height, 1.5);
  EXPECT_EQ(b.weight, 400);
  EXPECT_EQ(b.family, "Inter");
  EXPECT_EQ(coloured->resolvedStyle().color, QColor(Qt::blue));

  const TextStyle label = MobileTheme().typography()->labelM();
  EXPECT_EQ(label.weight, 500);
  EXPECT_EQ(label.height, 1.25);
}

TEST(UIKit, ScopeLookUpFailsOutsideAScopeAndANewThemeObjectReachesDependants) {
  QWidget outside;
  EXPECT_EQ(UIKitScope::maybeOf(&outside), nullptr);
  try {
    UIKitScope::of(&outside);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "UIKitScope.of() called with a context that does not contain a UIKitScope");
  }
  UIText lost("x");
  // Resolving a style needs a scope, so a text with no scoped ancestor throws like of() does.
  EXPECT_THROW(lost.resolvedStyle(), std::logic_error);

  auto first = std::make_shared<MobileTheme>();
  auto* text = new UIText("t");
  UIKitScope scope(first, text);
  EXPECT_EQ(&UIKitScope::of(text), first.get());
  auto second = std::make_shared<MobileTheme>();  // alike, but another object
  // Notification goes by object identity: a new theme object notifies even when its values are the
  // same, and the current object does not.
  EXPECT_TRUE(scope.updateShouldNotify(*second));
  EXPECT_FALSE(scope.updateShouldNotify(*first));
  scope.setTheme(second);
  EXPECT_EQ(&UIKitScope::of(text), second.get());
}

}  // namespace
}  // namespace norvo
