#pragma once
// The form checks the sign-in, registration and password screens share.

#include <QString>
#include <optional>

namespace norvo {

// The trimmed text is a plausible e-mail address (local part, "@", a domain
// ending in a dot and at least two ASCII letters).
bool isValidEmail(const QString& text);

// The first rule the password breaks, as the message shown to the user, or
// nothing when it passes. The text is checked as typed, never trimmed; only
// ASCII letters, digits and the listed punctuation count.
std::optional<QString> validatePassword(const QString& text);

}  // namespace norvo
