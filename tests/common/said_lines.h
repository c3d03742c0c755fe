#pragma once
// Lines said through RepeatedLines, counted: each line holding a fragment
// stands for one occurrence, plus N for a trailing "(N more times)".

#include <QRegularExpression>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

namespace norvo::testing {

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

}  // namespace norvo::testing
