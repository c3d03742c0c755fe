#pragma once
// The displays as the app's display plugin sees them: the primary screen.

#include "toolkit/plugins.h"

namespace norvo {

class DisplayService final : public DisplayPlugin {
 public:
  std::optional<QRect> primaryVisibleArea() const override;
  QRect primaryArea() const override;
};

}  // namespace norvo
