/*
 * Checks a signed update feed and installs the newest version it offers. runCheck fetches the feed
 * and its signature file, verifies them against the build's key, parses the feed and compares its
 * newest item with the running version. A background check then only raises a notification, while
 * a check the user started asks through UpdatePrompts and runs install on acceptance. install
 * downloads the item under a size cap, verifies the bytes, writes them into a private folder and
 * hands them to an InstallerLauncher. Listeners are held weakly and hear each stage, and the
 * shared alive_ flag ends every coroutine that resumes after destruction.
 */
#include "core/desktop/auto_updater.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryFile>
#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "network_core/http_transport.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {
namespace {

// The name of each saved installer starts with this prefix, and so does the pattern that clears
// out old ones.
constexpr const char* kDownloadPrefix = "norvo-update-";

// Hands the installer to QProcess::startDetached, which runs the program with the given argument
// list and does not wait for it.
class DetachedLauncher final : public InstallerLauncher {
 public:
  bool launch(const QString& program, const QStringList& arguments) override {
    return QProcess::startDetached(program, arguments);
  }
};

// The folder must be ours alone: a real folder (not a link someone planted),
// owned by this user, readable by nobody else.
std::optional<std::string> preparePrivateFolder(const QString& path) {
  if (path.isEmpty()) return "no download folder";
  if (!QDir().mkpath(path)) return "the download folder cannot be created";
  const QByteArray native = QFile::encodeName(path);
  struct stat info {};
  // mkpath also succeeds for a path that already exists. lstat does not follow a symbolic link, so
  // a link at this path fails the S_ISDIR check.
  if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) return "the download folder is not a folder";
  if (info.st_uid != ::geteuid()) return "the download folder belongs to another user";
  // Setting 0700 also tightens a folder that already existed with looser permissions.
  if (::chmod(native.constData(), 0700) != 0) return "the download folder cannot be made private";
  // Installers of earlier updates are not needed any more.
  QDir dir(path);
  for (const QString& old : dir.entryList({QString::fromLatin1(kDownloadPrefix) + "*"}, QDir::Files | QDir::System))
    dir.remove(old);
  return std::nullopt;
}

// Written through a file opened exclusively under a random name (0600), then
// made executable for its owner only.
std::optional<QString> writeInstaller(const QString& folder, const QByteArray& bytes) {
  // QTemporaryFile replaces XXXXXX with random characters and creates the file exclusively.
  // Auto-remove is off so the file outlives this object.
  QTemporaryFile file(folder + "/" + kDownloadPrefix + "XXXXXX");
  file.setAutoRemove(false);
  if (!file.open()) return std::nullopt;
  const QString path = file.fileName();
  // fsync puts the bytes on disk before anything is launched. If any step fails, the partial file
  // is removed below.
  const bool written = file.write(bytes) == bytes.size() && file.flush() && ::fsync(file.handle()) == 0 &&
                       file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  file.close();
  if (!written) {
    QFile::remove(path);
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::shared_ptr<InstallerLauncher> detachedInstallerLauncher() { return std::make_shared<DetachedLauncher>(); }

AutoUpdater::AutoUpdater(AutoUpdaterSettings settings, std::shared_ptr<HttpTransport> transport,
                         std::shared_ptr<UpdatePrompts> prompts, std::shared_ptr<InstallerLauncher> launcher,
                         Clock* clock)
    : settings_(std::move(settings)),
      transport_(std::move(transport)),
      prompts_(std::move(prompts)),
      launcher_(std::move(launcher)),
      clock_(clock ? *clock : appClock()) {}

// Coroutines and callbacks hold their own copy of alive_ and test it after each await, so they
// stop once the updater is gone.
AutoUpdater::~AutoUpdater() { *alive_ = false; }

QUrl AutoUpdater::feedSignatureUrl(const QUrl& feed) {
  QUrl url = feed;
  url.setPath(feed.path() + QStringLiteral(".sig"));
  return url;
}

bool AutoUpdater::isAllowedUpdateAddress(const QUrl& url) {
  // An address with credentials in it is refused, and so is one without a host.
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const QString host = url.host().toLower();
  // A host name other than localhost gives a null QHostAddress, which is not loopback, so only
  // localhost, 127.x and ::1 pass over plain http.
  return host == "localhost" || QHostAddress(host).isLoopback();
}

void AutoUpdater::addListener(const std::shared_ptr<UpdaterListener>& listener) {
  // Expired entries are pruned first. An entry counts as the same listener only while it still
  // locks to that listener.
  std::erase_if(listeners_, [](const auto& l) { return l.expired(); });
  for (const auto& l : listeners_)
    if (l.lock() == listener) return;
  listeners_.push_back(listener);
}

size_t AutoUpdater::listenerCount() const {
  return static_cast<size_t>(std::count_if(listeners_.begin(), listeners_.end(), [](const auto& l) { return !l.expired(); }));
}

QCoro::Task<> AutoUpdater::setFeedURL(QUrl url) {
  // A refused address leaves the previous feed address in place.
  if (!isAllowedUpdateAddress(url))
    throw std::invalid_argument("updates are only read from an https address: " + url.toDisplayString().toStdString());
  feedUrl_ = std::move(url);
  co_return;
}

QCoro::Task<> AutoUpdater::setScheduledCheckInterval(int64_t seconds) {
  if (seconds <= 0) throw std::invalid_argument("the check interval must be positive");
  intervalSeconds_ = seconds;
  // Assigning a new timer destroys any earlier one, so at most one schedule exists.
  schedule_ = clock_.createTimer();
  schedule_->start(seconds * 1000, true, [this] { startDetached(runCheck(true), "scheduled update check"); });
  co_return;
}

QCoro::Task<> AutoUpdater::checkForUpdates(bool inBackground) {
  if (feedUrl_.isEmpty()) throw std::runtime_error("no update feed is set");
  // The check itself runs detached, so its outcome reaches listeners and prompts, not the caller.
  startDetached(runCheck(inBackground), "update check");
  co_return;
}

void AutoUpdater::notifyListeners(const std::function<void(UpdaterListener&)>& event) {
  const auto listeners = listeners_;  // a listener may add another
  for (const auto& weak : listeners)
    if (const auto l = weak.lock()) event(*l);
}

// Logs, tells every live listener, and shows a dialog only when asked to and prompts exist.
// Background checks pass false, so the user is not shown their failures.
void AutoUpdater::fail(const std::string& message, bool tellUser) {
  logLine("[Updater] " + message);
  notifyListeners([&](UpdaterListener& l) { l.onUpdaterError(message); });
  if (tellUser && prompts_) prompts_->showError(message);
}

QCoro::Task<UpdateCheckResult> AutoUpdater::runCheck(bool inBackground) {
  const auto alive = alive_;
  notifyListeners([](UpdaterListener& l) { l.onUpdaterCheckingForUpdate(); });
  HttpRequest request;
  request.url = feedUrl_;
  request.timeoutMs = kFeedTimeoutMs;
  request.maxBodyBytes = kMaxFeedBytes;
  request.allowRedirectTo = &AutoUpdater::isAllowedUpdateAddress;
  auto send = transport_->send(std::move(request));
  const HttpResponse response = co_await std::move(send);
  if (!*alive) co_return UpdateCheckResult::failed;
  // Any transport error, or a status other than 200, ends the check. The log carries the status
  // when one arrived, and otherwise the transport's error text.
  if (response.error != HttpErrorKind::none || response.status != 200) {
    logLine("[Updater] feed request failed: " +
            (response.completed() ? "status " + std::to_string(*response.status) : response.errorText));
    fail("Couldn't check for updates. Please try again.", !inBackground);
    co_return UpdateCheckResult::failed;
  }
  // The feed names the version each installer is: unless the feed itself is
  // signed, an older (validly signed) installer could be offered under a
  // higher number.
  if (settings_.publicKey.size() != 32) {
    // Without a 32-byte key nothing could be verified, so the signature file is not even fetched.
    logLine("[Updater] this build has no key to verify updates with");
    fail("Couldn't check for updates. Please try again.", !inBackground);
    co_return UpdateCheckResult::failed;
  }
  HttpRequest signatureRequest;
  signatureRequest.url = feedSignatureUrl(feedUrl_);
  signatureRequest.timeoutMs = kFeedTimeoutMs;
  signatureRequest.maxBodyBytes = kMaxFeedSignatureBytes;
  signatureRequest.allowRedirectTo = &AutoUpdater::isAllowedUpdateAddress;
  auto sendSignature = transport_->send(std::move(signatureRequest));
  const HttpResponse signature = co_await std::move(sendSignature);
  if (!*alive) co_return UpdateCheckResult::failed;
  if (signature.error != HttpErrorKind::none || signature.status != 200) {
    logLine("[Updater] the feed is not signed: its signature request failed (" +
            (signature.completed() ? "status " + std::to_string(*signature.status) : signature.errorText) + ")");
    fail("Couldn't check for updates. Please try again.", !inBackground);
    co_return UpdateCheckResult::failed;
  }
  // Surrounding whitespace, such as a final newline, is trimmed before decoding. A decoding error
  // fails the result and so the check.
  const auto decoded =
      QByteArray::fromBase64Encoding(signature.body.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  // The signature covers the feed body exactly as received, before any parsing, so only verified
  // bytes reach the XML reader.
  if (!decoded || !verifyEd25519(settings_.publicKey, response.body, decoded.decoded)) {
    logLine("[Updater] the feed's signature does not verify; nothing in it is offered");
    fail("Couldn't check for updates. Please try again.", !inBackground);
    co_return UpdateCheckResult::failed;
  }
  const AppcastReadResult feed = readAppcast(response.body);
  if (!feed.error.empty()) {
    logLine("[Updater] " + feed.error);
    fail("Couldn't check for updates. Please try again.", !inBackground);
    co_return UpdateCheckResult::failed;
  }
  // A feed with no usable item, or whose newest is not newer than the running version, counts as
  // up to date; "1.2" against "1.2.0" is equal.
  if (!feed.newest || compareVersions(feed.newest->version, settings_.currentVersion) <= 0) {
    notifyListeners([](UpdaterListener& l) { l.onUpdaterUpdateNotAvailable(); });
    if (!inBackground && prompts_) prompts_->showUpToDate(settings_.currentVersion);
    co_return UpdateCheckResult::upToDate;
  }
  const AppcastItem item = *feed.newest;
  notifyListeners([&](UpdaterListener& l) { l.onUpdaterUpdateAvailable(item); });
  if (inBackground) {
    if (prompts_) {
      std::weak_ptr<bool> weak = alive;
      // The notification may be opened long after this coroutine ends, so the callback holds a
      // weak flag and its own copy of item.
      prompts_->notifyUpdateAvailable(item, [this, weak, item] {
        const auto guard = weak.lock();
        if (guard && *guard) startDetached(offerInteractively(item), "update offer");
      });
    }
    co_return UpdateCheckResult::available;
  }
  auto offer = offerInteractively(item);
  co_return co_await std::move(offer);
}

QCoro::Task<UpdateCheckResult> AutoUpdater::offerInteractively(AppcastItem item) {
  const auto alive = alive_;
  // Without prompts nobody can accept, so the update counts as declined.
  if (!prompts_) co_return UpdateCheckResult::declined;
  auto ask = prompts_->askToInstall(item, settings_.currentVersion);
  const bool accepted = co_await std::move(ask);
  if (!*alive) co_return UpdateCheckResult::failed;
  if (!accepted) co_return UpdateCheckResult::declined;
  auto run = install(std::move(item));
  const auto error = co_await std::move(run);
  co_return error ? UpdateCheckResult::failed : UpdateCheckResult::installing;
}

QCoro::Task<std::optional<std::string>> AutoUpdater::install(AppcastItem item) {
  const auto alive = alive_;
  // A second install while one runs returns its error text without calling fail, so the user sees
  // only the first.
  if (installing_) co_return std::string("an update is already being installed");  // not shown: the first one speaks
  installing_ = true;
  std::optional<std::string> refused;
  // Every check that needs no download comes first: a build without a key or
  // a feed without a signature never fetches anything.
  if (compareVersions(item.version, settings_.currentVersion) <= 0)
    refused = "the update is not newer than version " + settings_.currentVersion;
  else if (settings_.publicKey.size() != 32)
    refused = "this build has no key to verify updates with";
  else if (item.signature.isEmpty())
    refused = "the update is not signed";
  else if (item.length <= 0)
    refused = "the feed does not give the update's size";
  else if (item.length > kMaxInstallerBytes)
    refused = "the update is larger than any installer can be";
  else if (!isAllowedUpdateAddress(item.url))
    refused = "the update is not offered from a secure address";

  QByteArray bytes;
  if (!refused) {
    HttpRequest request;
    request.url = item.url;
    request.timeoutMs = kDownloadTimeoutMs;
    // The body cap is the feed's declared length, so a larger download stops as tooLarge and a
    // shorter one fails the size comparison. The bytes are kept in memory and verified before
    // anything is written.
    request.maxBodyBytes = item.length;
    request.allowRedirectTo = &AutoUpdater::isAllowedUpdateAddress;
    auto send = transport_->send(std::move(request));
    const HttpResponse response = co_await std::move(send);
    if (!*alive) co_return std::string("the updater was closed");
    if (response.error == HttpErrorKind::tooLarge)
      refused = "the download is larger than the feed says";
    else if (response.error != HttpErrorKind::none)
      refused = "the download failed (" + response.errorText + ")";
    else if (response.status != 200)
      refused = "the download failed (status " + std::to_string(*response.status) + ")";
    else if (response.body.size() != item.length)
      refused = "the download's size does not match the feed";
    else if (!verifyEd25519(settings_.publicKey, response.body, item.signature))
      refused = "the update's signature does not verify";
    else
      bytes = response.body;
  }

  std::optional<QString> path;
  if (!refused) {
    // The folder is checked only after the download proved itself. The check also deletes
    // installers left by earlier updates.
    if (auto folderError = preparePrivateFolder(settings_.downloadDir))
      refused = *folderError;
    else if (!(path = writeInstaller(settings_.downloadDir, bytes)))
      refused = "the installer could not be saved";
  }
  if (!refused) {
    notifyListeners([&](UpdaterListener& l) { l.onUpdaterUpdateDownloaded(item); });
    // The installer gets --replace and the installed program as separate arguments.
    const QStringList arguments{QStringLiteral("--replace"), settings_.installedProgram};
    if (!launcher_ || !launcher_->launch(*path, arguments)) {
      // An installer that could not be started is deleted rather than left in the folder.
      QFile::remove(*path);
      refused = "the installer could not be started";
    }
  }
  if (refused) {
    // Clearing the flag lets a later check try again. Every refusal is shown to the user.
    installing_ = false;
    fail("The update was not installed: " + *refused + ".", true);
    co_return refused;
  }
  // `installing_` stays set: the program ends for this installer, and a
  // second check answered meanwhile must not start another one.
  logLine("[Updater] installer started for version " + item.version);
  notifyListeners([&](UpdaterListener& l) { l.onUpdaterBeforeQuitForUpdate(item); });
  co_return std::nullopt;
}

}  // namespace norvo
