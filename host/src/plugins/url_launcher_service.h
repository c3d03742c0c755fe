#pragma once
// Opens links outside the app with the desktop's handler for their scheme.

#include <QObject>

#include "toolkit/plugins.h"

namespace norvo {

class UrlLauncherService final : public QObject, public UrlLauncherPlugin {
  Q_OBJECT
 public:
  UrlLauncherService() = default;
  // Openers still running are stopped without a word.
  ~UrlLauncherService() override;

  // The URL goes to xdg-open as its one argument, never through a shell;
  // false when it is not a URL or xdg-open cannot be started.
  bool launchUrl(const std::string& url) override;
  // The same, and the opener stays a child of this process so that its exit
  // is heard: an exit with an error (xdg-open finding no browser) or one that
  // cannot start reaches `onFailed`. Its standard error still reaches the
  // terminal, as a detached opener's does.
  bool launchUrlWatched(const std::string& url, std::function<void(const std::string& reason)> onFailed) override;

  // The opener program (tests run a stand-in found on PATH by this name).
  static constexpr const char* kOpener = "xdg-open";
};

}  // namespace norvo
