#include "support/json.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>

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

namespace {
// The parser's templates instantiated for this iterator exist in this file
// alone, so the program runs this file's optimised copy of them. Over a
// plain `const char*` they are shared with every other file that parses, and
// the linker may keep an unoptimised copy from one of those.
struct TextIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  reference operator*() const { return *at; }
  TextIterator& operator++() {
    ++at;
    return *this;
  }
  TextIterator operator++(int) { return TextIterator{at++}; }
  bool operator==(const TextIterator& other) const { return at == other.at; }
  bool operator!=(const TextIterator& other) const { return at != other.at; }
};
}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  if (!jsonDepthWithin(text)) return std::nullopt;
  try {
    return Json::parse(TextIterator{text.data()}, TextIterator{text.data() + text.size()});
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

namespace {
// Adds to `used` what `json`'s text takes; false once that is over `maxBytes`.
bool countText(const Json& json, size_t maxBytes, size_t& used) {
  switch (json.type()) {
    case Json::value_t::object:
      used += 2;
      for (const auto& [key, value] : json.items()) {
        used += key.size() + 4;
        if (used > maxBytes || !countText(value, maxBytes, used)) return false;
      }
      break;
    case Json::value_t::array:
      used += 2;
      for (const auto& value : json) {
        used += 1;
        if (used > maxBytes || !countText(value, maxBytes, used)) return false;
      }
      break;
    case Json::value_t::string:
      used += json.get_ref<const std::string&>().size() + 2;
      break;
    default:
      used += 24;  // the longest number, true, false or null
      break;
  }
  return used <= maxBytes;
}
}  // namespace

bool jsonTextWithin(const Json& json, size_t maxBytes) {
  size_t used = 0;
  return countText(json, maxBytes, used);
}

size_t jsonTextBytes(const Json& json) {
  size_t used = 0;
  countText(json, SIZE_MAX, used);
  return used;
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
