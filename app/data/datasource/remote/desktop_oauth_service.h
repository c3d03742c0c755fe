#pragma once
// Google and Microsoft sign-in from the desktop: the provider's page opens in
// the system browser, and the backend's OAuth callback sends the browser on
// to a one-shot HTTP server on the loopback address, whose query parameters
// (the backend's tokens, or an error) are the result.
//
// Any local program can reach a loopback port, so each sign-in puts a fresh
// random value in the path of its `state` address ("http://localhost:PORT/
// <nonce>"), which the service redirects to as it stands, and accepts a
// callback only on that path. The port is held on both loopback addresses
// "localhost" may mean. Only GET is answered, and request lines (which carry
// tokens) are never logged.

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/plugins.h"

class QTcpSocket;

namespace norvo {

class DesktopOAuthService {
 public:
  using Params = std::map<std::string, std::string>;
  static constexpr int64_t kTimeoutMs = 300'000;

  DesktopOAuthService() = delete;

  // The "error" of a result when the system browser could not be asked to
  // open the provider's page (no launcher, or the launcher refused): unlike
  // a cancel or a time-out the user has to be told.
  static constexpr const char* kBrowserUnavailable = "browser_unavailable";
  // The "error" of a result when no answer came within kTimeoutMs.
  static constexpr const char* kTimedOut = "timed_out";

  static QCoro::Task<std::optional<Params>> signInWithGoogle();
  static QCoro::Task<std::optional<Params>> signInWithMicrosoft();
  // Finishes the pending sign-in, if any, with none.
  static void cancel();
  static bool isPending();

  // The system browser, handed over at start-up. None set (or one that does
  // not open) ends every sign-in at once with the "error" kBrowserUnavailable.
  static void setUrlLauncher(std::shared_ptr<UrlLauncherPlugin> launcher);
  // The backend host named in the redirect URIs (the build's by default).
  static void setApiHost(std::optional<std::string> host);

  static QUrl googleAuthorizationUri(const QString& state);
  static QUrl microsoftAuthorizationUri(const QString& state);

  static void _writeClosePage(QTcpSocket& socket, bool failed);

 private:
  static QCoro::Task<std::optional<Params>> _run(std::function<QUrl(const QString&)> authorizationUri);
};

// Google sign-out as the logout path asks for it. This platform has no
// Google sign-in service, so it only logs; it never fails towards the caller.
class GoogleAuthService {
 public:
  static QCoro::Task<> signOut();
};

}  // namespace norvo
