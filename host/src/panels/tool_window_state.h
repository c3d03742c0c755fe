#pragma once
// Tool windows (the panels, the pill's popups and its close button) have no
// taskbar button and no place in the pager. On X11 the window manager reads
// that from _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER; a tool
// window type alone does not carry it.

class QWidget;

namespace norvo::panels {

// Marks the top-level `window` skip-taskbar and skip-pager. Call it while the
// window is still unmapped (from its non-spontaneous Show event, which comes
// before Qt maps it): the atoms then join the _NET_WM_STATE list that Qt
// merges its own states into, and the window manager sees them at the map. A
// window that is already mapped is asked for through the window manager
// instead. Nothing happens off X11.
void KeepOutOfTaskbarAndPager(QWidget* window);

}  // namespace norvo::panels
