/*
 * Asks the X server whether any client owns the compositing-manager selection for the screen named
 * in DISPLAY. On other platforms, or when there is no X connection, it answers true without
 * asking.
 */
#include "ui_kit/compositor.h"

#include <QByteArray>
#include <QGuiApplication>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace norvo {

namespace {

// The screen number of DISPLAY (":0.1" is screen 1), 0 when it names none.
int displayScreenNumber() {
  const QByteArray display = qgetenv("DISPLAY");
  const int colon = display.lastIndexOf(':');
  // The dot is looked for only after the last colon, so ":0.1" gives 1 and ":0" gives 0. A part
  // after the dot that is not a non-negative number also gives 0.
  const int dot = display.indexOf('.', colon < 0 ? 0 : colon);
  if (dot < 0) return 0;
  bool ok = false;
  const int screen = display.mid(dot + 1).toInt(&ok);
  return ok && screen >= 0 ? screen : 0;
}

}  // namespace

bool compositorRunning() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return true;
  const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(displayScreenNumber());
  // Both replies are allocated by xcb and released with free through unique_ptr. A failed intern
  // request gives a null reply, which counts as no compositor.
  const xcb_intern_atom_cookie_t atomCookie =
      xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData());
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection, atomCookie, nullptr), &std::free);
  // only_if_exists: no such atom means no manager ever announced itself.
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr), &std::free);
  // An atom whose selection has no owner window also counts as no compositor running now.
  return owner && owner->owner != XCB_WINDOW_NONE;
}

}  // namespace norvo
