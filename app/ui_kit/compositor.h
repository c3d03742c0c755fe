#pragma once
// Whether a compositing manager runs on the display. Without one, nothing
// behind a window shows through its transparent pixels, and a widget drawn
// translucently over content that another surface renders (the embedded
// browser's page) may show that content instead of itself: the kit's
// floating cards then draw on an opaque background.

namespace norvo {

// True while some client owns the display's "_NET_WM_CM_S<screen>"
// selection. Off X11 (Wayland, offscreen) the display always composites.
bool compositorRunning();

}  // namespace norvo
