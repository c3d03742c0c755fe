/*
 * Holds the form checks. An e-mail address is tested as trimmed text against one anchored pattern.
 * A password is tested against ordered rules, and the message of the first rule it breaks is
 * returned.
 */
#include "ui_kit/validation.h"

#include <QRegularExpression>

namespace norvo {

bool isValidEmail(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return false;
  // Anchored, so the whole trimmed text must match; the pattern is compiled once and then reused.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
      QStringLiteral("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}")));
  return pattern.match(trimmed).hasMatch();
}

namespace {
bool containsAny(const QString& text, bool (*test)(char16_t)) {
  // Scans UTF-16 code units one by one, so a test can only match characters in the ASCII ranges
  // below.
  for (QChar c : text)
    if (test(c.unicode())) return true;
  return false;
}
bool isUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool isLower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Thirty characters; the apostrophe and the semicolon are not among them.
bool isSpecial(char16_t c) {
  static const QString specials = QStringLiteral("!\"#$%&()*+,-./:<=>?@[\\]^_{}~|`");
  return specials.contains(QChar(c));
}
}  // namespace

std::optional<QString> validatePassword(const QString& text) {
  // Length is counted in UTF-16 units. Example: "Abcdefg1" passes the length, uppercase, lowercase
  // and digit checks and stops at the special-character rule.
  if (text.size() < 8) return QStringLiteral("Password must be at least 8 characters.");
  if (!containsAny(text, isUpper)) return QStringLiteral("Password must contain at least 1 uppercase letter.");
  if (!containsAny(text, isLower)) return QStringLiteral("Password must contain at least 1 lowercase letter.");
  if (!containsAny(text, isDigit)) return QStringLiteral("Password must contain at least 1 number.");
  if (!containsAny(text, isSpecial)) return QStringLiteral("Password must contain at least 1 special character.");
  return std::nullopt;
}

}  // namespace norvo
