/*
 * Opens its own X connection for each click, sends a button-1 press and release through XTEST, and
 * syncs before closing the connection.
 */
#include "common/pointer_click.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <time.h>

namespace norvo::testing {

bool clickPointer(double* before) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  bool sent = false;
  if (XTestQueryExtension(display, &event, &error, &major, &minor)) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Read before the press is queued, so it is no later than the moment the click reaches the
    // server.
    if (before) *before = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    sent = XTestFakeButtonEvent(display, 1, True, CurrentTime) && XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return sent;
}

}  // namespace norvo::testing
