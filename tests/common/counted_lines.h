#pragma once
// Log lines said once and then counted ("… (N more times)"), read back by
// tests: how many lines hold a fragment and how many occurrences they stand
// for together.

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace norvo::testing {

// Lines of a log holding a fragment, each with how many occurrences it
// stands for: 1, plus N for a trailing "(N more times)".
struct Said {
  size_t lines = 0;
  int64_t occurrences = 0;
};

inline Said said(const std::vector<std::string>& lines, const std::string& fragment) {
  static const QRegularExpression more(QStringLiteral("\\((\\d+) more times?\\)"));
  Said s;
  for (const auto& l : lines) {
    if (l.find(fragment) == std::string::npos) continue;
    ++s.lines;
    const auto m = more.match(QString::fromStdString(l));
    s.occurrences += m.hasMatch() ? m.captured(1).toLongLong() : 1;
  }
  return s;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

inline size_t longest(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n = std::max(n, l.size());
  return n;
}

}  // namespace norvo::testing
