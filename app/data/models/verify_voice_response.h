#pragma once
// The service's verdict on one voice-sample take.

#include <optional>
#include <string>

#include "support/json.h"

namespace norvo {

struct VerifyVoiceResponse {
  std::optional<std::string> originalString;
  std::optional<std::string> transcribedString;
  std::optional<bool> matchSuccess;
  std::optional<double> similarityScore;
  std::optional<std::string> cleanedOriginal;
  std::optional<std::string> cleanedTranscribed;
  std::optional<std::string> voiceSampleUrl;

  // Throws DecodeError for a value of the wrong JSON type.
  static VerifyVoiceResponse fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const VerifyVoiceResponse&) const = default;
};

}  // namespace norvo
