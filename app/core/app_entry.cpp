#include "core/app_entry.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>

#include "core/app_engine.h"
#include "support/text.h"
#include "toolkit/plugins.h"

namespace norvo {

void reportStartUpFailure(const std::string& error) {
  std::fprintf(stderr, "norvo: start-up failed: %s\n", escapeControls(error).c_str());
  std::fflush(stderr);
  // Queued: start-up may fail before the host's event loop runs, and exit()
  // does nothing then. The loop returns 1 as soon as it starts.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
}

void scheduleResizeNudge(QWidget* root, QSize size) {
  // A zero timer runs after the events already queued, among them the first
  // layout and paint of the freshly mounted view.
  QTimer::singleShot(0, root, [size] {
    auto* window = AppEngine::plugin<WindowManagerPlugin>();
    if (!window) return;
    window->show();
    window->focus();
    window->setSize(QSize(size.width(), size.height() - 1));
    window->setSize(size);
  });
}

}  // namespace norvo
