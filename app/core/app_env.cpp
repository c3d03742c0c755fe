/*
 * Classifies a build's environment from its API host, web-app URL and customer domain, and derives
 * the base URL and the version tag from that. Both hosts are first normalised by hostOf into
 * lower-case bare hosts. The checks then run in a fixed order, so the first match wins: local
 * first, then the customer-domain suffix, then staging markers, and otherwise production.
 */
#include "core/app_env.h"

#include <QString>
#include <QUrl>

namespace norvo {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lower(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())).toLower().toStdString(); }

std::string hostOf(const std::string& value) {
  const QString text = QString::fromStdString(value);
  const QUrl url(text.contains(QStringLiteral("://")) ? text : QStringLiteral("https://") + text, QUrl::StrictMode);
  if (url.isValid()) {
    QString host = url.host();
    if (!host.isEmpty()) {
      // QUrl drops the brackets of an IPv6 literal; keep them so "[::1]" is
      // recognised as this machine.
      if (host.contains(':')) host = '[' + host + ']';
      return host.toLower().toStdString();
    }
  }
  return lower(value);
}

bool isLocalHost(std::string_view host) {
  for (std::string_view p : {"localhost", "127.", "[::1]", "0.0.0.0", "192.168.", "10."})
    if (startsWith(host, p)) return true;
  return false;
}

}  // namespace

std::string toString(AppEnvKind kind) {
  switch (kind) {
    case AppEnvKind::prod: return "AppEnvKind.prod";
    case AppEnvKind::stg: return "AppEnvKind.stg";
    case AppEnvKind::local: return "AppEnvKind.local";
    case AppEnvKind::tavori: return "AppEnvKind.tavori";
  }
  return "AppEnvKind.prod";
}

BuildSettings BuildSettings::current() { return {NORVO_API_HOST, NORVO_WEB_APP_URL, NORVO_CUSTOMER_DOMAIN}; }

bool isLocalBackend(std::string_view apiHost) { return startsWith(apiHost, "localhost") || startsWith(apiHost, "127."); }

std::string baseUrl(std::string_view apiHost) {
  return std::string(isLocalBackend(apiHost) ? "http://" : "https://") + std::string(apiHost) + "/";
}

std::string baseUrl() { return baseUrl(NORVO_API_HOST); }

AppEnvKind resolveAppEnv(const BuildSettings& settings) {
  const std::string hosts[] = {hostOf(settings.apiHost), hostOf(settings.webAppUrl)};
  for (const auto& h : hosts)
    if (isLocalHost(h)) return AppEnvKind::local;
  // An empty domain would match every host; it means "no customer build".
  const std::string domain = lower(settings.customerDomain);
  if (!domain.empty())
    for (const auto& h : hosts)
      if (h.size() >= domain.size() && h.compare(h.size() - domain.size(), domain.size(), domain) == 0)
        return AppEnvKind::tavori;
  for (const auto& h : hosts)
    if (h.find("stg") != std::string::npos || h.find("staging") != std::string::npos) return AppEnvKind::stg;
  return AppEnvKind::prod;
}

AppEnvKind resolveAppEnv() { return resolveAppEnv(BuildSettings::current()); }

std::string appVersion() { return NORVO_APP_VERSION; }

// For example, version "1.4.0" gives "stg/v1.4.0" in stg and "v1.4.0" in prod.
std::string appVersionTag(const std::optional<std::string>& version, AppEnvKind env) {
  if (!version || version->empty()) return "";
  const char* prefix = "";
  switch (env) {
    case AppEnvKind::prod: prefix = ""; break;
    case AppEnvKind::stg: prefix = "stg/"; break;
    case AppEnvKind::local: prefix = "local/"; break;
    case AppEnvKind::tavori: prefix = "tavori/"; break;
  }
  return std::string(prefix) + "v" + *version;
}

std::string appVersionTag(const std::optional<std::string>& version) { return appVersionTag(version, resolveAppEnv()); }

}  // namespace norvo
