#include "core/web_shell/in_app_shell_web_controller.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>
#include <optional>

#include "core/web_shell/web_app_endpoint.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/callback_awaitable.h"

namespace norvo {

// The one object the page's channel reaches. It lives in a script world of
// our own, so page scripts (and frames of other origins) cannot call it;
// the page sees only NorvoNative.postMessage.
class NativeMessageSink : public QObject {
  Q_OBJECT
 public:
  explicit NativeMessageSink(std::function<void(const QVariant&)> deliver) : deliver_(std::move(deliver)) {}
  Q_INVOKABLE void postMessage(const QVariant& message) { deliver_(message); }

 private:
  std::function<void(const QVariant&)> deliver_;
};

namespace {

constexpr const char* kBrowserArgument = "--disable-smooth-scrolling";
constexpr const char* kMessageEvent = "__norvo_native_message";

// The page's NorvoNative: one function that hands text to the private world.
// A message the private world refuses for its size (it cancels the event)
// throws, naming the limit, so the page learns why nothing answers.
QString pageObjectScript(std::optional<size_t> limit) {
  return QStringLiteral(
             "(function () {\n"
             "  if (window.NorvoNative) return;\n"
             "  var post = function (msg) {\n"
             "    var event = new CustomEvent(\"%1\", { detail: msg, cancelable: true });\n"
             "    if (!document.dispatchEvent(event))\n"
             "      throw new RangeError(\"Invalid argument(s): NorvoNative.postMessage: message too large \" +\n"
             "                           \"(more than %2 bytes of UTF-8)\");\n"
             "  };\n"
             "  Object.defineProperty(window, \"NorvoNative\", {\n"
             "    value: Object.freeze({ postMessage: post }), writable: false, configurable: false\n"
             "  });\n"
             "})();\n")
      .arg(QLatin1String(kMessageEvent), limit ? QString::number(*limit) : QStringLiteral("Infinity"));
}

// The private world's end: forwards each text message over the channel,
// holding messages until the channel is up.
QString channelScript(std::optional<size_t> limit) {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString library;
  if (file.open(QIODevice::ReadOnly)) library = QString::fromUtf8(file.readAll());
  return library + QStringLiteral(
                       "\n(function () {\n"
                       "  var sink = null, waiting = [];\n"
                       "  var limit = %2;\n"
                       "  // Whether msg is at most `limit` bytes of UTF-8 (a lone surrogate\n"
                       "  // as the three bytes of U+FFFD), counted only when it could be more.\n"
                       "  function fits(msg) {\n"
                       "    if (msg.length > limit) return false;\n"
                       "    if (msg.length * 3 <= limit) return true;\n"
                       "    for (var i = 0, n = 0; i < msg.length; ++i) {\n"
                       "      var c = msg.charCodeAt(i);\n"
                       "      if (c < 0x80) n += 1;\n"
                       "      else if (c < 0x800) n += 2;\n"
                       "      else if ((c & 0xFC00) === 0xD800 && (msg.charCodeAt(i + 1) & 0xFC00) === 0xDC00) { n += 4; ++i; }\n"
                       "      else n += 3;\n"
                       "      if (n > limit) return false;\n"
                       "    }\n"
                       "    return true;\n"
                       "  }\n"
                       "  document.addEventListener(\"%1\", function (e) {\n"
                       "    var msg = e.detail;\n"
                       "    if (typeof msg !== \"string\") return;\n"
                       "    if (!fits(msg)) { e.preventDefault(); return; }\n"
                       "    if (sink) sink.postMessage(msg); else waiting.push(msg);\n"
                       "  });\n"
                       "  function connect() {\n"
                       "    if (typeof qt === \"undefined\" || !qt.webChannelTransport) { setTimeout(connect, 10); return; }\n"
                       "    var channel = new QWebChannel(qt.webChannelTransport, function (ready) {\n"
                       "      sink = ready.objects.NorvoNative;\n"
                       "      var held = waiting; waiting = [];\n"
                       "      held.forEach(function (m) { sink.postMessage(m); });\n"
                       "    });\n"
                       "    // The transport outlives a document: a reply to what the document\n"
                       "    // before this one posted (the view reloaded while it was on its\n"
                       "    // way) can arrive here, where nothing waits for its id.\n"
                       "    var handleResponse = channel.handleResponse;\n"
                       "    channel.handleResponse = function (message) {\n"
                       "      if (message && typeof channel.execCallbacks[message.id] === \"function\") handleResponse(message);\n"
                       "    };\n"
                       "  }\n"
                       "  connect();\n"
                       "})();\n")
                       .arg(QLatin1String(kMessageEvent),
                            limit ? QString::number(*limit) : QStringLiteral("Infinity"));
}

// Schemes the browser loads itself; any other is a launch of a system handler.
bool isBrowserScheme(const QString& scheme) {
  static const QStringList schemes = {"http", "https", "about", "data", "blob", "file", "qrc", "chrome-error"};
  return schemes.contains(scheme.toLower());
}

void addScript(QWebEngineScriptCollection& scripts, const QString& name, const QString& source, quint32 world) {
  for (const auto& old : scripts.find(name)) scripts.remove(old);
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setRunsOnSubFrames(false);
  script.setWorldId(world);
  scripts.insert(script);
}

// Scheme, host and port of a page's address, for log lines (never its path,
// query or credentials).
std::string originText(const QUrl& url) {
  return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString()
      .toStdString();
}

QCoro::Task<> runScript(QWebEnginePage* page, QString script) {
  QPointer<QWebEnginePage> guard(page);
  if (!guard) throw std::runtime_error("the page is gone");
  CallbackAwaitable<bool> done([&](std::function<void(bool)> complete) {
    guard->runJavaScript(script, QWebEngineScript::MainWorld, [complete](const QVariant&) { complete(true); });
  });
  co_await done;
}

}  // namespace

struct ControllerState {
  ShellWebController::NavigationPolicy shouldAllowNavigation;
  ShellWebController::PageFinished onPageFinished;
  ShellWebController::MainFrameError onMainFrameError;
  ShellWebController::Progress onProgress;
  QString handlerName;
  ShellWebController::JsHandler handler;
  QUrl handlerOrigin;
  // The largest message the page may post, in bytes of UTF-8; none: no limit.
  std::optional<size_t> messageByteLimit;
  QString userAgent;
  QPointer<QWidget> container;
  QPointer<QWebEngineView> view;
  QPointer<QWebEnginePage> page;  // the browser controller: set once the view exists
  QPointer<QWebChannel> channel;
  std::deque<std::function<QCoro::Task<>(QWebEnginePage*)>> queue;
  // Scripts for the start of every document, by name, in the order added.
  std::vector<std::pair<QString, QString>> documentScripts;
  int navigations = 0;
  bool draining = false;
  bool disposed = false;
};

class InAppShellWebController::Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, std::weak_ptr<ControllerState> state, QObject* parent)
      : QWebEnginePage(profile, parent), state_(std::move(state)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    // Frames inside the page are the page's business; the policy decides
    // where the view itself goes (and which other schemes leave the app).
    if (!isMainFrame) return true;
    if (url.isEmpty()) return false;
    auto state = state_.lock();
    if (state && isBrowserScheme(url.scheme())) ++state->navigations;
    const bool launch = !isBrowserScheme(url.scheme());
    if (!state || !state->shouldAllowNavigation) return !launch;
    const bool allowed = state->shouldAllowNavigation(url);
    // Another scheme is put to the policy (which may open it outside), but
    // the browser itself never hands it to the system.
    return allowed && !launch;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  std::weak_ptr<ControllerState> state_;
};

InAppShellWebController::InAppShellWebController() : state_(std::make_shared<ControllerState>()) {}

InAppShellWebController::~InAppShellWebController() { dispose(); }

void InAppShellWebController::install() {
  ShellWebController::setFactory([] { return std::make_unique<InAppShellWebController>(); });
}

namespace {

// The process's profile. Not owned here: the application object owns it
// until a wipe deletes it.
QPointer<QWebEngineProfile>& profileSlot() {
  static QPointer<QWebEngineProfile> profile;
  return profile;
}

// Pages made on the profile that still exist: the profile may only go when
// none is left.
int& livePages() {
  static int pages = 0;
  return pages;
}

void countPage(QWebEnginePage* page) {
  ++livePages();
  QObject::connect(page, &QObject::destroyed, [] { --livePages(); });
}

// Whether this process still holds a file under `dir` open (the browser
// writes its storage from our own process).
bool holdsFileUnder(const QString& dir) {
  const QString prefix = QDir(dir).canonicalPath() + QLatin1Char('/');
  if (prefix.size() < 2) return false;
  QDir fds(QStringLiteral("/proc/self/fd"));
  for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
    const QString target = QFile::symLinkTarget(fds.filePath(fd));
    if (target.startsWith(prefix)) return true;
  }
  return false;
}

constexpr int64_t kReleaseWaitMs = 5000;
constexpr int64_t kReleasePollMs = 50;

}  // namespace

QString InAppShellWebController::storageRoot() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/webview");
}

QWebEngineProfile* InAppShellWebController::profile() {
  auto& profile = profileSlot();
  if (profile) return profile;
  // The browser reads its arguments once, when its first profile is made.
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.contains(kBrowserArgument)) {
    if (!flags.isEmpty()) flags += ' ';
    flags += kBrowserArgument;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
  }
  const QString dir = storageRoot();
  QDir().mkpath(dir);
  QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  profile = new QWebEngineProfile(QStringLiteral("norvo"), QCoreApplication::instance());
  profile->setPersistentStoragePath(dir + QStringLiteral("/storage"));
  profile->setCachePath(dir + QStringLiteral("/cache"));
  return profile;
}

void InAppShellWebController::configure(NavigationPolicy shouldAllowNavigation, PageFinished onPageFinished,
                                        MainFrameError onMainFrameError, Progress onProgress) {
  state_->shouldAllowNavigation = std::move(shouldAllowNavigation);
  state_->onPageFinished = std::move(onPageFinished);
  state_->onMainFrameError = std::move(onMainFrameError);
  state_->onProgress = std::move(onProgress);
}

QWebEnginePage* InAppShellWebController::page() const { return state_->page; }

namespace {

// The box the browser view goes into. The view, and with it the browser
// profile and its processes, are made only once the window has been drawn:
// the window maps at once, and the page loads behind a visible window. A
// window that stays hidden gets its view after a short while all the same,
// so a start in the background still loads the page.
//
// The box itself is covered while the page loads (the loading cover lies
// over it), so it is never painted then: the window's own exposure is what
// tells that the window has been drawn.
class BrowserBox final : public QWidget {
 public:
  static constexpr int kUnshownViewAfterMs = 1500;
  explicit BrowserBox(std::function<void()> createView) : createView_(std::move(createView)) {
    auto* fallback = new QTimer(this);
    fallback->setSingleShot(true);
    connect(fallback, &QTimer::timeout, this, [this] { ready(); });
    fallback->start(kUnshownViewAfterMs);
  }

 protected:
  void showEvent(QShowEvent*) override { watchWindow(); }
  void paintEvent(QPaintEvent*) override { readyNextTurn(); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == watched_ && event->type() == QEvent::Expose && watched_->isExposed()) readyNextTurn();
    return false;
  }

 private:
  void watchWindow() {
    QWindow* handle = window() ? window()->windowHandle() : nullptr;
    if (!handle || handle == watched_) return;
    if (watched_) watched_->removeEventFilter(this);
    watched_ = handle;
    watched_->installEventFilter(this);
    if (watched_->isExposed()) readyNextTurn();
  }
  // The exposure's turn draws the window; the view comes in the next.
  void readyNextTurn() {
    if (requested_ || done_) return;
    requested_ = true;
    QTimer::singleShot(0, this, [this] { ready(); });
  }
  void ready() {
    if (done_) return;
    done_ = true;
    if (watched_) watched_->removeEventFilter(this);
    if (auto create = std::move(createView_)) create();
  }
  std::function<void()> createView_;
  QPointer<QWindow> watched_;
  bool requested_ = false;
  bool done_ = false;
};

}  // namespace

QWidget* InAppShellWebController::buildWidget() {
  if (state_->container) return state_->container;
  std::weak_ptr<ControllerState> weak = state_;
  auto* container = new BrowserBox([this, weak] {
    auto state = weak.lock();
    if (!state || state->disposed) return;
    createView();
  });
  container->setObjectName(QStringLiteral("browserView"));
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  state_->container = container;
  // Until the view exists the box stays empty and calls wait in the queue.
  return container;
}

int InAppShellWebController::navigationCount() const { return state_->navigations; }

void InAppShellWebController::createView() {
  auto state = state_;
  auto* view = new QWebEngineView(state->container);
  auto* page = new Page(profile(), state, view);
  countPage(page);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  if (!state->userAgent.isEmpty()) page->profile()->setHttpUserAgent(state->userAgent);

  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page](const QUrl& origin, QWebEnginePage::Feature feature) {
                     page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
                   });
  QObject::connect(page, &QWebEnginePage::fileSystemAccessRequested, page,
                   [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
  QObject::connect(page, &QWebEnginePage::fullScreenRequested, page,
                   [](QWebEngineFullScreenRequest request) { request.reject(); });
  QObject::connect(page, &QWebEnginePage::registerProtocolHandlerRequested, page,
                   [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
  std::weak_ptr<ControllerState> weak = state;
  QObject::connect(page, &QWebEnginePage::loadingChanged, page, [weak](const QWebEngineLoadingInfo& info) {
    auto s = weak.lock();
    if (!s || s->disposed) return;
    if (info.status() != QWebEngineLoadingInfo::LoadSucceededStatus &&
        info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
      return;
    // A navigation that was cancelled or replaced is not a load of its own.
    constexpr int kAborted = -3;
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.errorCode() == kAborted) return;
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
      logLine("[InAppShellWebController] load failed: " + originText(info.url()) + " (" +
              std::to_string(info.errorCode()) + ", " + info.errorString().toStdString() + ")");
      if (s->onMainFrameError) s->onMainFrameError(info.errorString());
    }
    if (!info.url().isEmpty() && s->onPageFinished) s->onPageFinished(info.url().toString(QUrl::FullyEncoded));
  });
  QObject::connect(page, &QWebEnginePage::loadProgress, page, [weak](int progress) {
    auto s = weak.lock();
    if (s && !s->disposed && s->onProgress) s->onProgress(progress / 100.0);
  });

  for (const auto& [name, source] : state->documentScripts)
    addScript(page->scripts(), name, source, QWebEngineScript::MainWorld);
  view->setPage(page);
  state->container->layout()->addWidget(view);
  state->view = view;
  state->page = page;
  if (!state->handlerName.isEmpty()) registerHandler();
  startDetached(drain(state), "[InAppShellWebController] drain");
}

void InAppShellWebController::registerHandler() {
  auto state = state_;
  QWebEnginePage* page = state->page;
  if (!page) return;
  if (!state->channel) {
    std::weak_ptr<ControllerState> weak = state;
    auto* channel = new QWebChannel(page);
    auto* sink = new NativeMessageSink([weak](const QVariant& message) {
      if (auto s = weak.lock()) onMessage(*s, message);
    });
    sink->setParent(channel);
    channel->registerObject(QString::fromLatin1("NorvoNative"), sink);
    page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    state->channel = channel;
  }
  addScript(page->scripts(), QStringLiteral("norvo-native-page"), pageObjectScript(state->messageByteLimit),
            QWebEngineScript::MainWorld);
  addScript(page->scripts(), QStringLiteral("norvo-native-channel"), channelScript(state->messageByteLimit),
            QWebEngineScript::ApplicationWorld);
}

void InAppShellWebController::onMessage(ControllerState& s, const QVariant& message) {
  ControllerState* state = &s;
  if (state->disposed || !state->handler) return;
  if (message.typeId() != QMetaType::QString) return;
  const QUrl current = state->page ? state->page->url() : QUrl();
  if (!WebAppEndpoint::sameOrigin(current, state->handlerOrigin)) {
    logLine("[InAppShellWebController] message from another origin dropped: " + originText(current));
    return;
  }
  auto handler = state->handler;
  handler(message.toString());
}

void InAppShellWebController::setJsMessageHandler(QString name, JsHandler handler, QUrl origin) {
  state_->handlerName = std::move(name);
  state_->handler = std::move(handler);
  state_->handlerOrigin = std::move(origin);
  if (state_->page) registerHandler();
}

void InAppShellWebController::setJsMessageByteLimit(size_t bytes) {
  state_->messageByteLimit = bytes;
  // Taken by the next document; the handler's scripts are installed with it.
  if (state_->page && !state_->handlerName.isEmpty()) registerHandler();
}

void InAppShellWebController::removeJsMessageHandler(QString) {
  // The page keeps its NorvoNative; what it posts now reaches nobody.
  state_->handler = nullptr;
}

bool InAppShellWebController::addDocumentStartScript(QString name, QString source) {
  auto& scripts = state_->documentScripts;
  std::erase_if(scripts, [&](const auto& one) { return one.first == name; });
  scripts.emplace_back(name, source);
  if (state_->page) addScript(state_->page->scripts(), name, source, QWebEngineScript::MainWorld);
  return true;
}

void InAppShellWebController::removeDocumentStartScript(QString name) {
  std::erase_if(state_->documentScripts, [&](const auto& one) { return one.first == name; });
  if (state_->page)
    for (const auto& old : state_->page->scripts().find(name)) state_->page->scripts().remove(old);
}

QCoro::Task<> InAppShellWebController::enqueue(Call call) {
  auto state = state_;
  if (state->disposed) co_return;
  if (QWebEnginePage* page = state->page) {
    auto run = call(page);
    co_await std::move(run);
    co_return;
  }
  state->queue.push_back(std::move(call));
}

QCoro::Task<> InAppShellWebController::drain(std::shared_ptr<ControllerState> state) {
  if (state->draining) co_return;
  state->draining = true;
  while (!state->queue.empty() && !state->disposed) {
    auto call = std::move(state->queue.front());
    state->queue.pop_front();
    QWebEnginePage* page = state->page;
    if (!page) break;
    try {
      auto run = call(page);
      co_await std::move(run);
    } catch (const std::exception& e) {
      logLine(std::string("[InAppShellWebController] queued call failed: ") + e.what());
    }
  }
  state->draining = false;
}

QCoro::Task<> InAppShellWebController::setUserAgent(QString userAgent) {
  state_->userAgent = userAgent;
  Call call = [userAgent](QWebEnginePage* page) -> QCoro::Task<> {
    page->profile()->setHttpUserAgent(userAgent);
    co_return;
  };
  auto queued = enqueue(std::move(call));
  co_await std::move(queued);
}

QCoro::Task<> InAppShellWebController::loadUrl(QUrl url) {
  Call call = [url](QWebEnginePage* page) -> QCoro::Task<> {
    page->load(url);
    co_return;
  };
  auto queued = enqueue(std::move(call));
  co_await std::move(queued);
}

QCoro::Task<> InAppShellWebController::runJavaScript(QString script) {
  Call call = [script](QWebEnginePage* page) { return runScript(page, script); };
  auto queued = enqueue(std::move(call));
  co_await std::move(queued);
}

QCoro::Task<> InAppShellWebController::runJavaScriptInOrigin(QString script, QUrl origin) {
  // The origin is read when the call's turn comes, so a page that navigated
  // away while the call waited gets nothing.
  Call call = [script, origin](QWebEnginePage* page) -> QCoro::Task<> {
    if (!WebAppEndpoint::sameOrigin(page->url(), origin)) {
      // Before the first page there is nobody to tell; the page asks for the
      // whole state when it says hello.
      if (!page->url().isEmpty())
        logLine("[InAppShellWebController] script for another origin dropped: " + originText(page->url()));
      return []() -> QCoro::Task<> { co_return; }();
    }
    return runScript(page, script);
  };
  auto queued = enqueue(std::move(call));
  co_await std::move(queued);
}

// Without a profile in this process no browser holds the stored data: the
// files alone are it, and deleteStoredData removes them. Starting the browser
// only to empty it would slow the logout down (and a profile deleted right
// after it was made trips the engine's own teardown).
QCoro::Task<> InAppShellWebController::clearAllCookies() {
  if (!profileSlot()) co_return;
  profile()->cookieStore()->deleteAllCookies();
}

QCoro::Task<> InAppShellWebController::clearOriginStorage(QUrl origin) {
  if (!profileSlot()) co_return;
  // A blank document of that origin, never fetched from the network, whose
  // storage is then emptied.
  auto* page = new QWebEnginePage(profile());
  countPage(page);
  QPointer<QWebEnginePage> guard(page);
  auto finished = qCoro(page, &QWebEnginePage::loadFinished);
  QUrl base = origin;
  base.setPath(QStringLiteral("/"));
  page->setHtml(QStringLiteral("<!doctype html><title></title>"), base);
  const bool ok = co_await std::move(finished);
  std::exception_ptr error;
  if (!ok) {
    error = std::make_exception_ptr(std::runtime_error("blank page did not load"));
  } else {
    try {
      auto clear = runScript(page, QStringLiteral("localStorage.clear(); sessionStorage.clear();"));
      co_await std::move(clear);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (guard) guard->deleteLater();
  if (error) std::rethrow_exception(error);
}

QCoro::Task<> InAppShellWebController::deleteStoredData() {
  const QString root = storageRoot();
  if (QPointer<QWebEngineProfile> profile = profileSlot()) {
    // What the browser can clear itself goes first, in case its files
    // cannot be deleted below. Its cache is cleared only when the profile
    // stays: the clearing runs on after the call and sets up the network
    // anew when it ends, which the engine then does on a profile it is
    // tearing down (reading freed memory).
    profile->cookieStore()->deleteAllCookies();
    profile->clearAllVisitedLinks();
    // Pages of the signed-out session are on their way out (the logout left
    // the web shell first): the profile can go once they are gone.
    const int64_t pagesDeadline = appClock().monotonicMs() + kReleaseWaitMs;
    while (livePages() > 0 && appClock().monotonicMs() < pagesDeadline) {
      auto wait = appClock().delay(kReleasePollMs);
      co_await std::move(wait);
    }
    if (livePages() > 0) {
      if (profile) profile->clearHttpCache();
      logLine("[InAppShellWebController] browser profile still in use by " + std::to_string(livePages()) +
              " page(s): its files stay until the next wipe");
      co_return;
    }
    if (profile) delete profile.data();
    // The browser closes the profile's files in the background.
    const int64_t filesDeadline = appClock().monotonicMs() + kReleaseWaitMs;
    while (holdsFileUnder(root) && appClock().monotonicMs() < filesDeadline) {
      auto wait = appClock().delay(kReleasePollMs);
      co_await std::move(wait);
    }
    if (holdsFileUnder(root)) logLine("[InAppShellWebController] browser still holds profile files - deleting them anyway");
  }
  const QFileInfo info(root);
  if (info.isSymLink()) {
    // Never follow a link out of our own folder: drop the link only.
    if (!QFile::remove(root)) throw std::runtime_error("could not remove " + root.toStdString());
  } else if (info.isDir() && !QDir(root).removeRecursively()) {
    throw std::runtime_error("could not delete " + root.toStdString());
  }
}

void InAppShellWebController::dispose() {
  auto state = state_;
  if (state->disposed) return;
  state->disposed = true;
  state->queue.clear();
  state->handler = nullptr;
  state->page = nullptr;
  // The view goes with the widget tree that holds it; one never placed
  // anywhere goes here.
  if (state->container && !state->container->parent()) state->container->deleteLater();
}

}  // namespace norvo

#include "in_app_shell_web_controller.moc"
