#pragma once
// Opens links outside the app with the desktop's handler for their scheme.

#include "toolkit/plugins.h"

namespace norvo {

class UrlLauncherService final : public UrlLauncherPlugin {
 public:
  // The URL goes to xdg-open as its one argument, never through a shell;
  // false when it is not a URL or xdg-open cannot be started.
  bool launchUrl(const std::string& url) override;
};

}  // namespace norvo
