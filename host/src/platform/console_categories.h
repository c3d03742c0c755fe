#pragma once
// Which library categories the console shows by default.

namespace norvo {

// Start-up reports of libraries that every run repeats (the browser engine's
// "Init Parameters" block, about twenty lines each time a web view starts)
// are debug lines of their category: shown only when a logging rule turns
// that category's debug on, e.g.
//   QT_LOGGING_RULES="qt.webenginecontext.debug=true"
// Their warnings still show. Installed once, before any such library starts.
void installConsoleCategoryFilter();

}  // namespace norvo
