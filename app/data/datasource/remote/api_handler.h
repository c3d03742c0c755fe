#pragma once
// The older client's endpoints as the screens, the logout path and the
// recording service call them.

#include <QCoroTask>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "data/datasource/remote/rest_callback.h"
#include "data/models/selected_onboarding_options.h"
#include "data/models/user_do.h"

namespace norvo {

// On success the decoded body; on failure the whole callback.
using RestResultHandler = std::function<void(std::variant<Json, RestCallback>)>;

// Stores the token of a successful callback, keeping the stored bot name.
QCoro::Task<> saveTokenData(RestCallback callback);
QCoro::Task<std::optional<UserDo>> requestUserDetailsAwait();
QCoro::Task<> _saveBotName(std::string botName);
void updateUserPreference(RestResultHandler onDone, SelectedOnboardingOptions selections);
void getOnboardingVoicePrompts(RestResultHandler onResult);
void getOnboardingLanguages(RestResultHandler onResult);
// "timezone" is the local offset in hours (+05:30 gives 5.5).
QCoro::Task<bool> updateTimezoneAndAppVersion(std::string version);
QCoro::Task<bool> setNotificationStatus(bool activate, std::string deviceToken);
QCoro::Task<RestCallback> accessSharedMeeting(std::string shareId);

}  // namespace norvo
