#pragma once
// A click of the pointer's first button where the pointer is, sent to the X
// server in one go, press and release back to back: the control under the
// pointer acts on the release, so the moment taken just before the press is
// the moment it is asked to act. (`xdotool click` holds the button 12 ms and
// is a program of its own to start, which a loaded machine takes tens of
// milliseconds over: neither is the client's time.)

namespace norvo::testing {

// Sends the click and waits until the X server has taken it; `before` gets
// CLOCK_MONOTONIC (seconds) just before the press went out. False without a
// display or its XTEST extension.
bool clickPointer(double* before);

}  // namespace norvo::testing
