#pragma once
// The updater's messages on the desktop: a notification when a background
// check finds a newer version, small dialogs when the user asked.

#include "core/desktop/auto_updater.h"

class QMessageBox;

namespace norvo {

class LocalNotificationHandler;

class DesktopUpdatePrompts final : public UpdatePrompts {
 public:
  // `notifications`: the app's notification handler when null.
  explicit DesktopUpdatePrompts(LocalNotificationHandler* notifications = nullptr);

  void notifyUpdateAvailable(const AppcastItem& item, std::function<void()> onOpen) override;
  QCoro::Task<bool> askToInstall(AppcastItem item, std::string currentVersion) override;
  void showUpToDate(const std::string& currentVersion) override;
  void showError(const std::string& message) override;

  // Object names tests find the dialogs by.
  static constexpr const char* kAvailableDialog = "updateAvailableDialog";
  static constexpr const char* kUpToDateDialog = "updateUpToDateDialog";
  static constexpr const char* kErrorDialog = "updateErrorDialog";

 private:
  LocalNotificationHandler* notifications_;
};

}  // namespace norvo
