#pragma once
// Sizing and placing the main window at start-up.

#include <QCoroTask>
#include <QRect>
#include <QSize>

#include "toolkit/plugins.h"

namespace norvo {

class DesktopWindowMode {
 public:
  static constexpr QSize kPreferredSize{1024, 760};
  static constexpr QSize kMinimumSize{1000, 640};
  static constexpr QSize kMaximumSize{100000, 100000};

  // The window's geometry in `visibleArea`: the preferred size, at least the
  // minimum, never larger than the area, centred in it.
  static QRect shellGeometry(const QRect& visibleArea);

  // Sets limits, size and position of the main window on the primary
  // display and returns the size it set. Uses the engine's plugins; throws
  // std::runtime_error when the host registered none.
  static QCoro::Task<QSize> applyShell();
  static QCoro::Task<QSize> applyShell(WindowManagerPlugin& window, const DisplayPlugin& display);
};

}  // namespace norvo
