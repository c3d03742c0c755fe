/*
 * Works out the main window's start-up rectangle from the primary display's area and applies it
 * through the window plugin. shellGeometry computes a centred rectangle, and applyShell sets
 * limits, size and position in that order.
 */
#include "core/desktop/desktop_window_mode.h"

#include <algorithm>
#include <stdexcept>

#include "core/app_engine.h"

namespace norvo {

QRect DesktopWindowMode::shellGeometry(const QRect& area) {
  // On a display smaller than the minimum the area wins: a window larger
  // than the screen cannot be used.
  const int w = std::min(std::max(kPreferredSize.width(), kMinimumSize.width()), area.width());
  const int h = std::min(std::max(kPreferredSize.height(), kMinimumSize.height()), area.height());
  // For an area of 1280x800 at (0,0), w = min(max(1024,1000),1280) = 1024 and h =
  // min(max(760,640),800) = 760, so the window lands at (128,20).
  return QRect(area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2, w, h);
}

QCoro::Task<QSize> DesktopWindowMode::applyShell() {
  auto* window = AppEngine::plugin<WindowManagerPlugin>();
  auto* display = AppEngine::plugin<DisplayPlugin>();
  if (!window || !display) throw std::runtime_error("window manager or display plugin missing");
  co_return co_await applyShell(*window, *display);
}

QCoro::Task<QSize> DesktopWindowMode::applyShell(WindowManagerPlugin& window, const DisplayPlugin& display) {
  const QRect area = display.primaryVisibleArea().value_or(display.primaryArea());
  const QRect geometry = shellGeometry(area);
  // The minimum is bounded to the area as well, so a small display never gets a minimum larger
  // than the size set below.
  window.setMinimumSize(kMinimumSize.boundedTo(area.size()));
  window.setMaximumSize(kMaximumSize);
  window.setResizable(true);
  window.setSize(geometry.size());
  window.setPosition(geometry.topLeft());
  co_return geometry.size();
}

}  // namespace norvo
