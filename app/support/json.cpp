#include "support/json.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <cstdio>

namespace norvo {

bool jsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (++depth > maxDepth) return false;
        break;
      case '}':
      case ']':
        // Unbalanced closers are the parser's to refuse.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::optional<Json> parseJson(std::string_view text) {
  if (!jsonDepthWithin(text)) return std::nullopt;
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

namespace {
std::string isoBody(const QDateTime& t, int microsExtra) {
  const QDate d = t.date();
  const QTime tm = t.time();
  char buf[64];
  const int millis = tm.msec();
  const int micros = ((microsExtra % 1000) + 1000) % 1000;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%03d", d.year(), d.month(), d.day(),
                  tm.hour(), tm.minute(), tm.second(), millis, micros);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", d.year(), d.month(), d.day(),
                  tm.hour(), tm.minute(), tm.second(), millis);
  }
  return buf;
}
}  // namespace

std::string isoLocal(const QDateTime& time, int microsExtra) { return isoBody(time.toLocalTime(), microsExtra); }

std::string isoUtc(const QDateTime& time, int microsExtra) { return isoBody(time.toUTC(), microsExtra) + "Z"; }

QDateTime parseIso(const std::string& text, bool assumeUtc) {
  // Qt reads up to milliseconds; cut longer fractions to three digits first.
  static const QRegularExpression re(
      QStringLiteral(R"(^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2})?)(?:[.,](\d+))?(Z|[+-]\d{2}:?\d{2})?$)"));
  const auto m = re.match(QString::fromStdString(text).trimmed());
  if (!m.hasMatch()) return {};
  QString frac = m.captured(3);
  if (frac.size() > 3) frac.truncate(3);
  while (!frac.isEmpty() && frac.size() < 3) frac.append('0');
  QString norm = m.captured(1) + 'T' + m.captured(2);
  if (m.captured(2).size() == 5) norm += ":00";
  if (!frac.isEmpty()) norm += '.' + frac;
  QString zone = m.captured(4);
  if (!zone.isEmpty() && zone != "Z" && !zone.contains(':')) zone.insert(3, ':');
  if (zone.isEmpty()) {
    QDateTime dt = QDateTime::fromString(norm, frac.isEmpty() ? Qt::ISODate : Qt::ISODateWithMs);
    if (!dt.isValid()) return {};
    if (assumeUtc) dt.setTimeSpec(Qt::UTC);
    return dt;
  }
  return QDateTime::fromString(norm + zone, frac.isEmpty() ? Qt::ISODate : Qt::ISODateWithMs);
}

}  // namespace norvo
