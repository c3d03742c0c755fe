// The updater against the real dev service: its feed (newer, same, older,
// broken), its signed stand-in installer and the ways a download can lie.
// Every bad case starts nothing and quits nothing; a good one runs the
// installer from a private folder with its arguments intact, then quits.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/dev_service.h"
#include "common/test_support.h"
#include "core/desktop/auto_updater.h"
#include "core/desktop/desktop_updater_service.h"
#include "network_core/http_transport.h"
#include "support/clock.h"

namespace norvo {
namespace {

namespace test = norvo::testing;

// What the user would have seen.
class NotedPrompts final : public UpdatePrompts {
 public:
  // Records the offered version and keeps the callback so a test can later act as if the user
  // opened the notification.
  void notifyUpdateAvailable(const AppcastItem& item, std::function<void()> onOpen) override {
    notified.push_back(item.version);
    openNotification = std::move(onOpen);
  }
  // Answers with whatever answer holds at call time and shows nothing.
  QCoro::Task<bool> askToInstall(AppcastItem item, std::string) override {
    asked.push_back(item.version);
    co_return answer;
  }
  void showUpToDate(const std::string&) override { ++upToDate; }
  void showError(const std::string& message) override { errors.push_back(message); }

  bool answer = true;
  std::vector<std::string> notified, asked, errors;
  int upToDate = 0;
  std::function<void()> openNotification;
};

// Runs the installer for real, as its own process without a shell, and
// notes what the file and its folder looked like at that moment.
class RunningLauncher final : public InstallerLauncher {
 public:
  // Before running the installer, records its path, its own and its folder's permission bits
  // (masked with 07777 to drop the file-type bits) and its bytes. If stat fails, the zeroed
  // structs leave both modes at 0.
  bool launch(const QString& program, const QStringList& arguments) override {
    ++launches;
    path = program;
    struct stat file {}, folder {};
    ::stat(QFile::encodeName(program).constData(), &file);
    ::stat(QFile::encodeName(QFileInfo(program).absolutePath()).constData(), &folder);
    fileMode = file.st_mode & 07777;
    folderMode = folder.st_mode & 07777;
    QFile f(program);
    if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
    // QProcess::start with a program and an argument list runs no shell, so kInstalledProgram
    // reaches the installer as one argument. The working directory is the installer's folder,
    // which is where a shell-run touch would leave "pwned".
    QProcess process;
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    process.start(program, arguments);
    // A run longer than 10 seconds, a crash or a non-zero exit code all count as a failed launch.
    if (!process.waitForFinished(10000)) return false;
    output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }

  int launches = 0;
  QString path, output;
  QByteArray bytes;
  int fileMode = 0, folderMode = 0;
};

class NotedEvents final : public UpdaterListener {
 public:
  void onUpdaterError(const std::string&) override { events.push_back("error"); }
  void onUpdaterUpdateNotAvailable() override { events.push_back("not available"); }
  void onUpdaterUpdateAvailable(const AppcastItem&) override { events.push_back("available"); }
  void onUpdaterBeforeQuitForUpdate(const AppcastItem&) override { events.push_back("before quit"); }
  // True once the last event ends a check: an error, nothing available, or the quit before
  // installing. "available" alone is not final, because the install follows it.
  bool settled() const {
    return !events.empty() && (events.back() == "error" || events.back() == "not available" ||
                               events.back() == "before quit");
  }
  std::vector<std::string> events;
};

// The installed program's path, with what a shell would act on.
const QString kInstalledProgram = QStringLiteral("/opt/my apps/norvo $(touch pwned); `id`");

class UpdaterTest : public ::testing::Test {
 protected:
  // One dev service and one data folder serve the whole suite. The public key arrives
  // base64-encoded and must decode to Ed25519's 32 bytes. The installer's bytes are kept to
  // compare with what actually runs.
  static void SetUpTestSuite() {
    dataDir = new QTemporaryDir();
    dev = new test::DevServiceProcess();
    ASSERT_TRUE(dev->start(dataDir->path()));
    publicKey = QByteArray::fromBase64(get("/dev/updates/public-key"));
    installer = get("/updates/norvo-installer.run");
    ASSERT_EQ(publicKey.size(), 32);
  }
  static void TearDownTestSuite() {
    // The service process is deleted before the folder it was started on.
    delete dev;
    delete dataDir;
  }

  // Fetches a path from the dev service and returns only the body; the status is not checked.
  static QByteArray get(const QString& path) {
    QtHttpTransport transport;
    HttpRequest request;
    request.url = QUrl(dev->address + path);
    return test::runTask(transport.send(request)).body;
  }
  // The service's record of installer downloads. Comparing its size before and after shows whether
  // anything was fetched, and each entry's host, cookie and authorization show how it was fetched.
  static nlohmann::json downloads() { return nlohmann::json::parse(get("/dev/updates/downloads").toStdString()); }

  // The version parameter is the version the feed offers, and fault picks a misbehaviour. For
  // example, feed("1.0.10") gives ".../appcast-windows.xml?version=1.0.10" with no fault
  // parameter.
  QUrl feed(const QString& version, const QString& fault = {}) const {
    return QUrl(dev->address + "/appcast-windows.xml?version=" + version + (fault.isEmpty() ? "" : "&fault=" + fault));
  }
  QString downloadDir() const { return home.path() + "/cache/updates"; }

  // Builds a new updater and service around the current prompts, launcher and events, so callers
  // must replace those first. The updater member is overwritten, so later checks on updater see
  // the newest one. The running version is 1.0.6, withKey false leaves the key empty, and quit
  // only counts calls.
  std::shared_ptr<DesktopUpdaterService> makeService(const QUrl& feedUrl, bool withKey = true) {
    AutoUpdaterSettings settings;
    settings.publicKey = withKey ? publicKey : QByteArray();
    settings.currentVersion = "1.0.6";
    settings.downloadDir = downloadDir();
    settings.installedProgram = kInstalledProgram;
    updater = std::make_shared<AutoUpdater>(settings, std::make_shared<QtHttpTransport>(), prompts, launcher, &clock);
    updater->addListener(events);
    DesktopUpdaterService::Deps deps;
    deps.updater = updater;
    deps.feedUrl = feedUrl;
    deps.quit = [this]() -> QCoro::Task<> {
      ++quits;
      co_return;
    };
    return DesktopUpdaterService::create(deps);
  }

  static QTemporaryDir* dataDir;
  static test::DevServiceProcess* dev;
  static QByteArray publicKey, installer;

  // FakeClock lets the hourly recheck be driven by advance() instead of real time.
  FakeClock clock;
  QTemporaryDir home;
  std::shared_ptr<NotedPrompts> prompts = std::make_shared<NotedPrompts>();
  std::shared_ptr<RunningLauncher> launcher = std::make_shared<RunningLauncher>();
  std::shared_ptr<NotedEvents> events = std::make_shared<NotedEvents>();
  std::shared_ptr<AutoUpdater> updater;
  int quits = 0;
};

QTemporaryDir* UpdaterTest::dataDir = nullptr;
test::DevServiceProcess* UpdaterTest::dev = nullptr;
QByteArray UpdaterTest::publicKey;
QByteArray UpdaterTest::installer;

TEST_F(UpdaterTest, AnInteractiveCheckInstallsOnlyWhatProvesItself) {
  struct Case {
    const char* name;
    const char* version;
    const char* fault;
    bool withKey;
    const char* lastEvent;
    const char* error;  // what the user is told; empty for none
  } cases[] = {
      {"newer", "1.0.10", "", true, "before quit", ""},
      {"newer, from another origin", "1.1", "other-origin", true, "before quit", ""},
      {"same", "1.0.6", "", true, "not available", ""},
      {"older", "1.0.5", "", true, "not available", ""},
      {"malformed feed", "2.0", "malformed", true, "error", "Couldn't check for updates"},
      {"feed with a DTD and an entity", "2.0", "dtd", true, "error", "Couldn't check for updates"},
      {"oversized feed", "2.0", "oversize", true, "error", "Couldn't check for updates"},
      {"shorter than the feed says", "2.0", "size", true, "error", "size does not match"},
      {"longer than the feed says", "2.0", "longer", true, "error", "larger than the feed says"},
      {"larger than any installer", "2.0", "huge", true, "error", "larger than any installer"},
      {"bad signature", "2.0", "signature", true, "error", "signature does not verify"},
      {"no signature", "2.0", "unsigned", true, "error", "not signed"},
      {"download fails", "2.0", "download", true, "error", "download failed (status 500)"},
      {"redirect to plain http elsewhere", "2.0", "http", true, "error", "download failed (redirect"},
      {"plain http elsewhere", "2.0", "insecure", true, "error", "not offered from a secure address"},
      // The feed is signed as well: it alone says which version an
      // installer is.
      {"unsigned feed", "2.0", "unsigned-feed", true, "error", "Couldn't check for updates"},
      {"older feed relabelled as newer", "2.0", "downgrade", true, "error", "Couldn't check for updates"},
      {"no key built in", "2.0", "", false, "error", "Couldn't check for updates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mocks are replaced before makeService hands them to the new updater; replacing them
    // afterwards would leave the updater reporting to the previous case's objects.
    prompts = std::make_shared<NotedPrompts>();
    launcher = std::make_shared<RunningLauncher>();
    events = std::make_shared<NotedEvents>();
    quits = 0;
    // Snapshots of downloads and files let a refused case prove that it fetched nothing or left
    // nothing behind.
    const size_t downloadsBefore = downloads().size();
    const QStringList filesBefore = QDir(downloadDir()).entryList(QDir::Files);
    auto service = makeService(feed(c.version, c.fault), c.withKey);

    // The call returns true once the check is accepted; its outcome arrives later through the
    // listener, hence the wait for a settled event.
    ASSERT_TRUE(test::runTask(service->checkForUpdatesInteractive()));
    ASSERT_TRUE(test::waitUntil([&] { return events->settled(); }));
    test::drainEvents();

    EXPECT_EQ(events->events.back(), c.lastEvent);
    // Only a verified install ends in "before quit", and it must come with one launch and one
    // quit; every other case must have neither.
    const bool good = std::string(c.lastEvent) == "before quit";
    EXPECT_EQ(launcher->launches, good ? 1 : 0);
    EXPECT_EQ(quits, good ? 1 : 0);
    // The up-to-date dialog appears only when an interactive check finds nothing newer.
    EXPECT_EQ(prompts->upToDate, std::string(c.lastEvent) == "not available" ? 1 : 0);
    if (*c.error) {
      ASSERT_EQ(prompts->errors.size(), 1u);
      // Errors match by substring, so "download failed (redirect" accepts any redirect detail that
      // follows it.
      EXPECT_NE(prompts->errors[0].find(c.error), std::string::npos) << prompts->errors[0];
    } else {
      EXPECT_TRUE(prompts->errors.empty()) << prompts->errors[0];
    }
    if (!good) {
      // Nothing refused was ever written where it could be run.
      EXPECT_EQ(QDir(downloadDir()).entryList(QDir::Files), filesBefore);
      const std::string fault = c.fault;
      // These refusals follow from the feed or the settings alone: a declared length larger than
      // any installer, a missing signature, a bad feed signature, a relabelled feed, or no key. So
      // the download count must not move.
      if (fault == "huge" || fault == "unsigned" || fault == "unsigned-feed" || fault == "downgrade" || !c.withKey) {
        EXPECT_EQ(downloads().size(), downloadsBefore) << "refused before anything was fetched";
      }
      continue;
    }
    EXPECT_EQ(launcher->bytes, installer) << "the exact signed bytes run";
    EXPECT_EQ(launcher->fileMode, 0700);
    EXPECT_EQ(launcher->folderMode, 0700);
    EXPECT_EQ(QFileInfo(launcher->path).absolutePath(), downloadDir());
    EXPECT_TRUE(QFileInfo(launcher->path).fileName().startsWith("norvo-update-"));
    // The expected output shows each argument in brackets. The whole installed path arriving
    // inside a single pair proves it was neither split nor substituted.
    EXPECT_EQ(launcher->output, "installer ran: [--replace] [" + kInstalledProgram + "]");
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(launcher->path).absolutePath() + "/pwned"));
    const auto seen = downloads();
    ASSERT_EQ(seen.size(), downloadsBefore + 1);
    if (std::string(c.fault) == "other-origin") {
      // rfind(prefix, 0) == 0 tests that the host starts with "localhost:". The download from the
      // other origin must carry neither the feed's cookie nor its authorization.
      EXPECT_EQ(seen.back()["host"].get<std::string>().rfind("localhost:", 0), 0u) << seen.back().dump();
      EXPECT_EQ(seen.back()["cookie"], "") << "a cookie of the feed's origin went elsewhere";
      EXPECT_EQ(seen.back()["authorization"], "");
    }
  }
}

// Whatever offers it, an installer that is not newer than the running
// version is never fetched nor run, validly signed or not.
TEST_F(UpdaterTest, AnInstallerNotNewerThanTheRunningVersionIsNeverInstalled) {
  auto service = makeService(feed("1.0.6"));
  // install() is called directly, with no feed check in front of it, to show that the updater
  // itself refuses.
  const QUrl url(dev->address + "/updates/norvo-installer.run");
  // The stand-in installer's real signature, as its feed carries it.
  const auto listed = readAppcast(get("/appcast-windows.xml?version=9.9"));
  ASSERT_TRUE(listed.newest);
  const QByteArray signature = listed.newest->signature;
  const size_t downloadsBefore = downloads().size();
  // None of these is newer than 1.0.6: it is equal, older, equal apart from a trailing zero part,
  // older in its first part, or empty, which compares as "0".
  for (const char* version : {"1.0.6", "1.0.5", "1.0.6.0", "0.9", ""}) {
    SCOPED_TRACE(version);
    // install returns an error message, or nothing on success, as the 1.0.7 call shows.
    const auto refused = test::runTask(updater->install(AppcastItem{version, "", url, installer.size(), signature}));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("not newer than version 1.0.6"), std::string::npos) << *refused;
  }
  // No refused version caused a download.
  EXPECT_EQ(downloads().size(), downloadsBefore);
  EXPECT_EQ(launcher->launches, 0);
  EXPECT_EQ(quits, 0);
  // The same installer as a newer version goes through.
  EXPECT_FALSE(test::runTask(updater->install(AppcastItem{"1.0.7", "", url, installer.size(), signature})));
  EXPECT_EQ(launcher->launches, 1);
}

TEST_F(UpdaterTest, AFeedIsTakenOnlyWithItsOwnSignature) {
  const QByteArray xml = get("/appcast-windows.xml?version=2.0");
  const QByteArray signature = QByteArray::fromBase64(get("/appcast-windows.xml.sig?version=2.0").trimmed());
  // The signature URL is the feed URL with ".sig" appended to its path and the query kept.
  EXPECT_EQ(AutoUpdater::feedSignatureUrl(feed("2.0")).toString(),
            dev->address + "/appcast-windows.xml.sig?version=2.0");
  EXPECT_TRUE(verifyEd25519(publicKey, xml, signature));
  QByteArray relabelled = xml;
  // Replacing every "2.0" changes the signed bytes, so the same signature must fail.
  relabelled.replace("2.0", "2.1");
  EXPECT_FALSE(verifyEd25519(publicKey, relabelled, signature));
  const QByteArray downgrade = QByteArray::fromBase64(get("/appcast-windows.xml.sig?version=2.0&fault=downgrade").trimmed());
  EXPECT_FALSE(verifyEd25519(publicKey, get("/appcast-windows.xml?version=2.0&fault=downgrade"), downgrade));
  // The downgrade signature verifies for the 1.0.0 feed but not for the 2.0 feed it is served
  // with: an older signed feed offered as a newer one.
  EXPECT_TRUE(verifyEd25519(publicKey, get("/appcast-windows.xml?version=1.0.0&fault=downgrade"), downgrade));
}

TEST_F(UpdaterTest, EachInstallGetsAFreshUnguessableNameAndEarlierInstallersAreCleared) {
  auto first = makeService(feed("1.2"));
  ASSERT_TRUE(test::runTask(first->checkForUpdatesInteractive()));
  ASSERT_TRUE(test::waitUntil([&] { return quits == 1; }));
  const QString firstPath = launcher->path;

  // The program is ending for that installer: nothing else is installed.
  const auto again = test::runTask(updater->install(AppcastItem{
      "1.2", "", QUrl(dev->address + "/updates/norvo-installer.run"), installer.size(), QByteArray(64, 'x')}));
  // The second install must return an error and leave the launch count at one.
  ASSERT_TRUE(again);
  EXPECT_EQ(launcher->launches, 1);

  // The next start installs into the same folder under a new name.
  auto second = makeService(feed("1.2"));
  ASSERT_TRUE(test::runTask(second->checkForUpdatesInteractive()));
  ASSERT_TRUE(test::waitUntil([&] { return quits == 2; }));
  EXPECT_NE(launcher->path, firstPath);
  // The second install used a new name, and the folder now holds only its file; the first
  // installer's file has been removed.
  EXPECT_EQ(QDir(downloadDir()).entryList(QDir::Files), QStringList{QFileInfo(launcher->path).fileName()});
}

TEST_F(UpdaterTest, ABackgroundCheckOnlyNotifiesAndInstallsWhenTheNotificationIsOpened) {
  auto service = makeService(feed("1.1"));
  const size_t downloadsBefore = downloads().size();
  // initialize runs the background check, which only notifies: no dialog is asked and nothing is
  // fetched.
  test::runTask(service->initialize());
  ASSERT_TRUE(test::waitUntil([&] { return !prompts->notified.empty(); }));
  test::drainEvents();
  EXPECT_EQ(prompts->notified, std::vector<std::string>{"1.1"});
  EXPECT_TRUE(prompts->asked.empty());
  EXPECT_EQ(downloads().size(), downloadsBefore) << "nothing is downloaded before the user asks";
  EXPECT_EQ(launcher->launches, 0);

  prompts->answer = false;  // "Later"
  // Opening the notification asks the user. With "Later", nothing is launched or quit, and the
  // same notification can be opened again.
  prompts->openNotification();
  ASSERT_TRUE(test::waitUntil([&] { return prompts->asked.size() == 1; }));
  test::drainEvents();
  EXPECT_EQ(launcher->launches, 0);
  EXPECT_EQ(quits, 0);

  prompts->answer = true;
  prompts->openNotification();
  ASSERT_TRUE(test::waitUntil([&] { return quits == 1; }));
  EXPECT_EQ(launcher->launches, 1);
}

TEST_F(UpdaterTest, ABackgroundCheckThatFindsNothingOrFailsShowsNothing) {
  // An empty fault makes the feed offer 1.0.6, the running version, while "malformed" makes the
  // check fail. prompts is not reset between runs, so both must leave it untouched.
  for (const char* fault : {"", "malformed"}) {
    SCOPED_TRACE(fault);
    events = std::make_shared<NotedEvents>();
    auto service = makeService(feed("1.0.6", fault));
    test::runTask(service->initialize());
    ASSERT_TRUE(test::waitUntil([&] { return events->settled(); }));
    EXPECT_TRUE(prompts->notified.empty());
    EXPECT_EQ(prompts->upToDate, 0);
    EXPECT_TRUE(prompts->errors.empty());
  }
}

TEST_F(UpdaterTest, ConfiguredOnceWithOneListenerAndCheckedAgainEveryHour) {
  auto service = makeService(feed("1.0.6"));
  // Start-up and a user's request at the same moment.
  auto startUp = service->initialize();
  // Both tasks are created before either runs, so start-up and the request overlap. The service
  // must still configure the updater once and add its listener once.
  auto request = service->checkForUpdatesInteractive();
  test::runTask(std::move(startUp));
  EXPECT_TRUE(test::runTask(std::move(request)));
  EXPECT_TRUE(service->configured());
  EXPECT_EQ(updater->listenerCount(), 2u) << "the test's listener and the service, once";
  EXPECT_EQ(updater->scheduledCheckIntervalSeconds(), 3600);
  // One event per check: the start-up check and the requested one.
  ASSERT_TRUE(test::waitUntil([&] { return events->events.size() == 2; }));

  // 3600 s is 3,600,000 ms. One millisecond short of that, no check runs; the last millisecond
  // starts the third check.
  clock.advance(3600 * 1000 - 1);
  test::drainEvents();
  EXPECT_EQ(events->events.size(), 2u);
  clock.advance(1);
  ASSERT_TRUE(test::waitUntil([&] { return events->events.size() == 3; }));
  // Only the interactive check showed the up-to-date dialog; the scheduled check added an event
  // but no prompt.
  EXPECT_EQ(prompts->upToDate, 1) << "the scheduled check is a background one";

  // A newer version found by an interactive check quits exactly once.
  auto newer = makeService(feed("3.0"));
  // Two interactive checks against a 3.0 feed must still quit only once and leave the listener
  // count at two.
  EXPECT_TRUE(test::runTask(newer->checkForUpdatesInteractive()));
  EXPECT_TRUE(test::runTask(newer->checkForUpdatesInteractive()));
  ASSERT_TRUE(test::waitUntil([&] { return quits >= 1; }));
  test::drainEvents();
  EXPECT_EQ(updater->listenerCount(), 2u);
  EXPECT_EQ(quits, 1);
}

TEST_F(UpdaterTest, AFeedOutsideAnHttpsAddressIsRefusedAndTriedAgainLater) {
  // A plain-http feed on a non-loopback host is refused: the interactive check returns false,
  // nothing is configured, and start-up ignores it without any events.
  auto service = makeService(QUrl("http://updates.example/appcast-windows.xml"));
  EXPECT_FALSE(test::runTask(service->checkForUpdatesInteractive()));
  EXPECT_FALSE(service->configured());
  test::runTask(service->initialize());  // ignored at start-up
  EXPECT_FALSE(service->configured());
  EXPECT_TRUE(events->events.empty());

  const QUrl allowed[] = {QUrl("https://updates.example/a.xml"), QUrl("http://127.0.0.1:9/a.xml"),
                          QUrl("http://localhost/a.xml"), QUrl("http://[::1]/a.xml")};
  const QUrl refused[] = {QUrl("http://updates.example/a.xml"), QUrl("file:///tmp/a.xml"),
                          QUrl("https://user:pw@updates.example/a.xml"), QUrl("ftp://updates.example/a.xml"),
                          QUrl("http://127.0.0.1.example/a.xml")};
  for (const auto& u : allowed) EXPECT_TRUE(AutoUpdater::isAllowedUpdateAddress(u)) << u.toString().toStdString();
  for (const auto& u : refused) EXPECT_FALSE(AutoUpdater::isAllowedUpdateAddress(u)) << u.toString().toStdString();
}

}  // namespace
}  // namespace norvo
