/*
 * Reads the primary screen from Qt; with no screen the visible area is absent and the full area is
 * an empty rectangle.
 */
#include "plugins/display_service.h"

#include <QGuiApplication>
#include <QScreen>

namespace norvo {

std::optional<QRect> DisplayService::primaryVisibleArea() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return screen->availableGeometry();
}

QRect DisplayService::primaryArea() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect();
}

}  // namespace norvo
