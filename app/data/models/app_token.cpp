#include "data/models/app_token.h"

#include "data/models/json_fields.h"

namespace norvo {

// Each field reads and writes the same snake_case key in both directions, and no field is
// required, so an object with none of the keys decodes to a token with every field unset.
AppToken AppToken::fromJson(const Json& j) {
  requireObject(j, "AppToken");
  AppToken t;
  t.accessToken = optText(j, "access_token");
  t.refreshToken = optText(j, "refresh_token");
  t.tokenType = optText(j, "token_type");
  // Expiry times stay as the text the backend sent; nothing here parses them.
  t.accessTokenExpiresAt = optText(j, "access_token_expires_at");
  t.refreshTokenExpiresAt = optText(j, "refresh_token_expires_at");
  t.userId = optText(j, "user_id");
  t.defaultBotName = optText(j, "default_bot_name");
  return t;
}

Json AppToken::toJson() const {
  Json j = Json::object();
  j["access_token"] = textOrNull(accessToken);
  j["refresh_token"] = textOrNull(refreshToken);
  j["token_type"] = textOrNull(tokenType);
  j["access_token_expires_at"] = textOrNull(accessTokenExpiresAt);
  j["refresh_token_expires_at"] = textOrNull(refreshTokenExpiresAt);
  j["user_id"] = textOrNull(userId);
  j["default_bot_name"] = textOrNull(defaultBotName);
  return j;
}

}  // namespace norvo
