#pragma once
// Local time stamps as the app shows them.

#include <QDateTime>
#include <string>

namespace norvo {

// "05 Mar 2024, 02:07 PM" for `time` (default locale's month and day-period).
std::string formatLocalTime(const QDateTime& time);
// The same for the app clock's current local time.
std::string getCurrentLocalTime();

}  // namespace norvo
