// The panel tests want real X11 windows (placement, activation, masks), so
// the test program asks Qt for xcb when a display is there and nothing else
// was asked for (listing the tests needs no display). This runs before the
// shared test main creates the application.

#include <QByteArray>
#include <QtGlobal>

namespace {
const bool kUsesX11 = [] {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("xcb"));
  return true;
}();
}  // namespace
