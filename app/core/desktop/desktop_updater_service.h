#pragma once
// Checks for updates once at start in the background, then every hour, and
// whenever the user asks; when the updater is about to quit for an update it
// runs the tray's quit path so the installer can replace the program.

#include <QCoroTask>
#include <QUrl>
#include <functional>
#include <memory>

#include "core/desktop/auto_updater.h"

namespace norvo {

class DesktopUpdaterService final : public UpdaterListener, public std::enable_shared_from_this<DesktopUpdaterService> {
 public:
  static constexpr int64_t kScheduledCheckIntervalSeconds = 3600;

  struct Deps {
    std::shared_ptr<AutoUpdater> updater;
    QUrl feedUrl;
    // The tray service's quit path.
    std::function<QCoro::Task<>()> quit;
  };

  // The process-wide service over the build's feed and key.
  static DesktopUpdaterService& instance();
  // Ends the process-wide one (the composition root, at shutdown); the next
  // use makes a new one.
  static void endInstance();
  static std::shared_ptr<DesktopUpdaterService> create(Deps deps);

  // Start-up: configures and starts a background check; failures are ignored.
  QCoro::Task<> initialize();
  // The user's request: true once the check was accepted. The updater then
  // shows its own dialogs (the newer version, or that there is none).
  QCoro::Task<bool> checkForUpdatesInteractive();

  void onUpdaterBeforeQuitForUpdate(const AppcastItem& item) override;

  bool configured() const { return _configured; }
  AutoUpdater& updater() { return *deps_.updater; }

 private:
  explicit DesktopUpdaterService(Deps deps);
  QCoro::Task<> _configure();

  Deps deps_;
  bool _configured = false;
  bool _listenerAdded = false;
};

}  // namespace norvo
