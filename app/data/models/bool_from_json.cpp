/*
 * Reads a JSON flag in whichever form the service wrote it, giving nothing rather than a guess.
 */
#include "data/models/bool_from_json.h"

#include <QString>

namespace norvo {

std::optional<bool> _boolFromJson(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // So 0.5 and -1 read as true; only a value equal to zero reads as false.
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const QString t = QString::fromStdString(value.get<std::string>()).trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1")) return true;
    if (t == QLatin1String("false") || t == QLatin1String("0")) return false;
  }
  return std::nullopt;
}

}  // namespace norvo
