#pragma once
// Custom event types the main window handles itself and never passes on.

#include <QEvent>

namespace norvo {

// Wakes the GUI thread to run the callbacks queued in the platform task queue.
inline constexpr int kPlatformTaskEvent = 0x8042;
// Wakes the GUI thread to deliver finished call-state jobs (used by the
// call-state host once it exists).
inline constexpr int kCallStateDispatchEvent = 0x8043;

static_assert(kPlatformTaskEvent > QEvent::User && kPlatformTaskEvent < QEvent::MaxUser);
static_assert(kCallStateDispatchEvent > QEvent::User && kCallStateDispatchEvent < QEvent::MaxUser);

}  // namespace norvo
