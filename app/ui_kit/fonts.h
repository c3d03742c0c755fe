#pragma once
// The typefaces shipped inside the program. Every engine of the process
// (the main window and the panels) draws with them, so they are registered
// once at the first entry point that runs.

#include <QStringList>

namespace norvo {

// Registers the shipped fonts with the process's font database and maps the
// family names the screens ask for ("InterMedium", "Mont") onto them. Safe to
// call again: later calls do nothing. Returns the families registered.
QStringList ensureAppFonts();

// The shipped family that stands in for "Mont".
inline constexpr const char* kMontStandIn = "League Spartan";

}  // namespace norvo
