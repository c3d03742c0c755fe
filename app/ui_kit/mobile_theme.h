#pragma once
// The desktop's one theme. Each getter returns a fresh style object; the
// look is light whatever the system's mode.

#include <memory>

#include "ui_kit/app_theme.h"

namespace norvo {

class MobileColorsImpl final : public AppColors {};
class MobileSpacingImpl final : public AppSpacing {};

class MobileTypographyImpl final : public AppTypography {
 public:
  // "Inter" is asked for by name; where it is not installed the system's
  // sans-serif stands in (no font is fetched at run time).
  static TextStyle base();
  TextStyle bodyM() const override;
  TextStyle labelM() const override;
};

class MobileTheme final : public AppTheme {
 public:
  std::unique_ptr<AppColors> colors() const override { return std::make_unique<MobileColorsImpl>(); }
  std::unique_ptr<AppTypography> typography() const override { return std::make_unique<MobileTypographyImpl>(); }
  std::unique_ptr<AppSpacing> spacing() const override { return std::make_unique<MobileSpacingImpl>(); }
};

}  // namespace norvo
