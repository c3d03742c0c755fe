/*
 * Keeps access and refresh tokens in two maps keyed by token text; each refresh token remembers
 * the access token issued with it. Expiry is checked against `now` at lookup rather than removed
 * on a timer, so expired entries stay in `access_` until a refresh or endAccessTokens removes them
 * or a save skips them. issue, accept and endAccessTokens call `changed` so the owner can save,
 * and refresh does so through issue; `load` restores without calling it.
 */
#include "dev_tokens.h"

#include <QHttpServerRequest>
#include <QRandomGenerator>

namespace {
// Makes 24 random bytes, giving 48 hex characters.
std::string randomToken() {
  QByteArray b(24, '\0');
  for (char& c : b) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return b.toHex().toStdString();
}
}  // namespace

DevTokenPair DevTokens::issue(const std::string& email) {
  // The access expiry is `now` plus `accessSeconds`; with the default 3600, one hour after issue.
  DevTokenPair pair{randomToken(), randomToken(), now().addSecs(accessSeconds)};
  access_[pair.access] = Access{email, pair.accessExpires};
  refresh_[pair.refresh] = Refresh{email, pair.access};
  if (changed) changed();
  return pair;
}

void DevTokens::accept(const std::string& token, const std::string& email) {
  // Replaces any entry for the same token, resetting its user and expiry; no refresh token is
  // made.
  access_[token] = Access{email, now().addSecs(accessSeconds)};
  if (changed) changed();
}

std::optional<std::string> DevTokens::userOf(const std::string& token) const {
  auto it = access_.find(token);
  // At exactly `expires` the token is already refused.
  if (it == access_.end() || now() >= it->second.expires) return std::nullopt;
  return it->second.email;
}

std::optional<std::string> DevTokens::userOf(const QHttpServerRequest& req) const {
  for (const auto& [k, v] : req.headers()) {
    // Only the first Authorization header counts; a scheme other than the case-sensitive "Bearer "
    // refuses at once, without looking at later headers.
    if (k.compare("Authorization", Qt::CaseInsensitive) != 0) continue;
    if (!v.startsWith("Bearer ")) return std::nullopt;
    return userOf(v.mid(7).toStdString());
  }
  return std::nullopt;
}

std::optional<DevTokenPair> DevTokens::refresh(const std::string& refreshToken) {
  auto it = refresh_.find(refreshToken);
  if (it == refresh_.end()) return std::nullopt;
  // Copied before erase, which invalidates `it`. The spent token is gone before the new pair
  // exists, so retrying the same refresh token returns nullopt.
  const Refresh spent = it->second;
  refresh_.erase(it);
  access_.erase(spent.access);
  return issue(spent.email);  // reports the change
}

int DevTokens::endAccessTokens() {
  // The count includes entries that had already expired.
  const int ended = static_cast<int>(access_.size());
  access_.clear();
  if (changed) changed();
  return ended;
}

nlohmann::ordered_json DevTokens::toJson() const {
  using Json = nlohmann::ordered_json;
  Json access = Json::array();
  const QDateTime at = now();
  for (const auto& [token, a] : access_) {
    if (at >= a.expires) continue;  // nothing would accept it again
    access.push_back(Json{{"token", token}, {"email", a.email}, {"expiresMs", a.expires.toMSecsSinceEpoch()}});
  }
  Json refresh = Json::array();
  // Refresh tokens carry no expiry, so every one is written.
  for (const auto& [token, r] : refresh_) refresh.push_back(Json{{"token", token}, {"email", r.email}, {"access", r.access}});
  return Json{{"access", access}, {"refresh", refresh}};
}

void DevTokens::load(const nlohmann::ordered_json& stored) {
  auto text = [](const nlohmann::ordered_json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!stored.is_object()) return;
  if (auto a = stored.find("access"); a != stored.end() && a->is_array()) {
    for (const auto& e : *a) {
      // Skips entries without an integer expiry, a token or an e-mail. A loaded entry replaces one
      // with the same token, and an expired one is kept but refused by userOf.
      if (!e.is_object() || !e.contains("expiresMs") || !e["expiresMs"].is_number_integer()) continue;
      const std::string token = text(e, "token"), email = text(e, "email");
      if (token.empty() || email.empty()) continue;
      access_[token] = Access{email, QDateTime::fromMSecsSinceEpoch(e["expiresMs"].get<qint64>(), Qt::UTC)};
    }
  }
  if (auto r = stored.find("refresh"); r != stored.end() && r->is_array()) {
    for (const auto& e : *r) {
      if (!e.is_object()) continue;
      const std::string token = text(e, "token"), email = text(e, "email");
      if (token.empty() || email.empty()) continue;
      // A missing "access" field reads as empty text.
      refresh_[token] = Refresh{email, text(e, "access")};
    }
  }
}
