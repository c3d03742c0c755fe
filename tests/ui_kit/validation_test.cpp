#include <gtest/gtest.h>

#include "ui_kit/validation.h"

namespace norvo {
namespace {

TEST(Validation, EmailTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"ada@example.com", true},
      {"  ada@example.com  ", true},  // trimmed first
      {"\tada.b+tag@mail.example.co\n", true},
      {"first_last%x-y@sub-domain.example.org", true},
      {"", false},
      {"   ", false},
      {"ada@example", false},        // no dot after the "@"
      {"ada@example.c", false},      // last part shorter than two letters
      {"ada@example.c0m", false},    // last part not letters
      {"ada example.com", false},
      {"ada@exa mple.com", false},   // inner spaces are not trimmed
      {"@example.com", false},
      {"ada@@example.com", false},
      {"ada@example.com\nx@y.zz", false},  // matches only as a whole
      {"ädä@example.com", false},    // ASCII only
  };
  for (const auto& c : cases) EXPECT_EQ(isValidEmail(QString::fromUtf8(c.text)), c.valid) << c.text;
}

TEST(Validation, PasswordTableGivesTheFirstFailingRule) {
  const QString length = "Password must be at least 8 characters.";
  const QString upper = "Password must contain at least 1 uppercase letter.";
  const QString lower = "Password must contain at least 1 lowercase letter.";
  const QString digit = "Password must contain at least 1 number.";
  const QString special = "Password must contain at least 1 special character.";
  struct Case {
    QString text;
    std::optional<QString> message;
  };
  const Case cases[] = {
      {"Abcdef1!", std::nullopt},
      {"Ab1!", length},            // meets every other rule
      {"", length},
      {"Abcdefg1", special},       // 8 characters, no special character
      {"abcdef1!", upper},
      {"ABCDEF1!", lower},
      {"Abcdefg!", digit},
      {"Abcdef1 ", special},       // a space is not special
      {"Abcdef1;", special},       // nor the semicolon
      {"Abcdef1'", special},       // nor the apostrophe
      {"Abcdef1`", std::nullopt},
      {"Abcdef1|", std::nullopt},
      {"Abcdef1\\", std::nullopt},
      {"Abcdef1~", std::nullopt},
      {QString::fromUtf8("Ébcdef1!").toLower(), upper},  // an accented capital is no upper-case letter
      {QString::fromUtf8("ÀBCDEF1!"), lower},
      {" Abcd1! ", std::nullopt},  // checked as typed: spaces count towards the length
      // Length is counted in UTF-16 units: one emoji is two.
      {QString::fromUtf8("Ab1!\U0001F600\U0001F600"), std::nullopt},
      {QString::fromUtf8("Ab1!\U0001F600"), length},
  };
  for (const auto& c : cases) EXPECT_EQ(validatePassword(c.text), c.message) << c.text.toStdString();
}

}  // namespace
}  // namespace norvo
