#pragma once
// The token pair of the signed-in session, as the backend sends it.

#include <optional>
#include <string>

#include "support/json.h"

namespace norvo {

struct AppToken {
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  std::optional<std::string> tokenType;
  std::optional<std::string> accessTokenExpiresAt;
  std::optional<std::string> refreshTokenExpiresAt;
  std::optional<std::string> userId;
  std::optional<std::string> defaultBotName;

  // DecodeError for a non-object or a field of the wrong JSON type.
  static AppToken fromJson(const Json& json);
  // All seven keys, absent fields as null.
  Json toJson() const;

  bool operator==(const AppToken&) const = default;
};

}  // namespace norvo
