#pragma once
// Hands the native session to the web app: the token and the user written
// into the web app's local storage and a cookie, by a script the shell runs
// in the page; or, when the script cannot run, the web app's own
// "/oauth-callback" page with the session in its query.
//
// Tokens go nowhere else: not into logs, not to any other origin. Every
// value enters the script as a JSON-encoded literal, and the script itself
// writes nothing unless the page it runs in has the web app's origin.

#include <QString>
#include <QUrl>
#include <optional>

#include "data/models/app_token.h"
#include "data/models/user_do.h"
#include "support/json.h"

namespace norvo {

class WebSessionHandoff {
 public:
  WebSessionHandoff() = delete;

  // A token with non-empty access and refresh tokens is stored.
  static bool canHandoff();
  // The hand-off script, or nothing when canHandoff is false.
  static std::optional<QString> injectionScript();
  // The web app's "/oauth-callback" with the session in its query.
  static QUrl fallbackUrl();
  // The same writes as the hand-off script, without the reload: run at the
  // creation of the web app's first document, before its own scripts, so the
  // first page already finds the session. Nothing when canHandoff is false.
  static std::optional<QString> primingScript();
  static std::optional<QString> primingScript(const std::optional<AppToken>& token,
                                              const std::optional<UserDo>& user);

  // The stored-session forms, for the given token and user.
  static Json tokenObject(const AppToken& token);
  static Json userObject(const std::optional<UserDo>& user);
  static std::optional<QString> injectionScript(const std::optional<AppToken>& token,
                                                const std::optional<UserDo>& user);
  static QUrl fallbackUrl(const std::optional<AppToken>& token, const std::optional<UserDo>& user);
};

// A JavaScript string literal holding `text` (JSON-encoded, ASCII only).
QString jsStringLiteral(const std::string& text);

}  // namespace norvo
