#include "core/desktop/desktop_updater_service.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include "core/app_env.h"
#include "core/desktop/desktop_tray_service.h"
#include "core/desktop/update_prompts.h"
#include "network_core/http_transport.h"
#include "support/logging.h"
#include "support/module_owned.h"
#include "support/tasks.h"

namespace norvo {

DesktopUpdaterService::DesktopUpdaterService(Deps deps) : deps_(std::move(deps)) {}

std::shared_ptr<DesktopUpdaterService> DesktopUpdaterService::create(Deps deps) {
  return std::shared_ptr<DesktopUpdaterService>(new DesktopUpdaterService(std::move(deps)));
}

namespace {
// Shared: a check still running holds the service until it settles.
ModuleOwned<DesktopUpdaterService>& updaterSlot() {
  static auto* slot = new ModuleOwned<DesktopUpdaterService>();
  return *slot;
}
}  // namespace

void DesktopUpdaterService::endInstance() { updaterSlot().end(); }

DesktopUpdaterService& DesktopUpdaterService::instance() {
  return updaterSlot().get([] { return create([] {
    AutoUpdaterSettings settings;
    // The key is a build setting: a build made without one installs nothing.
    settings.publicKey = QByteArray::fromBase64(QByteArrayLiteral(NORVO_UPDATE_PUBLIC_KEY),
                                                QByteArray::AbortOnBase64DecodingErrors);
    settings.currentVersion = appVersion();
    settings.downloadDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/updates";
    settings.installedProgram = QCoreApplication::applicationFilePath();
    Deps d;
    // A transport of its own: nothing the backend's requests collected
    // (cookies) goes along with update requests.
    d.updater = std::make_shared<AutoUpdater>(std::move(settings), std::make_shared<QtHttpTransport>(),
                                              std::make_shared<DesktopUpdatePrompts>(), detachedInstallerLauncher());
    d.feedUrl = QUrl(QStringLiteral(NORVO_UPDATE_FEED_URL));
    d.quit = [] { return DesktopTrayService::instance()._quit(); };
    return d;
  }()); });
}

QCoro::Task<> DesktopUpdaterService::_configure() {
  if (_configured) co_return;
  // Marked before the first wait: a second configuration running alongside
  // this one must not add the listener again (the quit path would run twice).
  if (!_listenerAdded) {
    _listenerAdded = true;
    deps_.updater->addListener(shared_from_this());
  }
  auto feed = deps_.updater->setFeedURL(deps_.feedUrl);
  co_await std::move(feed);
  auto interval = deps_.updater->setScheduledCheckInterval(kScheduledCheckIntervalSeconds);
  co_await std::move(interval);
  _configured = true;
}

QCoro::Task<> DesktopUpdaterService::initialize() {
  if (_configured) co_return;
  try {
    auto configure = _configure();
    co_await std::move(configure);
    auto check = deps_.updater->checkForUpdates(true);
    co_await std::move(check);
  } catch (const std::exception& e) {
    logLine(std::string("[Updater] start-up check not started: ") + e.what());
  }
}

QCoro::Task<bool> DesktopUpdaterService::checkForUpdatesInteractive() {
  try {
    auto configure = _configure();
    co_await std::move(configure);
    auto check = deps_.updater->checkForUpdates(false);
    co_await std::move(check);
    co_return true;
  } catch (const std::exception& e) {
    logLine(std::string("[Updater] check not started: ") + e.what());
    co_return false;
  }
}

void DesktopUpdaterService::onUpdaterBeforeQuitForUpdate(const AppcastItem&) {
  if (deps_.quit) startDetached(deps_.quit(), "quit for update");
}

}  // namespace norvo
