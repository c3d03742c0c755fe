#pragma once
// The answers of the onboarding questionnaire, as sent to the service.

#include <string>
#include <vector>

#include "support/json.h"

namespace norvo {

struct SelectedOnboardingOptions {
  struct Answer {
    std::string question;
    std::vector<std::string> answer;
  };
  bool onboardingCompleted = false;
  std::vector<Answer> profile;

  Json toJson() const {
    Json j = Json::object();
    j["onboardingCompleted"] = onboardingCompleted;
    Json list = Json::array();
    for (const auto& a : profile) {
      Json item = Json::object();
      item["question"] = a.question;
      item["answer"] = a.answer;
      list.push_back(std::move(item));
    }
    j["profile"] = std::move(list);
    return j;
  }
};

}  // namespace norvo
