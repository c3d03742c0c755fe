/*
 * Hands URLs to xdg-open as a single argument with no shell, after acceptable rejects text that is
 * empty, starts with a dash or has no scheme under strict parsing. launchUrl starts a detached
 * opener. launchUrlWatched keeps it as a child QProcess whose errorOccurred and finished signals
 * report a failure at most once. The destructor stops any opener still running.
 */
#include "plugins/url_launcher_service.h"

#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <memory>

namespace norvo {

namespace {

// Only a URL with a scheme goes out; a leading "-" would read as an option of
// the opener.
bool acceptable(const QString& text) {
  const QUrl parsed(text, QUrl::StrictMode);
  return !text.isEmpty() && !text.startsWith(QLatin1Char('-')) && parsed.isValid() && !parsed.scheme().isEmpty();
}

}  // namespace

UrlLauncherService::~UrlLauncherService() {
  // Disconnected first, so killing the opener runs none of the failure handlers during
  // destruction; each opener gets up to one second to end.
  for (QProcess* opener : findChildren<QProcess*>(QString(), Qt::FindDirectChildrenOnly)) {
    opener->disconnect(this);
    if (opener->state() != QProcess::NotRunning) {
      opener->kill();
      opener->waitForFinished(1000);
    }
  }
}

bool UrlLauncherService::launchUrl(const std::string& url) {
  const QString text = QString::fromStdString(url);
  if (!acceptable(text)) return false;
  return QProcess::startDetached(QString::fromLatin1(kOpener), {text});
}

bool UrlLauncherService::launchUrlWatched(const std::string& url,
                                          std::function<void(const std::string& reason)> onFailed) {
  const QString text = QString::fromStdString(url);
  if (!acceptable(text)) return false;
  // Resolved on PATH up front, so a missing opener returns false at once instead of failing after
  // the start.
  const QString program = QStandardPaths::findExecutable(QString::fromLatin1(kOpener));
  if (program.isEmpty()) return false;

  auto* opener = new QProcess(this);
  opener->setProgram(program);
  opener->setArguments({text});
  opener->setStandardInputFile(QProcess::nullDevice());
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // Told once, whichever of the two signals comes first.
  auto report = std::make_shared<std::function<void(const std::string&)>>(std::move(onFailed));
  // Moves the callback out before calling it, so a later signal of the same opener finds it empty
  // and reports nothing.
  auto fail = [report](const std::string& reason) {
    if (!*report) return;
    auto tell = std::move(*report);
    *report = nullptr;
    tell(reason);
  };
  connect(opener, &QProcess::errorOccurred, this, [opener, fail](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      fail(std::string(kOpener) + " could not be started");
      // Only a failed start deletes the process here; other error kinds are left to the finished
      // handler.
      opener->deleteLater();
    }
  });
  connect(opener, &QProcess::finished, this, [opener, fail](int code, QProcess::ExitStatus status) {
    if (status == QProcess::CrashExit)
      fail(std::string(kOpener) + " ended abnormally");
    else if (code != 0)
      fail(std::string(kOpener) + " exited with " + std::to_string(code));
    opener->deleteLater();
  });
  opener->start();
  return true;
}

}  // namespace norvo
