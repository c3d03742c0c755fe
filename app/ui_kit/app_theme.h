#pragma once
// The theme's three style ports. Components read typography from the theme;
// their colours and sizes are fixed per component (ui_kit_colors.h).

#include <QColor>
#include <QFont>
#include <optional>

namespace norvo {

// A text style: every attribute may be left unset, so one style can be laid
// over another.
struct TextStyle {
  std::optional<QString> family;
  std::optional<double> size;
  std::optional<int> weight;  // CSS-like 100..900
  std::optional<double> height;  // line height as a multiple of the size
  std::optional<QColor> color;

  // This style with `other`'s set attributes winning.
  TextStyle merge(const TextStyle& other) const;
  QFont font() const;
  bool operator==(const TextStyle&) const = default;
};

class AppColors {
 public:
  virtual ~AppColors() = default;
};

class AppSpacing {
 public:
  virtual ~AppSpacing() = default;
};

class AppTypography {
 public:
  virtual ~AppTypography() = default;
  virtual TextStyle bodyM() const = 0;
  virtual TextStyle labelM() const = 0;
};

class AppTheme {
 public:
  virtual ~AppTheme() = default;
  virtual std::unique_ptr<AppColors> colors() const = 0;
  virtual std::unique_ptr<AppTypography> typography() const = 0;
  virtual std::unique_ptr<AppSpacing> spacing() const = 0;
};

}  // namespace norvo
