/*
 * Builds the onboarding answers sent to the service: each Profile becomes {"question", "answer"}
 * with the answer as a list of texts, and the set becomes {"onboardingCompleted", "profile"}.
 */
#pragma once
// The answers of the onboarding questionnaire, as sent to the service.

#include <string>
#include <vector>

#include "support/json.h"

namespace norvo {

struct Profile {
  std::string question;
  std::vector<std::string> answer;

  Json toJson() const {
    Json item = Json::object();
    item["question"] = question;
    item["answer"] = answer;
    return item;
  }
  bool operator==(const Profile&) const = default;
};

struct SelectedOnboardingOptions {
  bool onboardingCompleted = false;
  std::vector<Profile> profile;

  Json toJson() const {
    Json j = Json::object();
    j["onboardingCompleted"] = onboardingCompleted;
    // Built as an explicit array so that no answers still send an empty list.
    Json list = Json::array();
    for (const auto& p : profile) list.push_back(p.toJson());
    j["profile"] = std::move(list);
    return j;
  }
  bool operator==(const SelectedOnboardingOptions&) const = default;
};

}  // namespace norvo
