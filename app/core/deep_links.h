#pragma once
// Links of the app's URL scheme: turned into web-app paths, shown in the web
// shell or kept as the pending web path until it can take them; share ids
// are first resolved to a meeting through the backend. Owned by the root view.

#include <QCoroTask>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/datasource/remote/rest_callback.h"

namespace norvo {

class DeepLinkPlugin;

// What the link handling reads and calls; the defaults are the app's own.
struct DeepLinkEnvironment {
  // A user record and a token are both stored.
  std::function<bool()> isAuthenticated;
  // The root navigator has a view.
  std::function<bool()> hasNavigatorContext;
  std::function<QCoro::Task<RestCallback>(std::string)> accessSharedMeeting;
  // Shows the path in the attached web shell; false when none is attached.
  std::function<bool(const std::string&)> pushToShell;
  std::function<bool()> shellAttached;
  // Runs `callback` after the current frame's work.
  std::function<void(std::function<void()>)> afterFrame;

  static DeepLinkEnvironment defaults();
};

class DeepLinkHandler {
 public:
  explicit DeepLinkHandler(DeepLinkEnvironment environment = DeepLinkEnvironment::defaults());
  // Unsubscribes from the link source; work still running sees the root
  // view as no longer mounted.
  ~DeepLinkHandler();
  DeepLinkHandler(const DeepLinkHandler&) = delete;
  DeepLinkHandler& operator=(const DeepLinkHandler&) = delete;

  // The start-up link, then every later link of `source` (may be null).
  void initDeepLinks(DeepLinkPlugin* source);
  QCoro::Task<> _handleIncomingLink(QUrl uri);
  QCoro::Task<> _handlePendingSharedMeetingRedirect();
  void _resumePendingPathIfNeeded();
  void _navigateToPathSafely(const std::string& path);
  // What a build of the root view runs: the shared-meeting redirect when one
  // is pending, then the pending-path resume.
  void onRootBuild();

  bool redirectRunning() const { return state_->redirectRunning; }

  // The link's parts, as the handling reads them.
  static std::optional<std::string> _extractShareIdFromUri(const QUrl& uri);
  // Letters, digits, "-" and "_", at least one: the only share ids taken.
  static bool isPlainShareId(const std::string& id);
  static std::string _extractEffectivePath(const QUrl& uri);
  // The web-app path a link opens, or nothing.
  static std::optional<std::string> targetWebPath(const QUrl& uri);

 private:
  struct State {
    bool mounted = true;
    bool redirectRunning = false;
    bool resumeScheduled = false;
  };
  static QCoro::Task<> redirect(std::shared_ptr<State> state, DeepLinkEnvironment env);

  DeepLinkEnvironment env_;
  std::shared_ptr<State> state_;
  DeepLinkPlugin* source_ = nullptr;
};

}  // namespace norvo
