/*
 * Decodes the answers of the sign-in, registration and reset-code calls, each checking first that
 * the answer is an object. The register and reset decoders also read fields they throw away, so
 * such a field of the wrong type still fails the decode even though nothing keeps it.
 */
#include "data/models/auth_responses.h"

#include "data/models/json_fields.h"

namespace norvo {

LoginResponse LoginResponse::fromJson(const Json& j) {
  requireObject(j, "LoginResponse");
  LoginResponse r;
  r.accessToken = optText(j, "access_token");
  r.refreshToken = optText(j, "refresh_token");
  r.tokenType = optText(j, "token_type");
  r.accessTokenExpiresAt = optText(j, "access_token_expires_at");
  r.refreshTokenExpiresAt = optText(j, "refresh_token_expires_at");
  r.uid = optText(j, "uid");
  r.name = optText(j, "name");
  r.email = optText(j, "email");
  r.onboardingCompleted = optFlag(j, "onboardingCompleted");
  return r;
}

RegisterResponse RegisterResponse::fromJson(const Json& j) {
  requireObject(j, "RegisterResponse");
  (void)optFlag(j, "verification_email_sent");
  (void)optText(j, "sent_at");
  (void)optText(j, "valid_till");
  return {optText(j, "email")};
}

VerifyForgotPasswordOtpResponse VerifyForgotPasswordOtpResponse::fromJson(const Json& j) {
  requireObject(j, "VerifyForgotPasswordOtpResponse");
  (void)optText(j, "message");
  (void)optText(j, "valid_till");
  // A missing reset_token gives an empty resetToken, not a decode error.
  return {optText(j, "reset_token").value_or("")};
}

}  // namespace norvo
