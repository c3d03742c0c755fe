#pragma once
// The answer of the push activation and deactivation calls.

#include <optional>
#include <string>

#include "support/json.h"

namespace norvo {

struct ActivateNotificationResponse {
  std::optional<bool> success;
  std::optional<std::string> message;
  std::optional<std::string> connectionId;
  std::optional<std::string> status;

  static ActivateNotificationResponse fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const ActivateNotificationResponse&) const = default;
};

}  // namespace norvo
