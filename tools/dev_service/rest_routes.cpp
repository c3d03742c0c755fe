#include "rest_routes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dev_tokens.h"

namespace {

using Json = nlohmann::ordered_json;
using Status = QHttpServerResponse::StatusCode;
using Method = QHttpServerRequest::Method;

// Every code check compares the trimmed input against this one fixed value; there is no per-user
// or expiring code.
constexpr const char* kDevOtp = kDevOneTimeCode;

// Stored in State::users under its e-mail and also holding it, so a found user can be passed on
// alone to the answer builders.
struct User {
  std::string email;
  std::string password;
  std::string name;
  std::string uid;
  bool verified = false;
  // Starts as an empty object rather than null, because nlohmann's value() calls on it, such as
  // the onboardingCompleted lookup, throw on a null.
  Json preferences = Json::object();
};

// Reset tokens live only here; save never writes them, so a restart forgets any pending password
// reset.
struct State {
  std::map<std::string, User> users;              // by e-mail
  std::shared_ptr<DevTokens> tokens;
  std::map<std::string, std::string> resetTokens;  // token -> e-mail
  QString stateFile;                               // empty: nothing is kept
  RestRoutesSeed seed;
};

// Accounts and issued tokens go to the data folder after every change, so a
// service started again on the same folder still knows its users.
void save(const State& s) {
  if (s.stateFile.isEmpty()) return;
  Json users = Json::array();
  for (const auto& [email, u] : s.users)
    users.push_back(Json{{"email", u.email},
                         {"password", u.password},
                         {"name", u.name},
                         {"uid", u.uid},
                         {"verified", u.verified},
                         {"preferences", u.preferences}});
  // The version tag is written, but load reads back only users and tokens.
  const Json all{{"version", 1}, {"users", users}, {"tokens", s.tokens->toJson()}};
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed write
  // leaves the previous file whole.
  QSaveFile file(s.stateFile);
  if (!file.open(QIODevice::WriteOnly)) {
    qWarning("norvo-dev-service: cannot write %s", qUtf8Printable(s.stateFile));
    return;
  }
  // Owner-only, as the file holds account passwords and issued tokens as plain text.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(QByteArray::fromStdString(all.dump(2)));
  if (!file.commit()) qWarning("norvo-dev-service: cannot write %s", qUtf8Printable(s.stateFile));
}

// A missing file means a first start; unreadable or non-object content is logged and skipped,
// leaving only the built-in accounts. Stored entries are assigned over accounts already added, so
// one with a built-in e-mail replaces it.
void load(State& s) {
  QFile file(s.stateFile);
  if (!file.exists()) return;
  if (!file.open(QIODevice::ReadOnly)) {
    qWarning("norvo-dev-service: cannot read %s", qUtf8Printable(s.stateFile));
    return;
  }
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const Json all = Json::parse(file.readAll().toStdString(), nullptr, false);
  if (all.is_discarded() || !all.is_object()) {
    qWarning("norvo-dev-service: %s is not readable; starting without its accounts and tokens",
             qUtf8Printable(s.stateFile));
    return;
  }
  if (auto users = all.find("users"); users != all.end() && users->is_array()) {
    for (const auto& j : *users) {
      if (!j.is_object()) continue;
      auto str = [&j](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      User u;
      u.email = str("email");
      if (u.email.empty()) continue;
      u.password = str("password");
      u.name = str("name");
      u.uid = str("uid");
      u.verified = j.value("verified", false);
      if (auto p = j.find("preferences"); p != j.end() && p->is_object()) u.preferences = *p;
      // Entries lacking an e-mail or id are dropped; a stored id is kept as written rather than
      // recomputed from the e-mail.
      if (u.uid.empty()) continue;
      s.users[u.email] = std::move(u);
    }
  }
  // The token section's shape is left wholly to DevTokens.
  if (auto tokens = all.find("tokens"); tokens != all.end()) s.tokens->load(*tokens);
}

// Each byte comes from the system generator; the hex text is twice as long, e.g. 16 bytes give 32
// characters.
std::string randomHex(int bytes) {
  QByteArray b(bytes, '\0');
  for (char& c : b) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return b.toHex().toStdString();
}

// Now plus the offset in ISO 8601 UTC, e.g. 600 gives ten minutes ahead.
std::string isoUtcIn(qint64 seconds) {
  return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate).toStdString();
}

QHttpServerResponse json(const Json& body, Status status = Status::Ok) {
  return QHttpServerResponse(QByteArrayLiteral("application/json"), QByteArray::fromStdString(body.dump()), status);
}

// Errors take the shape {"detail": "..."}; a few routes answer validation failures with a list of
// {"msg"} objects instead.
QHttpServerResponse error(Status status, const std::string& detail) { return json(Json{{"detail", detail}}, status); }

// Nothing for unparseable text or JSON that is not an object, such as an array, so handlers can
// look up keys on the result.
std::optional<Json> bodyObject(const QHttpServerRequest& req) {
  Json j = Json::parse(req.body().toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key and a non-string value both give an empty string, which callers treat as absent.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// This built-in account gets deliberately off-shape replies, such as a string onboardingCompleted
// at sign-in and an integer sent_at at registration.
bool malformed(const std::string& email) { return email == kMalformedRepliesAccount; }

std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

// The signed-in user of a request carrying an unexpired bearer token.
User* authorised(State& s, const QHttpServerRequest& req) {
  // Finding and checking the token is left to DevTokens; a token whose e-mail has no account here
  // also yields null.
  auto email = s.tokens->userOf(req);
  if (!email) return nullptr;
  auto user = s.users.find(*email);
  return user == s.users.end() ? nullptr : &user->second;
}

// The access expiry comes from the issued pair, but the refresh expiry is reported as thirty days
// from now, computed here.
Json tokenAnswer(const DevTokenPair& pair, const User& user) {
  Json j = Json::object();
  j["access_token"] = pair.access;
  j["refresh_token"] = pair.refresh;
  j["token_type"] = "bearer";
  j["access_token_expires_at"] = pair.accessExpires.toUTC().toString(Qt::ISODate).toStdString();
  j["refresh_token_expires_at"] = isoUtcIn(30 * 86400);
  j["user_id"] = user.uid;
  return j;
}

Json issueTokens(State& s, const User& user) { return tokenAnswer(s.tokens->issue(user.email), user); }

// The token fields of issueTokens with user_id renamed to uid, plus profile fields;
// onboardingCompleted is false until the user's preferences set it.
Json loginAnswer(State& s, const User& user) {
  Json j = issueTokens(s, user);
  j.erase("user_id");
  j["uid"] = user.uid;
  j["name"] = user.name;
  j["email"] = user.email;
  j["onboardingCompleted"] = user.preferences.value("onboardingCompleted", false);
  return j;
}

// Only name, e-mail, id and onboardingCompleted vary; the other fields are fixed.
Json userJson(const User& u) {
  Json j = Json::object();
  j["name"] = u.name;
  j["picture"] = nullptr;
  j["email"] = u.email;
  j["uid"] = u.uid;
  j["default_bot_name"] = "Norvo Notetaker";
  j["onboardingCompleted"] = u.preferences.value("onboardingCompleted", false);
  j["isFirstTimeUser"] = false;
  j["hasSimpleAuth"] = true;
  j["defaultBotScheduling"] = false;
  return j;
}

// operator[] creates or reuses the entry: an existing user's password and name are overwritten
// while verified and preferences stay. The returned reference stays valid as std::map nodes do not
// move on later inserts.
User& addUser(State& s, const std::string& email, const std::string& password, const std::string& name) {
  User& u = s.users[email];
  u.email = email;
  u.password = password;
  u.name = name;
  // The same e-mail always gets the same id, also in a service that starts
  // without its stored accounts.
  u.uid = "user-" + QCryptographicHash::hash(QByteArray::fromStdString(email), QCryptographicHash::Sha256)
                        .toHex()
                        .left(12)
                        .toStdString();
  return u;
}

// An ongoing meeting started ten minutes ago; upcoming meeting i starts i+1 hours ahead, e.g.
// index 2 at now plus three hours, and each ends 1800 s (30 minutes) later, matching duration.
Json sampleMeeting(int index, bool ongoing) {
  const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(ongoing ? -600 : 3600 * (index + 1));
  Json m = Json::object();
  m["id"] = (ongoing ? "ongoing-" : "meeting-") + std::to_string(index + 1);
  m["summary"] = ongoing ? "Stand-up" : "Planning session " + std::to_string(index + 1);
  m["start_time"] = start.toString(Qt::ISODate).toStdString();
  m["end_time"] = start.addSecs(1800).toString(Qt::ISODate).toStdString();
  m["attendees"] = Json::array({"dev@norvo.local", Json{{"email", "guest@example.com"}}});
  m["meeting_link"] = "https://zoom.us/j/" + std::to_string(1000 + index);
  m["meeting_type"] = "zoom";
  m["risks_count"] = 0;
  m["duration"] = 30;
  return m;
}

// A title of exactly `bytes` bytes where that ends on a character: a
// readable start, then a run of one- to four-byte characters.
std::string longTitle(int index, qint64 bytes) {
  std::string title = "Long title " + std::to_string(index + 1) + " ";
  // One-, two-, three- and four-byte UTF-8 characters, so a cut at any byte count can land inside
  // one.
  const std::string run = "R\u00e9union \u2013 \u4f1a\u8b70 \U0001F4C5 ";
  // The loop can overshoot by up to one run, hence the extra room.
  title.reserve(static_cast<size_t>(bytes) + run.size());
  while (static_cast<qint64>(title.size()) < bytes) title += run;
  size_t end = static_cast<size_t>(bytes);
  while (end > 0 && end < title.size() && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
  title.resize(std::min(end, title.size()));
  return title;
}

// What stands for meeting `index`'s long title until its text goes in.
std::string longTitleMark(int index) { return "[long title " + std::to_string(index) + "]"; }

// Meeting `index`'s long title of `bytes` bytes as JSON text, made once.
const std::string& longTitleText(int index, qint64 bytes) {
  // Lives for the whole process, one entry per index and byte count.
  static std::map<std::pair<int, qint64>, std::string> made;
  auto [it, fresh] = made.try_emplace({index, bytes});
  // Stored already JSON-encoded with quotes, so it replaces the quoted mark as it stands.
  if (fresh) it->second = Json(longTitle(index, bytes)).dump();
  return it->second;
}

// Only a plain-http loopback address may receive tokens: anything else in
// `state` would turn this route into an open redirect for credentials.
std::optional<QUrl> loopbackTarget(const QString& state) {
  const QUrl url(state, QUrl::StrictMode);
  // port() is -1 when none is given, so an explicit port is required.
  if (!url.isValid() || url.scheme() != QLatin1String("http") || url.port() <= 0) return std::nullopt;
  // The host must match one of these two names exactly; other loopback spellings are refused.
  if (url.host() != QLatin1String("localhost") && url.host() != QLatin1String("127.0.0.1")) return std::nullopt;
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return std::nullopt;
  return url;
}

// Turns the code into a per-code account, signs it in and sends the browser back to the client's
// loopback address with the sign-in answer, or an error, as the query.
QHttpServerResponse oauthCallback(State& s, const QHttpServerRequest& req) {
  const QUrlQuery query = req.query();
  const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
  auto target = loopbackTarget(state);
  if (!target) return error(Status::BadRequest, "invalid state");
  QUrlQuery out;
  const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
  const QString providerError = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
  // No code, the code "deny" or a provider error all redirect with an error, access_denied when
  // the provider named none.
  if (!providerError.isEmpty() || code.isEmpty() || code == QLatin1String("deny")) {
    out.addQueryItem(QStringLiteral("error"), providerError.isEmpty() ? QStringLiteral("access_denied") : providerError);
  } else {
    // Only the code's first 16 characters count, so codes that share them sign in to the same
    // account.
    const std::string email = "oauth-" + code.left(16).toStdString() + "@norvo.local";
    // A new account gets a random password, so it can be reached only through this flow.
    User& user = s.users.count(email) ? s.users[email] : addUser(s, email, randomHex(12), "OAuth User");
    user.verified = true;
    const Json tokens = loginAnswer(s, user);
    // Each sign-in answer field becomes a query item; non-strings, like the onboardingCompleted
    // boolean, go as their JSON text.
    for (const auto& [k, v] : tokens.items())
      out.addQueryItem(QString::fromStdString(k), QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump()));
  }
  // The browser goes to the state address exactly, the answer's fields as
  // its query and nothing else: the client finds its nonce in the path.
  QUrl redirect = *target;
  redirect.setQuery(out.query(QUrl::FullyEncoded), QUrl::StrictMode);
  QHttpServerResponse response(Status::Found);
  response.setHeader("Location", redirect.toString(QUrl::FullyEncoded).toUtf8());
  response.setHeader("Cache-Control", "no-store");
  return response;
}

// The providers' authorization pages as the dev service plays them: the user
// consents at once, and the browser goes on to the service's own callback
// with a code that stands for the provider's dev account (the same account at
// every sign-in). The real redirect URI is https, which this plain-http
// service cannot answer, so only its path is checked and the callback is
// this service's.
QHttpServerResponse providerConsent(const char* provider, const QHttpServerRequest& req) {
  const QUrlQuery query = req.query();
  const QString callbackPath = QStringLiteral("/authentication/%1/oauth-callback").arg(QLatin1String(provider));
  const QUrl redirectUri(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded), QUrl::StrictMode);
  const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
  if (query.queryItemValue(QStringLiteral("response_type")) != QLatin1String("code") || state.isEmpty() ||
      !redirectUri.isValid() || redirectUri.path() != callbackPath)
    return error(Status::BadRequest, "invalid authorization request");
  QUrlQuery out;
  out.addQueryItem(QStringLiteral("code"), QStringLiteral("dev-%1").arg(QLatin1String(provider)));
  // The state, itself a full address, is percent-encoded so its own query characters cannot split
  // this query; the callback reads it back fully decoded.
  out.addQueryItem(QStringLiteral("state"), QString::fromLatin1(QUrl::toPercentEncoding(state)));
  // A path-only Location keeps the browser on this service's own host.
  QUrl location(callbackPath);
  location.setQuery(out.query(QUrl::FullyEncoded), QUrl::StrictMode);
  QHttpServerResponse response(Status::Found);
  response.setHeader("Location", location.toString(QUrl::FullyEncoded).toUtf8());
  response.setHeader("Cache-Control", "no-store");
  return response;
}

}  // namespace

// A null token store is replaced by a fresh one. The built-in accounts are added before loading so
// stored entries can override them; with forget, loading is skipped but the file is still written,
// replacing what it held.
void registerRestRoutes(QHttpServer& server, std::shared_ptr<DevTokens> tokens, RestRoutesStore store,
                        RestRoutesSeed seed) {
  auto s = std::make_shared<State>();
  s->seed = seed;
  s->tokens = tokens ? std::move(tokens) : std::make_shared<DevTokens>();
  s->stateFile = store.file;
  addUser(*s, kDevAccount, "password", "Dev User").verified = true;
  addUser(*s, kMalformedRepliesAccount, "password", "Malformed Replies").verified = true;
  if (!s->stateFile.isEmpty()) {
    if (!store.forget) load(*s);
    std::weak_ptr<State> weak = s;
    // A weak reference, because State owns the token store, which owns this callback; a strong one
    // would keep both alive forever.
    s->tokens->changed = [weak] {
      if (auto state = weak.lock()) save(*state);
    };
    // Written at once so the file reflects this start even before any change.
    save(*s);
  }

  server.route(QStringLiteral("/authentication/login"), Method::Post, [s](const QHttpServerRequest& req) {
    auto body = bodyObject(req);
    // Expects {"method": "simple_auth", "data": {...}}; the e-mail is trimmed, the password
    // compared exactly.
    if (!body || text(*body, "method") != "simple_auth" || !body->contains("data") || !(*body)["data"].is_object())
      return error(Status::UnprocessableEntity, "invalid sign-in request");
    const Json& data = (*body)["data"];
    auto it = s->users.find(trimmed(text(data, "email")));
    if (it == s->users.end() || it->second.password != text(data, "password"))
      return error(Status::Unauthorized, "Invalid email or password");
    // A right password on an unverified account gives 403 rather than 401.
    if (!it->second.verified) return error(Status::Forbidden, "Email not verified");
    Json answer = loginAnswer(*s, it->second);
    if (malformed(it->first)) answer["onboardingCompleted"] = "yes";
    return json(answer);
  });

  server.route(QStringLiteral("/authentication/register"), Method::Post, [s](const QHttpServerRequest& req) {
    auto body = bodyObject(req);
    const std::string email = body ? trimmed(text(*body, "email")) : std::string();
    // The only checks: an @ somewhere in the e-mail and a password of six characters or more.
    if (!body || email.find('@') == std::string::npos || text(*body, "password").size() < 6)
      return json(Json{{"detail", Json::array({Json{{"msg", "A valid e-mail and a password of 6 or more characters are required"}}})}},
                  Status::UnprocessableEntity);
    // The off-shape account is left unchanged and gets an integer sent_at and no valid_till.
    if (malformed(email)) return json(Json{{"verification_email_sent", true}, {"sent_at", 0}, {"email", email}});
    // An unverified account can register again, replacing its password and name through addUser.
    if (s->users.count(email) && s->users[email].verified) return error(Status::Conflict, "User already exists");
    addUser(*s, email, text(*body, "password"), text(*body, "name"));
    save(*s);
    return json(Json{{"verification_email_sent", true}, {"sent_at", isoUtcIn(0)}, {"valid_till", isoUtcIn(600)},
                     {"email", email}});
  });

  server.route(QStringLiteral("/authentication/verify-otp"), Method::Post, [s](const QHttpServerRequest& req) {
    auto body = bodyObject(req);
    if (!body) return error(Status::BadRequest, "invalid request");
    auto it = s->users.find(trimmed(text(*body, "email")));
    // Any existing account accepts the fixed code; verifying also signs the user in.
    if (it == s->users.end() || trimmed(text(*body, "otp")) != kDevOtp) return error(Status::BadRequest, "Invalid code");
    it->second.verified = true;
    return json(loginAnswer(*s, it->second));
  });

  // Nothing is sent or stored; any non-empty e-mail succeeds.
  server.route(QStringLiteral("/authentication/resend-otp"), Method::Post, [](const QHttpServerRequest& req) {
    auto body = bodyObject(req);
    if (!body || text(*body, "email").empty()) return error(Status::BadRequest, "email required");
    return json(Json{{"message", "Code sent"}});
  });

  server.route(QStringLiteral("/authentication/forgot-password"), Method::Post, [](const QHttpServerRequest& req) {
    auto body = bodyObject(req);
    if (!body || text(*body, "email").empty()) return error(Status::BadRequest, "email required");
    // The same answer whether or not the account exists.
    return json(Json{{"message", "If the account exists, a code was sent"}});
  });

  server.route(QStringLiteral("/authentication/verify-forgot-password-otp"), Method::Post,
               [s](const QHttpServerRequest& req) {
                 auto body = bodyObject(req);
                 if (!body) return error(Status::BadRequest, "invalid request");
                 const std::string email = trimmed(text(*body, "email"));
                 if (!s->users.count(email) || trimmed(text(*body, "otp")) != kDevOtp)
                   return error(Status::BadRequest, "Invalid code");
                 // Held only in memory until reset-password uses it.
                 const std::string token = randomHex(16);
                 s->resetTokens[token] = email;
                 return json(Json{{"message", "Code verified"}, {"valid_till", isoUtcIn(600)}, {"reset_token", token}});
               });

  server.route(QStringLiteral("/authentication/reset-password"), Method::Post, [s](const QHttpServerRequest& req) {
    auto body = bodyObject(req);
    if (!body) return error(Status::BadRequest, "invalid request");
    auto it = s->resetTokens.find(text(*body, "reset_token"));
    if (it == s->resetTokens.end()) return error(Status::BadRequest, "Invalid or expired reset token");
    if (text(*body, "new_password").size() < 6) return error(Status::BadRequest, "Password too short");
    s->users[it->second].password = text(*body, "new_password");
    // Erased so each reset token works once.
    s->resetTokens.erase(it);
    save(*s);
    return json(Json{{"message", "Password updated"}});
  });

  server.route(QStringLiteral("/authentication/refresh"), Method::Post, [s](const QHttpServerRequest& req) {
    auto body = bodyObject(req);
    // Rotating: each refresh token works once, and the access token issued
    // with it stops working too.
    auto pair = body ? s->tokens->refresh(text(*body, "refresh_token")) : std::nullopt;
    if (!pair) return error(Status::Unauthorized, "Invalid refresh token");
    // The account is found through the new access token's owner.
    auto user = s->users.find(*s->tokens->userOf(pair->access));
    return json(tokenAnswer(*pair, user->second));
  });

  // Tests: the service stops taking the access tokens it issued (their time
  // ran out early, as after a clock step on the service's side), while
  // their refresh tokens still renew them.
  server.route(QStringLiteral("/dev/auth/end-access-tokens"), Method::Post, [s] {
    // Answers with whatever endAccessTokens reports under "ended".
    return json(Json{{"ended", s->tokens->endAccessTokens()}});
  });

  server.route(QStringLiteral("/authentication/me"), Method::Get, [s](const QHttpServerRequest& req) {
    User* user = authorised(*s, req);
    if (!user) return error(Status::Unauthorized, "Not authenticated");
    return json(userJson(*user));
  });

  server.route(QStringLiteral("/authentication/update"), Method::Put, [s](const QHttpServerRequest& req) {
    User* user = authorised(*s, req);
    if (!user) return error(Status::Unauthorized, "Not authenticated");
    auto body = bodyObject(req);
    if (!body) return error(Status::BadRequest, "invalid request");
    // A shallow merge: each top-level key overwrites, nested objects replaced whole, and any key
    // is accepted.
    for (const auto& [k, v] : body->items()) user->preferences[k] = v;
    save(*s);
    return json(userJson(*user));
  });

  server.route(QStringLiteral("/authentication/onboarding-languages"), Method::Get, [s](const QHttpServerRequest& req) {
    if (!authorised(*s, req)) return error(Status::Unauthorized, "Not authenticated");
    return json(Json::array({Json{{"english", "English"}, {"native", "English"}},
                             Json{{"english", "German"}, {"native", "Deutsch"}},
                             Json{{"english", "Spanish"}, {"native", "Español"}}}));
  });

  server.route(QStringLiteral("/auth/voice-sample-prompts"), Method::Get, [s](const QHttpServerRequest& req) {
    if (!authorised(*s, req)) return error(Status::Unauthorized, "Not authenticated");
    return json(Json::array({"The quick brown fox jumps over the lazy dog.", "Please take notes for this meeting."}));
  });

  server.route(QStringLiteral("/meetings/upcoming"), Method::Get, [s](const QHttpServerRequest& req) {
    if (!authorised(*s, req)) return error(Status::Unauthorized, "Not authenticated");
    bool okPage = false, okLimit = false;
    // A missing or non-numeric value fails toInt and is refused below.
    const int page = req.query().queryItemValue(QStringLiteral("page")).toInt(&okPage);
    const int limit = req.query().queryItemValue(QStringLiteral("limit")).toInt(&okLimit);
    if (!okPage || !okLimit || page < 1 || limit < 1 || limit > 100)
      return json(Json{{"detail", Json::array({Json{{"msg", "page and limit must be positive integers"}}})}},
                  Status::UnprocessableEntity);
    constexpr int kTotal = 3;
    Json meetings = Json::array();
    std::vector<int> longTitles;
    // Three meetings in all: page 2 with limit 2 gives index 2 alone, page 3 an empty list, and
    // total_pages is ceil(3/2) = 2.
    for (int i = (page - 1) * limit; i < kTotal && i < page * limit; ++i) {
      meetings.push_back(sampleMeeting(i, false));
      // With a seeded title size, each summary becomes a mark swapped for the cached text after
      // dumping.
      if (s->seed.meetingTitleBytes > 0) {
        meetings.back()["summary"] = longTitleMark(i);
        longTitles.push_back(i);
      }
    }
    const Json answer{{"meetings", meetings},
                      {"page", page},
                      {"limit", limit},
                      {"total_pages", (kTotal + limit - 1) / limit},
                      {"total_meetings", kTotal}};
    if (longTitles.empty()) return json(answer);
    // Long titles go into the text as made once: encoding megabytes on every
    // request would make this service, not the client, the slow part of a
    // start (and hold up the web app's page, which it serves too).
    std::string text = answer.dump();
    for (const int i : longTitles) {
      const std::string mark = Json(longTitleMark(i)).dump();
      // Swaps each quoted mark for the cached, already encoded title.
      text.replace(text.find(mark), mark.size(), longTitleText(i, s->seed.meetingTitleBytes));
    }
    return QHttpServerResponse(QByteArrayLiteral("application/json"), QByteArray::fromStdString(text));
  });

  server.route(QStringLiteral("/meetings/ongoing"), Method::Get, [s](const QHttpServerRequest& req) {
    if (!authorised(*s, req)) return error(Status::Unauthorized, "Not authenticated");
    return json(Json{{"meetings", Json::array({sampleMeeting(0, true)})}});
  });

  server.route(QStringLiteral("/meetings/shared-meeting"), Method::Post, [s](const QHttpServerRequest& req) {
    if (!authorised(*s, req)) return error(Status::Unauthorized, "Not authenticated");
    auto body = bodyObject(req);
    const std::string shareId = body ? text(*body, "share_id") : std::string();
    if (shareId.empty()) return error(Status::BadRequest, "share_id required");
    // This share id gives 404 so clients can test the not-found path.
    if (shareId == "missing") return error(Status::NotFound, "Shared meeting not found");
    return json(Json{{"meeting_id", "shared-" + shareId}, {"access", "granted"}});
  });

  for (const char* path : {"/notifications/activate", "/notifications/deactivate"}) {
    // One handler per path, told apart by the captured flag.
    const bool activate = std::string(path).find("/activate") != std::string::npos;
    server.route(QString::fromLatin1(path), Method::Post, [s, activate](const QHttpServerRequest& req) {
      if (!authorised(*s, req)) return error(Status::Unauthorized, "Not authenticated");
      auto body = bodyObject(req);
      if (!body || text(*body, "fcm_device_token").empty()) return error(Status::BadRequest, "fcm_device_token required");
      return json(Json{{"success", true},
                       {"message", activate ? "Notifications activated" : "Notifications deactivated"},
                       {"connection_id", "conn-" + randomHex(4)},
                       {"status", activate ? "active" : "inactive"}});
    });
  }

  for (const char* provider : {"google", "microsoft"}) {
    server.route(QStringLiteral("/authentication/%1/oauth-callback").arg(QLatin1String(provider)), Method::Get,
                 [s](const QHttpServerRequest& req) { return oauthCallback(*s, req); });
  }
  server.route(QStringLiteral("/o/oauth2/v2/auth"), Method::Get,
               [](const QHttpServerRequest& req) { return providerConsent("google", req); });
  server.route(QStringLiteral("/common/oauth2/v2.0/authorize"), Method::Get,
               [](const QHttpServerRequest& req) { return providerConsent("microsoft", req); });
}
