/*
 * Wraps single REST calls made through RestCommon::request as coroutines and detached helpers. The
 * awaitable functions return a plain result, such as a flag, a user or the raw answer. The
 * callback variants run detached and report through completeWith. Token and bot-name updates read
 * the stored AppToken first and write it back through AppModel.
 */
#include "data/datasource/remote/api_handler.h"

#include "core/app_model.h"
#include "data/datasource/remote/rest_common.h"
#include "data/models/activate_notification_response.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

QCoro::Task<> saveTokenData(RestCallback callback) {
  if (!callback.isSuccess) co_return;
  AppToken token = AppToken::fromJson(callback.data);
  // The new token takes the bot name already stored locally, replacing whatever the answer
  // carried.
  if (auto stored = AppModel::getAppToken()) token.defaultBotName = stored->defaultBotName;
  auto save = AppModel::saveAppToken(std::move(token));
  co_await std::move(save);
}

QCoro::Task<> _saveBotName(std::string botName) {
  auto stored = AppModel::getAppToken();
  // Without a stored token there is nothing to attach the name to, so it is dropped.
  if (!stored) co_return;
  stored->defaultBotName = std::move(botName);
  auto save = AppModel::saveAppToken(std::move(*stored));
  co_await std::move(save);
}

QCoro::Task<std::optional<UserDo>> requestUserDetailsAwait() {
  auto task = RestCommon::request(URLCommon::URL_GET_USER);
  RestCallback answer = co_await std::move(task);
  if (!answer.isSuccess) co_return std::nullopt;
  try {
    UserDo user = UserDo::fromJson(answer.data);
    auto it = answer.data.find("default_bot_name");
    // The bot-name save runs detached and is not awaited, so the user is returned before it
    // finishes.
    if (it != answer.data.end() && it->is_string())
      startDetached(_saveBotName(it->get<std::string>()), "_saveBotName");
    co_return user;
  } catch (const std::exception& e) {
    logLine(std::string("requestUserDetailsAwait: ") + e.what());
    co_return std::nullopt;
  }
}

namespace {

std::string describeKeys(const Json& data) {
  if (!data.is_object()) return std::string("<") + data.type_name() + ">";
  std::string keys = "{";
  // The comma goes before every key but the first, since keys then holds only "{": {"a":1,"b":2}
  // logs as {a,b}.
  for (const auto& [k, v] : data.items()) keys += (keys.size() > 1 ? "," : "") + k;
  return keys + "}";
}

QCoro::Task<> completeWith(URLCommon endpoint, std::optional<Json> body, std::string logPrefix,
                           RestResultHandler onDone) {
  auto task = RestCommon::request(endpoint, std::move(body));
  RestCallback answer = co_await std::move(task);
  // With no handler the request is still sent; only its result is dropped.
  if (!onDone) co_return;
  if (answer.isSuccess) {
    // Key names only: an answer's values may carry credentials.
    logLine(logPrefix + describeKeys(answer.data));
    onDone(std::move(answer.data));
  } else {
    onDone(std::move(answer));
  }
}

}  // namespace

void updateUserPreference(RestResultHandler onDone, SelectedOnboardingOptions selections) {
  // Sending preferences always marks onboarding as done, whatever the caller set.
  selections.onboardingCompleted = true;
  startDetached(completeWith(URLCommon::URL_UPDATE_USER, selections.toJson(), "updateUserPreference ",
                             std::move(onDone)),
                "updateUserPreference");
}

void getOnboardingVoicePrompts(RestResultHandler onResult) {
  startDetached(completeWith(URLCommon::URL_GET_ONBOARDING_VOICE_PROMPTS, std::nullopt, "getOnboardingVoicePrompts ",
                             std::move(onResult)),
                "getOnboardingVoicePrompts");
}

void getOnboardingLanguages(RestResultHandler onResult) {
  startDetached(completeWith(URLCommon::URL_GET_ONBOARDING_LANGUAGES, std::nullopt, "getOnboardingLanguages ",
                             std::move(onResult)),
                "getOnboardingLanguages");
}

QCoro::Task<bool> updateTimezoneAndAppVersion(std::string version) {
  const int offsetSeconds = appClock().nowLocal().offsetFromUtc();
  Json body = Json::object();
  // Integer division truncates seconds to whole minutes before converting to hours: +19800 s gives
  // 330 min and 5.5, and -12600 s gives -3.5.
  body["timezone"] = static_cast<double>(offsetSeconds / 60) / 60.0;
  body["version"] = std::move(version);
  auto task = RestCommon::request(URLCommon::URL_UPDATE_USER, std::move(body));
  RestCallback answer = co_await std::move(task);
  co_return answer.isSuccess;
}

QCoro::Task<bool> setNotificationStatus(bool activate, std::string deviceToken) {
  Json body = Json::object();
  body["fcm_device_token"] = std::move(deviceToken);
  auto task = RestCommon::request(
      activate ? URLCommon::URL_ACTIVATE_NOTIFICATIONS : URLCommon::URL_DEACTIVATE_NOTIFICATIONS, std::move(body));
  RestCallback answer = co_await std::move(task);
  if (!answer.isSuccess) co_return false;
  // A success flag in the body decides the result; a missing flag, a non-object body or a parse
  // error falls back to true, since the request itself succeeded.
  if (answer.data.is_object()) {
    try {
      auto response = ActivateNotificationResponse::fromJson(answer.data);
      if (response.success) co_return *response.success;
    } catch (const std::exception& e) {
      logLine(std::string("setNotificationStatus: ") + e.what());
    }
  }
  co_return true;
}

QCoro::Task<RestCallback> accessSharedMeeting(std::string shareId) {
  Json body = Json::object();
  body["share_id"] = std::move(shareId);
  auto task = RestCommon::request(URLCommon::URL_ACCESS_SHARED_MEETING, std::move(body));
  co_return co_await std::move(task);
}

}  // namespace norvo
