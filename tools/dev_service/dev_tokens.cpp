#include "dev_tokens.h"

#include <QHttpServerRequest>
#include <QRandomGenerator>

namespace {
std::string randomToken() {
  QByteArray b(24, '\0');
  for (char& c : b) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return b.toHex().toStdString();
}
}  // namespace

DevTokenPair DevTokens::issue(const std::string& email) {
  DevTokenPair pair{randomToken(), randomToken(), now().addSecs(accessSeconds)};
  access_[pair.access] = Access{email, pair.accessExpires};
  refresh_[pair.refresh] = Refresh{email, pair.access};
  return pair;
}

void DevTokens::accept(const std::string& token, const std::string& email) {
  access_[token] = Access{email, now().addSecs(accessSeconds)};
}

std::optional<std::string> DevTokens::userOf(const std::string& token) const {
  auto it = access_.find(token);
  if (it == access_.end() || now() >= it->second.expires) return std::nullopt;
  return it->second.email;
}

std::optional<std::string> DevTokens::userOf(const QHttpServerRequest& req) const {
  for (const auto& [k, v] : req.headers()) {
    if (k.compare("Authorization", Qt::CaseInsensitive) != 0) continue;
    if (!v.startsWith("Bearer ")) return std::nullopt;
    return userOf(v.mid(7).toStdString());
  }
  return std::nullopt;
}

std::optional<DevTokenPair> DevTokens::refresh(const std::string& refreshToken) {
  auto it = refresh_.find(refreshToken);
  if (it == refresh_.end()) return std::nullopt;
  const Refresh spent = it->second;
  refresh_.erase(it);
  access_.erase(spent.access);
  return issue(spent.email);
}
