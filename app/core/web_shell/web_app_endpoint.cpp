/*
 * Holds the web app's origin and compares URLs against it. The origin is reduced from the build
 * setting's URL on first use and can be replaced by setForTesting.
 */
#include "core/web_shell/web_app_endpoint.h"

#include "core/app_env.h"

namespace norvo {

namespace {
QUrl originOf(const QUrl& url) {
  // Lowercases scheme and host and keeps the port as given, -1 when absent. Path, query and
  // fragment are dropped.
  QUrl out;
  out.setScheme(url.scheme().toLower());
  out.setHost(url.host().toLower());
  out.setPort(url.port());
  return out;
}

QUrl& slot() {
  static QUrl uri = originOf(QUrl(QString::fromStdString(BuildSettings::current().webAppUrl)));
  return uri;
}

int effectivePort(const QUrl& url) {
  if (url.port() != -1) return url.port();
  if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) return 443;
  if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) return 80;
  return -1;
}
}  // namespace

const QUrl& WebAppEndpoint::uri() { return slot(); }

QUrl WebAppEndpoint::withPath(const std::string& path) {
  return QUrl(uri().toString(QUrl::FullyEncoded) + QString::fromStdString(path), QUrl::TolerantMode);
}

bool WebAppEndpoint::sameOrigin(const QUrl& a, const QUrl& b) {
  return a.isValid() && b.isValid() && !a.host().isEmpty() &&
         a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

bool WebAppEndpoint::isSameOrigin(const QUrl& url) { return sameOrigin(url, uri()); }

void WebAppEndpoint::setForTesting(const QUrl& origin) {
  slot() = originOf(origin.isEmpty() ? QUrl(QString::fromStdString(BuildSettings::current().webAppUrl)) : origin);
}

}  // namespace norvo
