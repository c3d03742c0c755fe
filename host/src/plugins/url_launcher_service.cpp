#include "plugins/url_launcher_service.h"

#include <QProcess>
#include <QUrl>

namespace norvo {

bool UrlLauncherService::launchUrl(const std::string& url) {
  const QString text = QString::fromStdString(url);
  const QUrl parsed(text, QUrl::StrictMode);
  // A leading "-" would read as an option of the opener.
  if (text.isEmpty() || text.startsWith(QLatin1Char('-')) || !parsed.isValid() || parsed.scheme().isEmpty())
    return false;
  return QProcess::startDetached(QStringLiteral("xdg-open"), {text});
}

}  // namespace norvo
