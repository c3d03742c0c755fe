/*
 * Turns links of the app's scheme into web-app paths and sends them on. Each link, whether the
 * start-up one or one from the source's listener, goes through _handleIncomingLink in its own
 * detached task. That task checks the length and scheme, then looks for a share id, which takes
 * precedence over any path. A share id is kept as pending and resolved by redirect once the user
 * is authenticated; otherwise onRootBuild retries it later. A path becomes a target through
 * targetWebPath and is pushed to the shell or stored as the pending web path. The shared State
 * lets detached work see whether the handler still exists, and keeps the redirect and the resume
 * from running twice.
 */
#include "core/deep_links.h"

#include <QStringList>
#include <QTimer>
#include <QUrlQuery>

#include "core/analytics/app_analytics.h"
#include "core/app_model.h"
#include "core/global_members.h"
#include "core/pending_web_path.h"
#include "core/web_shell/web_shell_bridge.h"
#include "data/datasource/remote/api_handler.h"
#include "support/input_limits.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "support/text.h"
#include "toolkit/plugins.h"

namespace norvo {

namespace {

constexpr const char* kScheme = "viroreve";

// Links are outside text: `logLine` escapes their control characters, so a
// link cannot forge lines of its own.
void logLink(const std::string& line) { logLine(line); }

std::string trimmed(const QString& s) { return s.trimmed().toStdString(); }

// The non-empty, decoded segments of an encoded path.
std::vector<std::string> segmentsOf(const QString& encodedPath) {
  // Empty parts are skipped before decoding, so "/a//b%2Fc/" gives "a" and "b/c"; a decoded
  // segment may itself contain "/".
  std::vector<std::string> out;
  for (const QString& part : encodedPath.split(QLatin1Char('/'), Qt::SkipEmptyParts))
    out.push_back(QUrl::fromPercentEncoding(part.toUtf8()).toStdString());
  return out;
}

// Only the first "share" segment counts: the segment after it, trimmed, is the id. ["x","share","
// ab "] gives "ab"; a "share" that is last or followed by a blank gives nothing, and later "share"
// segments are not looked at.
std::optional<std::string> shareIdFromSegments(const std::vector<std::string>& segments) {
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] != "share") continue;
    if (i + 1 >= segments.size()) return std::nullopt;
    std::string id = trimmed(QString::fromStdString(segments[i + 1]));
    if (id.empty()) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

// "share-id", or "share_id" when "share-id" is absent; a blank "share-id"
// hides "share_id".
std::optional<std::string> shareIdFromQuery(const QUrlQuery& query) {
  // For "share-id=&share_id=x" the key is "share-id", whose blank value gives nothing.
  const QString key = query.hasQueryItem(QStringLiteral("share-id")) ? QStringLiteral("share-id")
                                                                     : QStringLiteral("share_id");
  if (!query.hasQueryItem(key)) return std::nullopt;
  std::string id = trimmed(query.queryItemValue(key, QUrl::FullyDecoded));
  if (id.empty()) return std::nullopt;
  return id;
}

std::string queryParameter(const QUrl& uri, const char* key) {
  // An absent key and an empty value both come back as "", so callers treat them alike.
  return QUrlQuery(uri).queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).toStdString();
}

// A meeting id is one path segment: "?", "#" and "/" inside it stay text.
std::string encodeSegment(const std::string& id) {
  // Every byte except the unreserved characters is encoded, so "a/b?c" becomes "a%2Fb%3Fc".
  return QUrl::toPercentEncoding(QString::fromStdString(id)).toStdString();
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// "/<section>/" + the third "/"-separated part of the path, when non-empty,
// as one percent-encoded segment.
std::optional<std::string> sectionTarget(const std::string& path, const char* section) {
  // Empty parts are kept here, so "/spaces/abc/x" gives "", "spaces", "abc", "x" and yields
  // "/spaces/abc"; the later parts are dropped. "/spaces/" and "/spaces//x" have an empty third
  // part and give nothing.
  const QStringList parts = QString::fromStdString(path).split(QLatin1Char('/'));
  if (parts.size() < 3 || parts[2].isEmpty()) return std::nullopt;
  const std::string id = QUrl::fromPercentEncoding(parts[2].toUtf8()).toStdString();
  // The checks run on the decoded id, so "%2E%2E" is refused like "..".
  if (id == "." || id == ".." || id.size() > input_limits::kPathIdBytes) return std::nullopt;
  return std::string("/") + section + "/" + encodeSegment(id);
}

// A path with a "." or ".." segment (written plainly or encoded) would leave
// the part of the web app it names once the browser resolves it.
bool hasDotSegment(const std::string& encodedPath) {
  // segmentsOf decodes first, so an encoded "%2E" segment is caught as well.
  for (const std::string& segment : segmentsOf(QString::fromStdString(encodedPath)))
    if (segment == "." || segment == "..") return true;
  return false;
}

}  // namespace

DeepLinkEnvironment DeepLinkEnvironment::defaults() {
  DeepLinkEnvironment env;
  // Both a stored user and a stored token are needed; either alone reads as signed out.
  env.isAuthenticated = [] { return AppModel::getUser().has_value() && AppModel::getAppToken().has_value(); };
  env.hasNavigatorContext = [] { return GlobalMembers::navigatorKey().currentContext() != nullptr; };
  env.accessSharedMeeting = [](std::string shareId) { return ::norvo::accessSharedMeeting(std::move(shareId)); };
  env.pushToShell = [](const std::string& path) {
    WebShellBridge* bridge = WebShellBridge::activeBridge();
    if (!bridge) return false;
    bridge->pushNavigation(path);
    return true;
  };
  env.shellAttached = [] { return WebShellBridge::activeBridge() != nullptr; };
  // A zero-delay single shot runs the callback once control returns to the event loop.
  env.afterFrame = [](std::function<void()> callback) { QTimer::singleShot(0, std::move(callback)); };
  return env;
}

// State lives behind a shared pointer so that detached tasks and callbacks can hold it after the
// handler is destroyed.
DeepLinkHandler::DeepLinkHandler(DeepLinkEnvironment environment)
    : env_(std::move(environment)), state_(std::make_shared<State>()) {}

DeepLinkHandler::~DeepLinkHandler() {
  // This is set before unsubscribing, so any task still holding the state sees the root view as
  // gone.
  state_->mounted = false;
  if (source_) source_->setLinkListener({});
}

void DeepLinkHandler::initDeepLinks(DeepLinkPlugin* source) {
  if (!source) return;
  source_ = source;
  try {
    // The initial link is handled before the listener is set, and each link gets its own detached
    // task, so the handling of two links may overlap.
    if (auto initial = source->initialLink()) {
      // Logged before the link's limit is checked: a longer one shows cut.
      logLink("[DeepLink] Initial link detected: " + loggedValue(*initial, input_limits::kLinkBytes));
      startDetached(_handleIncomingLink(QUrl(QString::fromStdString(*initial))), "[DeepLink] initial link");
    }
  } catch (const std::exception& e) {
    logLink(std::string("[DeepLink] Error getting initial link: ") + e.what());
  }
  try {
    // The listener captures this handler; the destructor replaces it with an empty one so the
    // source stops calling it.
    source->setLinkListener([this](const std::string& link) {
      logLink("[DeepLink] Stream link received: " + loggedValue(link, input_limits::kLinkBytes));
      startDetached(_handleIncomingLink(QUrl(QString::fromStdString(link))), "[DeepLink] link");
    });
  } catch (const std::exception& e) {
    logLink(std::string("[DeepLink] Error setting up link stream: ") + e.what());
  }
}

bool DeepLinkHandler::isPlainShareId(const std::string& id) {
  // The test is per byte: "ab-C_9" passes, while "a b", any non-ASCII byte and the empty string
  // fail.
  if (id.empty() || id.size() > input_limits::kShareIdBytes) return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::optional<std::string> DeepLinkHandler::_extractShareIdFromUri(const QUrl& uri) {
  if (auto id = shareIdFromSegments(segmentsOf(uri.path(QUrl::FullyEncoded)))) return id;
  const QString fragment = uri.fragment(QUrl::FullyEncoded).trimmed();
  if (fragment.startsWith(QLatin1Char('/'))) {
    // With strict parsing a malformed fragment is skipped rather than repaired.
    const QUrl ref(fragment, QUrl::StrictMode);
    if (ref.isValid())
      if (auto id = shareIdFromSegments(segmentsOf(ref.path(QUrl::FullyEncoded)))) return id;
  }
  if (!fragment.isEmpty() && fragment.contains(QLatin1Char('?'))) {
    // A leading "/" is added when missing so that QUrl reads what follows "?" as the query:
    // "open?share-id=ab" gives "ab".
    const QUrl ref(fragment.startsWith(QLatin1Char('/')) ? fragment : QStringLiteral("/") + fragment);
    if (ref.isValid())
      if (auto id = shareIdFromQuery(QUrlQuery(ref))) return id;
  }
  if (auto id = shareIdFromQuery(QUrlQuery(uri))) return id;
  // Only the nested link's path is searched, not its query or its fragment.
  const QString nested = QString::fromStdString(queryParameter(uri, "url")).trimmed();
  if (!nested.isEmpty()) {
    const QUrl inner(nested, QUrl::StrictMode);
    if (inner.isValid())
      if (auto id = shareIdFromSegments(segmentsOf(inner.path(QUrl::FullyEncoded)))) return id;
  }
  return std::nullopt;
}

std::string DeepLinkHandler::_extractEffectivePath(const QUrl& uri) {
  // Only the path and the fragment count: the authority of a link is ignored.
  const QString path = uri.path(QUrl::FullyEncoded);
  if (!path.isEmpty() && path != QLatin1String("/")) return path.toStdString();
  const QString fragment = uri.fragment(QUrl::FullyEncoded).trimmed();
  if (fragment.startsWith(QLatin1Char('/'))) {
    const QUrl ref(fragment, QUrl::StrictMode);
    if (ref.isValid() && !ref.path(QUrl::FullyEncoded).isEmpty()) return ref.path(QUrl::FullyEncoded).toStdString();
    // When the fragment does not parse strictly, or parses with no path, the text before "?" is
    // used as it stands.
    const auto q = fragment.indexOf(QLatin1Char('?'));
    return (q < 0 ? fragment : fragment.left(q)).toStdString();
  }
  // Reached only with a path that is empty or "/".
  return path.toStdString();
}

std::optional<std::string> DeepLinkHandler::targetWebPath(const QUrl& uri) {
  const std::string path = _extractEffectivePath(uri);
  const auto segments = segmentsOf(QString::fromStdString(path));
  // Segments are already decoded and re-encoded as one segment: "/meetings/a%20b/extra" gives
  // "/meetings/a%20b", and the extra segments are dropped.
  if (segments.size() >= 2 && segments[0] == "meetings") {
    const std::string id = trimmed(QString::fromStdString(segments[1]));
    if (!id.empty() && id != "." && id != ".." && id.size() <= input_limits::kPathIdBytes)
      return "/meetings/" + encodeSegment(id);
  }
  if (startsWith(path, "/spaces/")) return sectionTarget(path, "spaces");
  // The bare chat path gives no target; "/chat/" does not either, because its third part is empty.
  if (path == "/chat") return std::nullopt;
  if (startsWith(path, "/chat/")) return sectionTarget(path, "chat");
  if (path == "/profile" || startsWith(path, "/profile/")) {
    // Decoded from the link, so encoded again: "#", "&" or "=" in it stay
    // part of the value and add nothing to the path.
    const std::string section = queryParameter(uri, "section");
    if (section.size() > input_limits::kQueryValueBytes) return std::nullopt;
    // Only the "section" parameter is carried over; any other query parameters of the link are
    // dropped.
    return section.empty() ? std::string("/profile") : "/profile?section=" + encodeSegment(section);
  }
  if (path == "/settings" || startsWith(path, "/settings/")) {
    // Both stay as the link encoded them, which leaves no "?" or "#" of
    // their own.
    if (hasDotSegment(path)) return std::nullopt;
    // The query is copied in its encoded form, and the limit applies to the whole target, query
    // included.
    const QString query = uri.query(QUrl::FullyEncoded);
    std::string target = query.isEmpty() ? path : path + "?" + query.toStdString();
    if (target.size() > input_limits::kWebPathBytes) return std::nullopt;
    return target;
  }
  return std::nullopt;
}

QCoro::Task<> DeepLinkHandler::_handleIncomingLink(QUrl uri) {
  // Copies: the root view may go while this waits.
  auto state = state_;
  auto env = env_;
  try {
    // The encoded form is what is measured, so the limit counts escaped bytes.
    const std::string link = uri.toString(QUrl::FullyEncoded).toStdString();
    // Everything taken from a link is bounded by the link itself; its parts
    // have limits of their own below.
    if (link.size() > input_limits::kLinkBytes)
      throw std::invalid_argument("link of " + std::to_string(link.size()) + " bytes, more than " +
                                  std::to_string(input_limits::kLinkBytes));
    // The event is sent before the scheme check, so every link within the limit is counted, using
    // its decoded path.
    startDetached(AppAnalytics::logEvent({{"deep_link_url", uri.path().toStdString()},
                                          {"platform", std::string("unknown")}}),
                  "analytics");
    logLink("[DeepLink] Processing incoming link: " + link);
    // The scheme is compared in lower case, so "VirorEve:" is accepted.
    if (!uri.isValid() || uri.scheme().toLower() != QLatin1String(kScheme)) {
      logLink("[DeepLink] Not a link of the app's scheme, ignored: " + link);
      co_return;
    }

    // A link that carries both a share id and a meeting path is handled as a share.
    if (auto shareId = _extractShareIdFromUri(uri)) {
      // The id goes on to the backend and into log lines: only a plain
      // token is taken.
      if (!isPlainShareId(*shareId)) {
        logLink("[DeepLink] Share ID refused (not a plain token): " +
                loggedValue(*shareId, input_limits::kShareIdBytes));
        co_return;
      }
      logLink("[DeepLink] Detected share ID: " + *shareId);
      // The share id is stored before the sign-in check, so a root build after login can resolve
      // it.
      PendingWebPath::setShareId(*shareId);
      if (env.isAuthenticated()) {
        auto run = redirect(state, env);
        co_await std::move(run);
      }
      else
        logLink("[DeepLink] User not authenticated, share will be handled after login");
      co_return;
    }

    // The legacy id is only logged; navigation does not use it.
    const std::string legacyId = queryParameter(uri, "id");
    if (!legacyId.empty()) logLink("[DeepLink] Legacy meeting ID: " + legacyId);

    auto target = targetWebPath(uri);
    if (!target) {
      logLink("[DeepLink] No web path in link: " + link);
      co_return;
    }
    logLink("[DeepLink] Path-based navigation to: " + *target);
    // A target is pushed only with both a navigator context and a signed-in user; in every other
    // case, including a shell that refuses it, it is kept as pending.
    if (env.hasNavigatorContext() && env.isAuthenticated()) {
      if (!env.pushToShell(*target)) {
        logLink("[DeepLink] Shell not ready, storing pending path: " + *target);
        PendingWebPath::set(*target);
      }
    } else {
      logLink("[DeepLink] No context, storing pending path: " + *target);
      PendingWebPath::set(*target);
    }
  } catch (const std::exception& e) {
    logLink(std::string("[DeepLink] Error handling incoming link: ") + e.what());
    logLink("[DeepLink] Stack trace: (not available)");
  }
}

QCoro::Task<> DeepLinkHandler::_handlePendingSharedMeetingRedirect() { return redirect(state_, env_); }

QCoro::Task<> DeepLinkHandler::redirect(std::shared_ptr<State> state, DeepLinkEnvironment env) {
  const auto pending = PendingWebPath::shareId();
  // While one redirect awaits the backend, any further call returns at once.
  if (state->redirectRunning || !pending || pending->empty()) co_return;
  const std::string shareId = *pending;
  // The id is checked again because it is read from PendingWebPath rather than from the link; a
  // refused id is cleared so it is not retried.
  if (!isPlainShareId(shareId)) {
    logLink("[DeepLink] Share ID refused (not a plain token): " + loggedValue(shareId, input_limits::kShareIdBytes));
    PendingWebPath::setShareId(std::nullopt);
    co_return;
  }
  state->redirectRunning = true;
  try {
    auto access = env.accessSharedMeeting(shareId);
    RestCallback result = co_await std::move(access);
    // When the view has gone during the await, the share id is left pending and not cleared.
    if (!state->mounted) {
      state->redirectRunning = false;
      co_return;
    }
    if (!result.isSuccess) {
      logLink("[DeepLink] Failed to access shared meeting: " + shareId);
      PendingWebPath::setShareId(std::nullopt);
      state->redirectRunning = false;
      co_return;
    }
    std::string meetingId;
    if (result.data.is_object()) {
      // "meeting_id" is preferred, and "meetingId" is used when it is absent or null:
      // {"meeting_id":null,"meetingId":"m1"} gives "m1". A value that is not a string leaves the
      // id empty, and the share is then dropped.
      auto value = result.data.contains("meeting_id") && !result.data["meeting_id"].is_null()
                       ? result.data["meeting_id"]
                       : result.data.value("meetingId", Json());
      if (value.is_string()) meetingId = trimmed(QString::fromStdString(value.get<std::string>()));
      // It becomes a web path loaded into the web view.
      if (meetingId.size() > input_limits::kPathIdBytes) throw std::runtime_error("meeting id in the answer is too long");
    }
    if (meetingId.empty()) {
      logLink("[DeepLink] No meeting ID in response for share: " + shareId);
      PendingWebPath::setShareId(std::nullopt);
      state->redirectRunning = false;
      co_return;
    }
    // Cleared before navigating, so a later root build does not resolve the same share again.
    PendingWebPath::setShareId(std::nullopt);
    if (!state->mounted) {
      state->redirectRunning = false;
      co_return;
    }
    const std::string target = "/meetings/" + encodeSegment(meetingId);
    // Without a navigator context the target is only logged; the share id is already cleared by
    // this point.
    if (!env.hasNavigatorContext()) {
      logLink("[DeepLink] No navigation context available for redirect");
    } else {
      if (!env.pushToShell(target)) {
        logLink("[DeepLink] Shell not ready, storing pending path: " + target);
        PendingWebPath::set(target);
      }
      startDetached(AppAnalytics::logEvent({{"share_id", shareId}}), "analytics");
    }
  } catch (const std::exception& e) {
    logLink(std::string("[DeepLink] Error accessing shared meeting: ") + e.what());
    logLink("[DeepLink] Stack trace: (not available)");
    std::string text = e.what();
    // The error text is cut to 100 bytes before it goes to analytics.
    if (text.size() > 100) text.resize(100);
    startDetached(AppAnalytics::logEvent({{"error_message", text}}), "analytics");
    PendingWebPath::setShareId(std::nullopt);
  }
  // Reached after a normal run or a caught exception; the early returns above reset the flag
  // themselves.
  state->redirectRunning = false;
}

void DeepLinkHandler::_navigateToPathSafely(const std::string& path) {
  if (env_.pushToShell(path)) return;
  logLink("[DeepLink] Shell not ready, storing pending path: " + path);
  PendingWebPath::set(path);
}

void DeepLinkHandler::_resumePendingPathIfNeeded() {
  const auto& pending = PendingWebPath::value();
  // resumeScheduled stops a second build in the same frame from scheduling another push; the path
  // is only looked at, not taken, until the callback runs.
  if (state_->resumeScheduled || !env_.isAuthenticated() || !pending || pending->empty()) return;
  if (!env_.shellAttached()) return;
  state_->resumeScheduled = true;
  auto state = state_;
  auto env = env_;
  // The callback holds copies of the state and the environment, and take() removes the path, so
  // each pending path is pushed once.
  env_.afterFrame([state, env] {
    state->resumeScheduled = false;
    if (!state->mounted) return;
    auto path = PendingWebPath::take();
    if (path) env.pushToShell(*path);
  });
}

void DeepLinkHandler::onRootBuild() {
  const auto& share = PendingWebPath::shareId();
  // The redirect is started detached and not awaited; the pending-path resume runs straight after
  // it.
  if (env_.isAuthenticated() && share && !share->empty())
    startDetached(_handlePendingSharedMeetingRedirect(), "[DeepLink] shared meeting");
  _resumePendingPathIfNeeded();
}

}  // namespace norvo
