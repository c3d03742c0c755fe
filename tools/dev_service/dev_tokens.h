#pragma once
// The dev service's access and refresh tokens, shared by every route that
// needs a signed-in user (REST, signed log URLs, the live audio socket).
// Access tokens expire after `accessSeconds`; a refresh token works once, and
// using it also ends the access token issued with it, as a real service does.

#include <QByteArray>
#include <QDateTime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class QHttpServerRequest;

struct DevTokenPair {
  std::string access;
  std::string refresh;
  QDateTime accessExpires;
};

class DevTokens {
 public:
  static constexpr qint64 kDefaultAccessSeconds = 3600;

  qint64 accessSeconds = kDefaultAccessSeconds;
  // The service's clock (tests move it instead of waiting).
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

  DevTokenPair issue(const std::string& email);
  // Accepts `token` as an access token of `email` from now on, expiring as
  // any other (for tests that start the service with a token of their own).
  void accept(const std::string& token, const std::string& email);
  // The e-mail whose unexpired access token `token` is.
  std::optional<std::string> userOf(const std::string& token) const;
  // The same for a request's "Authorization: Bearer <token>".
  std::optional<std::string> userOf(const QHttpServerRequest& req) const;
  // Spends `refreshToken`: a new pair for its user, the old access token gone.
  std::optional<DevTokenPair> refresh(const std::string& refreshToken);
  // Ends every access token now, as if each one's time had run out, and
  // keeps the refresh tokens: a client's next refresh works. How many ended.
  int endAccessTokens();

  // Called after every change of the issued tokens (the service saves them).
  std::function<void()> changed;
  // Every issued token with its user and expiry, for the service's data
  // folder; `load` takes back what `toJson` wrote and skips what it cannot
  // read.
  nlohmann::ordered_json toJson() const;
  void load(const nlohmann::ordered_json& stored);

 private:
  struct Access {
    std::string email;
    QDateTime expires;
  };
  struct Refresh {
    std::string email;
    std::string access;  // issued with it
  };
  std::map<std::string, Access> access_;
  std::map<std::string, Refresh> refresh_;
};
