#pragma once
// The updater facility: reads the update feed, tells the user about a newer
// version, and installs it only after the download proved itself. The feed
// is taken only when its own Ed25519 signature verifies (it binds each
// installer to its version), and nothing that is not newer than the running
// version is installed. Nothing downloaded runs unless its size is the one
// the feed declares and its Ed25519 signature over the exact bytes verifies
// against the key this build carries; it is written into a private 0700
// folder under a name nobody can guess and started with an argument list,
// never through a shell.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop/appcast.h"

namespace norvo {

class Clock;
class ClockTimer;
class HttpTransport;

// The facility's events, in the order a check may raise them.
class UpdaterListener {
 public:
  virtual ~UpdaterListener() = default;
  virtual void onUpdaterError(const std::string& message) {}
  virtual void onUpdaterCheckingForUpdate() {}
  virtual void onUpdaterUpdateAvailable(const AppcastItem& item) {}
  virtual void onUpdaterUpdateNotAvailable() {}
  virtual void onUpdaterUpdateDownloaded(const AppcastItem& item) {}
  // The installer runs; the program should end now so it can be replaced.
  virtual void onUpdaterBeforeQuitForUpdate(const AppcastItem& item) {}
};

// What the user sees: a notification for a check nobody asked for, dialogs
// for one the user started.
class UpdatePrompts {
 public:
  virtual ~UpdatePrompts() = default;
  // A background check found `item`; `onOpen` runs when the user opens the
  // notification.
  virtual void notifyUpdateAvailable(const AppcastItem& item, std::function<void()> onOpen) = 0;
  // True for "Install", false for "Later" or a closed dialog.
  virtual QCoro::Task<bool> askToInstall(AppcastItem item, std::string currentVersion) = 0;
  virtual void showUpToDate(const std::string& currentVersion) = 0;
  virtual void showError(const std::string& message) = 0;
};

// Starts the installer: a program and its arguments, no shell in between.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual bool launch(const QString& program, const QStringList& arguments) = 0;
};

// Detached, so the installer outlives this process.
std::shared_ptr<InstallerLauncher> detachedInstallerLauncher();

struct AutoUpdaterSettings {
  // The raw 32-byte public key updates are signed with; empty: no update
  // can be installed.
  QByteArray publicKey;
  std::string currentVersion;
  // The private folder downloads go to (created 0700).
  QString downloadDir;
  // What the installer is told to replace.
  QString installedProgram;
};

enum class UpdateCheckResult { upToDate, available, installing, declined, failed };

class AutoUpdater {
 public:
  static constexpr int64_t kMaxFeedBytes = 1 << 20;
  // The feed's signature: base64 of 64 bytes, and some blank space.
  static constexpr int64_t kMaxFeedSignatureBytes = 1024;
  // The download is held in memory until its signature is checked.
  static constexpr int64_t kMaxInstallerBytes = int64_t{512} << 20;
  static constexpr int64_t kFeedTimeoutMs = 30'000;
  static constexpr int64_t kDownloadTimeoutMs = 30 * 60'000;

  AutoUpdater(AutoUpdaterSettings settings, std::shared_ptr<HttpTransport> transport,
              std::shared_ptr<UpdatePrompts> prompts, std::shared_ptr<InstallerLauncher> launcher,
              Clock* clock = nullptr);
  ~AutoUpdater();
  AutoUpdater(const AutoUpdater&) = delete;
  AutoUpdater& operator=(const AutoUpdater&) = delete;

  // A listener added twice is kept once. Held weakly: a listener usually
  // owns the updater.
  void addListener(const std::shared_ptr<UpdaterListener>& listener);
  size_t listenerCount() const;
  // Throws for an address updates may not come from: plain http is only
  // for this machine.
  QCoro::Task<> setFeedURL(QUrl url);
  QCoro::Task<> setScheduledCheckInterval(int64_t seconds);
  // Accepts a check and runs it without waiting; throws when no feed is set.
  QCoro::Task<> checkForUpdates(bool inBackground);

  // One whole check: feed, then notification or dialog, then the install the
  // user chose.
  QCoro::Task<UpdateCheckResult> runCheck(bool inBackground);
  // Downloads, proves and starts `item`'s installer; the error text when it
  // could not.
  QCoro::Task<std::optional<std::string>> install(AppcastItem item);

  // Where the feed's own signature is: the feed's address with ".sig" after
  // its path (the query kept). It holds the base64 Ed25519 signature of the
  // feed's exact bytes, made with the key that signs the installers.
  static QUrl feedSignatureUrl(const QUrl& feed);
  // https anywhere, plain http only to this machine.
  static bool isAllowedUpdateAddress(const QUrl& url);

  const QUrl& feedUrl() const { return feedUrl_; }
  int64_t scheduledCheckIntervalSeconds() const { return intervalSeconds_; }

 private:
  QCoro::Task<UpdateCheckResult> offerInteractively(AppcastItem item);
  void notifyListeners(const std::function<void(UpdaterListener&)>& event);
  void fail(const std::string& message, bool tellUser);

  AutoUpdaterSettings settings_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<UpdatePrompts> prompts_;
  std::shared_ptr<InstallerLauncher> launcher_;
  Clock& clock_;
  std::vector<std::weak_ptr<UpdaterListener>> listeners_;
  QUrl feedUrl_;
  int64_t intervalSeconds_ = 0;
  std::unique_ptr<ClockTimer> schedule_;
  bool installing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvo
