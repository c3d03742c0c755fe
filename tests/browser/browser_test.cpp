// The embedded browser for real (Qt WebEngine under the test display), with
// pages from the dev service.

#include <QApplication>
#include <QWebEnginePage>
#include <QDirIterator>
#include <QWebEngineScriptCollection>
#include <QWebEngineProfile>
#include <unistd.h>

#include "browser_test_support.h"
#include "common/dev_service.h"
#include "core/my_app.h"
#include "core/web_shell/in_app_shell_web_controller.h"
#include "core/web_shell/page_shim.h"
#include "core/web_shell/web_shell_bridge.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "screens/screens_test_support.h"
#include "support/logging.h"
#include "ui_kit/mobile_theme.h"
#include "ui_kit/ui_kit_scope.h"

namespace norvo::screens_test {
namespace {

// Fixture that starts two dev services with separate data folders: service A serves the web app's
// origin and backs the API host, while service B listens on another port and so stands for another
// origin in the origin checks.
class BrowserTest : public BrowserScreensTest {
 protected:
  // The base set-up may skip the test when there is no display; the early return then keeps the
  // services from starting.
  void SetUp() override {
    BrowserScreensTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(dataA_.isValid() && dataB_.isValid());
    // XDG_DATA_HOME is pointed into A's temporary folder before anything starts, so data written
    // under the user's data folder lands there and goes with the test.
    qputenv("XDG_DATA_HOME", dataA_.filePath("xdg").toUtf8());
    ASSERT_TRUE(serviceA.start(dataA_.path()));
    ASSERT_TRUE(serviceB.start(dataB_.path()));
    WebAppEndpoint::setForTesting(QUrl(serviceA.address));
    RestCommon::setApiHost(QUrl(serviceA.address).authority().toStdString());
    // pageOf's static_cast assumes the controllers the tests get are of this kind, which relies on
    // this install.
    InAppShellWebController::install();
  }
  // A skipped test never ran ScreensTest::SetUp, so it skips the tear-down too; drainEvents first
  // lets queued deletions and browser callbacks run while the fixture still exists.
  void TearDown() override {
    if (IsSkipped()) return;
    drainEvents();
    ScreensTest::TearDown();
  }

  // Unchecked downcast; the page is null until the controller has built its view, as the start-up
  // test expects.
  static QWebEnginePage* pageOf(ShellWebController& c) { return static_cast<InAppShellWebController&>(c).page(); }

  // dataA_ also holds the xdg folder set in SetUp.
  QTemporaryDir dataA_, dataB_;
  testing::DevServiceProcess serviceA, serviceB;
};

// Calls made before buildWidget are held and take effect once the view exists: the user agent set
// first is the one the page later reports.
TEST_F(BrowserTest, CallsMadeBeforeTheViewExistsRunOnceItDoes) {
  auto controller = ShellWebController::create();
  std::vector<QString> finished;
  controller->configure([](const QUrl&) { return true; }, [&](const QString& u) { finished.push_back(u); },
                        [](const QString&) {});
  testing::runTask(controller->setUserAgent("NorvoDesktop/test (windows)"));
  // The load is deferred, so only the view being shown below makes it happen.
  testing::runTask(controller->loadUrl(QUrl(serviceA.address + "/login")));  // completes at once
  testing::runTask(controller->runJavaScript("window.__early = 1;"));
  std::unique_ptr<QWidget> view(controller->buildWidget());
  // A second buildWidget returns the same widget rather than a new one.
  EXPECT_EQ(controller->buildWidget(), view.get());
  view->resize(400, 300);
  view->show();
  // Waits up to 30 s for the first finished load, which only happens after the view is shown.
  ASSERT_TRUE(waitUntil([&] { return !finished.empty(); }, 30000));
  EXPECT_EQ(QUrl(finished.front()).path(), "/login");
  QWebEnginePage* page = pageOf(*controller);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(evalJs(page, "navigator.userAgent").toString(), "NorvoDesktop/test (windows)");
  controller->dispose();
}

// Checks that the bridge exposes only postMessage, that the shim turns each new-window attempt
// into one openExternal request, and that messages from another origin are dropped.
TEST_F(BrowserTest, ThePageShimTurnsNewWindowsIntoRequestsOnceAndMessagesComeOnlyFromTheWebApp) {
  auto controller = ShellWebController::create();
  std::vector<QString> finished;
  std::vector<std::string> messages;
  controller->configure([](const QUrl&) { return true; }, [&](const QString& u) { finished.push_back(u); },
                        [](const QString&) {});
  // The handler only takes messages from pages whose origin is WebAppEndpoint::uri(), service A
  // here.
  controller->setJsMessageHandler(
      "NorvoNative", [&](const QString& m) { messages.push_back(m.toStdString()); }, WebAppEndpoint::uri());
  std::unique_ptr<QWidget> view(controller->buildWidget());
  view->show();
  testing::runTask(controller->loadUrl(QUrl(serviceA.address + "/login")));
  ASSERT_TRUE(waitUntil([&] { return !finished.empty(); }, 30000));
  QWebEnginePage* page = pageOf(*controller);

  // The page sees one object with one function.
  EXPECT_EQ(evalJs(page, "Object.getOwnPropertyNames(window.NorvoNative).join(',')").toString(), "postMessage");
  // No global named qt is visible to the page, only the NorvoNative object.
  EXPECT_EQ(evalJs(page, "typeof qt").toString(), "undefined");

  testing::runTask(controller->runJavaScript(pageShimScript()));
  // Running the shim twice must not make each new window post twice; the exact count checked below
  // catches a second listener.
  testing::runTask(controller->runJavaScript(pageShimScript()));  // a second run changes nothing
  // Both a window.open with a relative path and a click on a target=_blank link are tried; the
  // relative path comes back resolved against service A's address.
  testing::runTask(controller->runJavaScript(
      "window.open('/meetings/3');"
      "var a = document.createElement('a'); a.href = 'https://example.com/x'; a.target = '_blank';"
      "document.body.appendChild(a); a.click();"));
  ASSERT_TRUE(waitUntil([&] { return messages.size() >= 2; }));
  // Extra events are drained after the wait so that a duplicate arriving late would still break
  // the exact count.
  drainEvents();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], R"({"v":1,"kind":"request","method":"app.openExternal","payload":{"url":")" +
                             serviceA.address.toStdString() + R"(/meetings/3"}})");
  EXPECT_EQ(messages[1],
            R"({"v":1,"kind":"request","method":"app.openExternal","payload":{"url":"https://example.com/x"}})");

  // The same call from a page of another origin reaches nobody.
  LogCapture log;
  // Service B differs from A only in its port, which makes it another origin.
  testing::runTask(controller->loadUrl(QUrl(serviceB.address + "/login")));
  // The load counts as done once the last finished URL has B's port.
  ASSERT_TRUE(waitUntil([&] { return QUrl(finished.back()).port() == QUrl(serviceB.address).port(); }, 30000));
  testing::runTask(controller->runJavaScript("NorvoNative.postMessage('from elsewhere');"));
  ASSERT_TRUE(waitUntil([&] { return log.contains("message from another origin dropped"); }));
  // Still two messages: the post from B was logged as dropped and never reached the handler.
  EXPECT_EQ(messages.size(), 2u);
  controller->dispose();
}

// The page's messages are capped in bytes of UTF-8 inside the page, before
// anything crosses into the app: at the cap a message of any characters
// arrives whole; one byte past it, NorvoNative.postMessage throws the limit
// at the page and nothing arrives, also when the page fires the private
// event itself.
TEST_F(BrowserTest, ThePageCannotPostMoreBytesThanTheCapWhateverItsCharacters) {
  auto controller = ShellWebController::create();
  std::vector<QString> finished;
  std::vector<QString> messages;
  controller->configure([](const QUrl&) { return true; }, [&](const QString& u) { finished.push_back(u); },
                        [](const QString&) {});
  // The cap is set before the handler and is counted in UTF-8 bytes; each case below sits at 64 or
  // just past it.
  controller->setJsMessageByteLimit(64);
  controller->setJsMessageHandler("NorvoNative", [&](const QString& m) { messages.push_back(m); },
                                  WebAppEndpoint::uri());
  std::unique_ptr<QWidget> view(controller->buildWidget());
  view->show();
  testing::runTask(controller->loadUrl(QUrl(serviceA.address + "/login")));
  ASSERT_TRUE(waitUntil([&] { return !finished.empty(); }, 30000));
  QWebEnginePage* page = pageOf(*controller);

  struct Case {
    const char* name;
    const char* message;  // a script expression
    bool fits;
  };
  // Worked sizes: é is 2 bytes, so 32 of them make 64; 語 is 3 bytes, so 21 of them plus x make 64
  // and 22 make 66; a surrogate pair is 4 bytes, so 16 pairs make 64; lone surrogates count as 3
  // bytes each, the same as 語.
  const Case cases[] = {
      {"ASCII at the cap", "'x'.repeat(64)", true},
      {"ASCII past it", "'x'.repeat(65)", false},
      {"two bytes at the cap", "'\\u00e9'.repeat(32)", true},
      {"two bytes past it", "'\\u00e9'.repeat(32) + 'x'", false},
      {"three bytes at the cap", "'\\u8a9e'.repeat(21) + 'x'", true},
      {"three bytes past it", "'\\u8a9e'.repeat(22)", false},
      {"four bytes at the cap", "'\\ud83d\\ude00'.repeat(16)", true},
      {"four bytes past it", "'\\ud83d\\ude00'.repeat(16) + 'x'", false},
      {"lone surrogates at the cap", "'\\ud83d'.repeat(21) + 'x'", true},
      {"lone surrogates past it", "'\\ude00'.repeat(22)", false},
  };
  // Counts the messages that should have reached the handler so far.
  size_t arrived = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's expression is spliced in as script and the call is wrapped in try/catch, so the
    // result is either "ok" or the thrown error's name and message.
    const QString outcome =
        evalJs(page, QStringLiteral("(function () { try { NorvoNative.postMessage(%1); return 'ok'; }"
                                    " catch (e) { return e.name + ': ' + e.message; } })()")
                         .arg(QLatin1String(c.message)))
            .toString();
    if (c.fits) {
      EXPECT_EQ(outcome, "ok");
      ++arrived;
      // Each fitting message is awaited before the next case, so messages.back() belongs to this
      // case.
      ASSERT_TRUE(waitUntil([&] { return messages.size() == arrived; }));
      // Lone surrogates are not text the channel can carry as they stand.
      if (!std::string_view(c.name).starts_with("lone")) {
        // The expression is evaluated again in the page, and what arrived must equal it character
        // for character.
        EXPECT_EQ(messages.back(), evalJs(page, QLatin1String(c.message)).toString()) << "arrives whole";
      }
    } else {
      // The refusal is a RangeError thrown in the page that names the limit in bytes.
      EXPECT_EQ(outcome,
                "RangeError: Invalid argument(s): NorvoNative.postMessage: message too large (more than 64 bytes of UTF-8)");
    }
  }
  // The private event fired by the page itself gets no further.
  evalJs(page, "document.dispatchEvent(new CustomEvent('__norvo_native_message', { detail: 'y'.repeat(65) }));"
               "NorvoNative.postMessage('last');");
  // 'last' is posted after the forged 65-byte event, so once it has arrived the event had its
  // chance to get through.
  ASSERT_TRUE(waitUntil([&] { return !messages.empty() && messages.back() == "last"; }));
  drainEvents();
  EXPECT_EQ(messages.size(), arrived + 1);
  // QString size counts UTF-16 units, which can never exceed the UTF-8 byte count, so this is a
  // weaker bound that anything over the cap would still break.
  for (const QString& m : messages) EXPECT_LE(m.size(), 64) << "nothing longer crossed";
  controller->dispose();
}

// The page's console as the browser reports it (category "js"), kept while
// alive.
class PageConsole {
 public:
  // current_ is set before the handler is installed so that the very first message can find this
  // object; only one PageConsole should be alive at a time.
  PageConsole() {
    current_ = this;
    previous_ = qInstallMessageHandler(&PageConsole::handle);
  }
  // Restores whatever handler was installed before this one.
  ~PageConsole() {
    qInstallMessageHandler(previous_);
    current_ = nullptr;
  }
  QString text() const { return lines_.join('\n'); }

 private:
  // Keeps only messages in the "js" category and passes every message on to the previous handler,
  // so normal logging still happens.
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (current_ && context.category && QByteArray(context.category) == "js") current_->lines_ << message;
    if (current_ && current_->previous_) current_->previous_(type, context, message);
  }
  // Static because Qt's message handler is a plain function pointer with no room for an object.
  static inline PageConsole* current_ = nullptr;
  QtMessageHandler previous_ = nullptr;
  QStringList lines_;
};

// A page that posts and reloads at once must not produce console errors from replies sent to the
// document it left, and the new document's bridge must keep working.
TEST_F(BrowserTest, RepliesMeantForADocumentAReloadReplacedAreDroppedAndTheNewOneStillReachesTheApp) {
  auto controller = ShellWebController::create();
  std::vector<QString> finished;
  std::vector<std::string> messages;
  controller->configure([](const QUrl&) { return true; }, [&](const QString& u) { finished.push_back(u); },
                        [](const QString&) {});
  controller->setJsMessageHandler(
      "NorvoNative", [&](const QString& m) { messages.push_back(m.toStdString()); }, WebAppEndpoint::uri());
  std::unique_ptr<QWidget> view(controller->buildWidget());
  view->show();
  testing::runTask(controller->loadUrl(QUrl(serviceA.address + "/login")));
  ASSERT_TRUE(waitUntil([&] { return !finished.empty(); }, 30000));
  QWebEnginePage* page = pageOf(*controller);
  // Waits until the document has fully loaded, so the first round starts from a finished page.
  ASSERT_TRUE(pageSays(page, "document.readyState", "complete"));

  // The page posts and goes away at once, several times over (as the
  // session hand-off's reload and a restarted service do): the replies to
  // what the old documents posted reach the documents that replaced them.
  PageConsole console;
  for (int round = 0; round < 5; ++round) {
    const size_t before = finished.size();
    // Uses runJavaScript without waiting for a result, since the reload replaces the document that
    // would return it; the 40 posts are still in flight as it goes.
    page->runJavaScript(
        "for (var i = 0; i < 40; ++i) NorvoNative.postMessage('before reload ' + i);"
        "location.reload();");
    // A new finished URL shows that the reload completed.
    ASSERT_TRUE(waitUntil([&] { return finished.size() > before; }, 30000));
    ASSERT_TRUE(pageSays(page, "document.readyState", "complete"));
    // The new document's bridge works: what it posts arrives.
    const size_t heard = messages.size();
    // The round number makes each round's message distinct, so an old round's message can't
    // satisfy the wait.
    evalJs(page, QStringLiteral("NorvoNative.postMessage('after reload %1');").arg(round));
    ASSERT_TRUE(waitUntil([&] {
      return messages.size() > heard && messages.back() == "after reload " + std::to_string(round);
    })) << round;
  }
  // Gives late replies to the old documents time to arrive and log any errors before the console
  // is read.
  drainEvents(50);
  // The console collected across all five rounds must have no line naming execCallbacks.
  EXPECT_FALSE(console.text().contains("execCallbacks")) << console.text().toStdString();
  EXPECT_FALSE(console.text().contains("Uncaught")) << console.text().toStdString();
  controller->dispose();
}

// Runs the whole app: the signed-in user reaches the web app through a single hand-off, while
// other origins get neither the session nor the native bridge.
TEST_F(BrowserTest, TheWebAppShowsTheStoredUserAndAnotherOriginGetsNeitherSessionNorEar) {
  signInToDevService(serviceA.address);
  registerWebShellScreens();
  AppRouter router;
  // MyApp gets the router, and the scope gets the theme and the app.
  UIKitScope root(std::make_shared<MobileTheme>(), new MyApp(nullptr, &router));
  root.resize(1024, 760);
  root.show();
  auto* shell = root.findChild<WebShellScreen*>();
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(waitUntil([&] { return pageOf(shell->controller()) != nullptr; }));
  QWebEnginePage* page = pageOf(shell->controller());
  ASSERT_TRUE(pageSays(page, "document.getElementById('user') && document.getElementById('user').textContent",
                       "Signed in as Dev User <dev@norvo.local>", 30000));
  ASSERT_TRUE(waitUntil([&] { return shell->revealed(); }));
  EXPECT_EQ(shell->handoffAttempts(), 1);
  // The web app's document gets only this cookie.
  EXPECT_EQ(evalJs(page, "document.cookie").toString(), "norvo_authed=true");

  // A frame of another origin inside the web app cannot reach the native side.
  PendingWebPath::set(std::string("/meetings/7"));
  LogCapture log;
  // A data: URL frame has an opaque origin. It tries the parent's bridge, then a bridge of its
  // own, then typeof qt, and posts what worked to the parent.
  evalJs(page,
         "window.__frame = 'waiting';"
         "window.addEventListener('message', function (e) { window.__frame = String(e.data); });"
         "var f = document.createElement('iframe');"
         "f.src = 'data:text/html,<script>var r = [];"
         "try { parent.NorvoNative.postMessage(\"{}\"); r.push(\"parent\"); } catch (e) {}"
         "try { NorvoNative.postMessage(\"{}\"); r.push(\"own\"); } catch (e) {}"
         "r.push(typeof qt);"
         "parent.postMessage(r.join(\",\"), \"*\");</script>';"
         "document.body.appendChild(f);");
  // "undefined" alone means both postMessage calls threw and only the typeof qt result was pushed.
  ASSERT_TRUE(pageSays(page, "window.__frame", "undefined"));
  // The pending path was left untouched while the frame ran.
  EXPECT_EQ(PendingWebPath::value(), "/meetings/7");

  // A page of another origin on the same host (another port, or another
  // scheme) is another site: it goes to the system browser and the view
  // stays on the web app, with its session and its pending path.
  const int attempts = shell->handoffAttempts();
  // The two addresses are service B (same host, other port) and A's own port under https (other
  // scheme).
  for (const QString& elsewhere :
       {serviceB.address + "/evil.html", "https://127.0.0.1:" + QString::number(QUrl(serviceA.address).port()) + "/"}) {
    SCOPED_TRACE(elsewhere.toStdString());
    // Cleared each time, so the check below sees only this navigation's launch.
    launcher.launched.clear();
    evalJs(page, "location.href = '" + elsewhere + "';");
    // The navigation is handed to the system launcher with exactly the URL the page asked for.
    ASSERT_TRUE(waitUntil([&] { return !launcher.launched.empty(); }));
    EXPECT_EQ(launcher.launched, std::vector<std::string>{elsewhere.toStdString()});
    // Gives the view time to settle before the test confirms it is still on service A.
    drainEvents(200);
    EXPECT_EQ(evalJs(page, "location.origin").toString(), serviceA.address);
  }
  // Leaving for another site starts no new session hand-off.
  EXPECT_EQ(shell->handoffAttempts(), attempts);
  EXPECT_EQ(PendingWebPath::value(), "/meetings/7");

  // Back on the web app, its hello takes the pending path.
  testing::runTask(shell->controller().loadUrl(QUrl(serviceA.address + "/")));
  // Loading "/" ends on the pending path, which the hello then clears.
  ASSERT_TRUE(pageSays(page, "location.pathname", "/meetings/7"));
  EXPECT_EQ(PendingWebPath::value(), std::nullopt);
}

// Showing the screen starts exactly one navigation, and the browser's view is only built after the
// window is drawn.
TEST_F(BrowserTest, OneStartLoadsOnePageAndTheViewComesAfterTheWindowIsDrawn) {
  signInToDevService(serviceA.address);
  auto shell = std::make_unique<WebShellScreen>();
  shell->resize(800, 600);
  // No view (and no browser profile work) before the window is drawn.
  drainEvents();
  // Nothing has shown the screen yet, so no page exists even after events are drained.
  EXPECT_EQ(pageOf(shell->controller()), nullptr);
  shell->show();
  ASSERT_TRUE(waitUntil([&] { return pageOf(shell->controller()) != nullptr; }));
  QWebEnginePage* page = pageOf(shell->controller());
  ASSERT_TRUE(pageSays(page, "document.getElementById('user') && document.getElementById('user').textContent",
                       "Signed in as Dev User <dev@norvo.local>", 30000));
  ASSERT_TRUE(waitUntil([&] { return shell->revealed(); }));
  drainEvents();
  auto& controller = static_cast<InAppShellWebController&>(shell->controller());
  // One navigation only: the start did not load the page a second time.
  EXPECT_EQ(controller.navigationCount(), 1);
  EXPECT_EQ(evalJs(page, "location.pathname").toString(), "/");
  EXPECT_EQ(evalJs(page, "document.cookie").toString(), "norvo_authed=true");
  // The session was handed off once.
  EXPECT_EQ(shell->handoffAttempts(), 1);

  // The session goes into the first document only.
  EXPECT_TRUE(page->scripts().find(QStringLiteral("norvo-session-handoff")).isEmpty());
}

// After logout and the storage wipe, no cookie, no stored value and no profile file holds the
// user's session.
TEST_F(BrowserTest, TheLogoutWipeLeavesNoCookieOrStoredSession) {
  signInToDevService(serviceA.address);
  {
    auto shell = std::make_unique<WebShellScreen>();
    shell->show();
    ASSERT_TRUE(waitUntil([&] { return pageOf(shell->controller()) != nullptr; }));
    // Waits up to 30 s for the web app to store the signed-in user in localStorage.
    ASSERT_TRUE(pageSays(pageOf(shell->controller()), "String(localStorage.getItem('norvo_user'))",
                         R"({"name":"Dev User","email":"dev@norvo.local","onboardingCompleted":true})", 30000));
    // The logout leaves the shell before it wipes.
  }
  // Lets the shell's destruction finish, so the bridge has gone before the wipe.
  drainEvents();
  EXPECT_EQ(WebShellBridge::activeBridge(), nullptr);
  // The wipe is given up to 30 s.
  testing::runTask(WebShellBridge::clearWebStorage(), nullptr, 30000);
  // Nothing is left in the browser's files either (its storage logs kept
  // cleared values): the profile's folder went once the browser let go.
  const QString profileFiles = InAppShellWebController::storageRoot();
  EXPECT_FALSE(QFileInfo::exists(profileFiles));

  // A fresh page of the web app finds nothing.
  auto controller = ShellWebController::create();
  std::vector<QString> finished;
  controller->configure([](const QUrl&) { return true; }, [&](const QString& u) { finished.push_back(u); },
                        [](const QString&) {});
  std::unique_ptr<QWidget> view(controller->buildWidget());
  view->show();
  testing::runTask(controller->loadUrl(QUrl(serviceA.address + "/login")));
  ASSERT_TRUE(waitUntil([&] { return !finished.empty(); }, 30000));
  QWebEnginePage* page = pageOf(*controller);
  // pageSays keeps polling, so a cookie arriving late would still fail the check.
  EXPECT_TRUE(pageSays(page, "document.cookie", ""));
  EXPECT_EQ(evalJs(page, "localStorage.length").toInt(), 0);
  controller->dispose();
  // Every file under the profile folder, hidden ones included, is scanned after the fresh page is
  // disposed; none may contain the user's email.
  QDirIterator files(profileFiles, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile f(files.next());
    EXPECT_FALSE(f.open(QIODevice::ReadOnly) && f.readAll().contains("dev@norvo.local")) << f.fileName().toStdString();
  }
}

TEST_F(BrowserTest, TheDevPageKeepsItsLastTwoHundredEnvelopesAndLogsOutThroughTheBridge) {
  // A bare page on the controller's profile, with no controller or bridge handler behind it.
  QWebEnginePage page(InAppShellWebController::profile());
  // The handler is connected before the load and disconnected after it, so a later load cannot be
  // marked done by an earlier one.
  auto load = [&](const QString& path) {
    bool done = false;
    auto connection = QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool) { done = true; });
    page.load(QUrl(serviceA.address + path));
    const bool loaded = waitUntil([&] { return done; }, 30000);
    QObject::disconnect(connection);
    return loaded;
  };
  // The page wants a stored session, or it goes to its sign-in page.
  ASSERT_TRUE(load("/login"));
  // Stores an empty token so that "/" counts as having a session and does not send the page to
  // sign-in.
  evalJs(&page, "localStorage.setItem('norvo_app_token', '{}')");
  ASSERT_TRUE(load("/"));
  ASSERT_TRUE(pageSays(&page, "location.pathname", "/"));
  EXPECT_TRUE(pageSays(&page, "document.getElementById('logout').textContent", "Log out"));

  evalJs(&page, "for (var i = 1; i <= 250; ++i) logEnvelope('x', 'message ' + i);");
  // Of 250 logged envelopes, 200 are kept, so the oldest kept one is number 250 − 200 + 1 = 51.
  EXPECT_EQ(evalJs(&page, "document.getElementById('envelopes').childElementCount").toInt(), 200);
  EXPECT_EQ(evalJs(&page, "document.getElementById('envelopes').firstElementChild.textContent").toString(),
            "x message 51");

  evalJs(&page, "document.getElementById('logout').click()");
  // The envelope the logout added is the last one.
  const QString last = evalJs(&page, "document.getElementById('envelopes').lastElementChild.textContent").toString();
  EXPECT_TRUE(last.contains(R"("method":"auth.logout")")) << last.toStdString();
  // Still 200: adding the logout envelope dropped the oldest one.
  EXPECT_EQ(evalJs(&page, "document.getElementById('envelopes').childElementCount").toInt(), 200);
}

}  // namespace
}  // namespace norvo::screens_test
