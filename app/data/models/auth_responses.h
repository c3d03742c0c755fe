/*
 * Three decode-only answer types, each with a fromJson and no encoder: the login answer carries
 * the token pair, expiry texts and user identity, the others a single field.
 */
#pragma once
// Answers of the sign-in, registration and password endpoints.

#include <optional>
#include <string>

#include "support/json.h"

namespace norvo {

struct LoginResponse {
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  std::optional<std::string> tokenType;
  std::optional<std::string> accessTokenExpiresAt;
  std::optional<std::string> refreshTokenExpiresAt;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<bool> onboardingCompleted;
  static LoginResponse fromJson(const Json& json);
};

// Only email is kept; the verification fields the service also sends are checked and dropped by
// fromJson.
struct RegisterResponse {
  std::optional<std::string> email;
  static RegisterResponse fromJson(const Json& json);
};

struct VerifyForgotPasswordOtpResponse {
  std::string resetToken;  // empty when absent
  static VerifyForgotPasswordOtpResponse fromJson(const Json& json);
};

}  // namespace norvo
