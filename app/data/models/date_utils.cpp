/*
 * Formats a time for display with the default locale's month and AM/PM names, and formats the app
 * clock's current local time the same way.
 */
#include "data/models/date_utils.h"

#include <QLocale>

#include "support/clock.h"

namespace norvo {

std::string formatLocalTime(const QDateTime& time) {
  return QLocale().toString(time, QStringLiteral("dd MMM yyyy, hh:mm AP")).toStdString();
}

std::string getCurrentLocalTime() { return formatLocalTime(appClock().nowLocal()); }

}  // namespace norvo
