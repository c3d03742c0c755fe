#pragma once
// The signed-in user as the backend describes it.

#include <optional>
#include <string>

#include "support/json.h"

namespace norvo {

struct UserDo {
  std::optional<std::string> name;
  std::optional<std::string> picture;
  std::optional<std::string> email;
  std::optional<std::string> phoneNumber;
  std::optional<std::string> accessToken;
  std::optional<std::string> uid;
  std::optional<std::string> idToken;
  std::optional<std::string> defaultBotName;
  bool onboardingCompleted = false;
  bool isFirstTimeUser = false;
  std::optional<std::string> version;
  bool hasSimpleAuth = false;
  bool defaultBotScheduling = false;

  // Absent or null flags read as false; DecodeError for a non-object or a
  // field of the wrong JSON type.
  static UserDo fromJson(const Json& json);
  // Thirteen keys, absent texts as null.
  Json toJson() const;

  bool operator==(const UserDo&) const = default;
};

}  // namespace norvo
