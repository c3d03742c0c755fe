/*
 * Decodes and encodes the signed-in user. Texts are read with optText and written as null when
 * absent, the four flags default to false, and a value of the wrong JSON type raises a DecodeError
 * that names its key.
 */
#include "data/models/user_do.h"

#include "data/models/json_fields.h"

namespace norvo {

UserDo UserDo::fromJson(const Json& j) {
  requireObject(j, "UserDo");
  UserDo u;
  u.name = optText(j, "name");
  u.picture = optText(j, "picture");
  u.email = optText(j, "email");
  u.phoneNumber = optText(j, "phoneNumber");
  u.accessToken = optText(j, "accessToken");
  u.uid = optText(j, "uid");
  u.idToken = optText(j, "idToken");
  // The key is snake_case, unlike its neighbours, and toJson writes the same key.
  u.defaultBotName = optText(j, "default_bot_name");
  // A null flag and a missing flag both read as false. toJson therefore always writes true or
  // false, so a null flag comes back as false after a round trip.
  u.onboardingCompleted = optFlag(j, "onboardingCompleted").value_or(false);
  u.isFirstTimeUser = optFlag(j, "isFirstTimeUser").value_or(false);
  u.version = optText(j, "version");
  u.hasSimpleAuth = optFlag(j, "hasSimpleAuth").value_or(false);
  u.defaultBotScheduling = optFlag(j, "defaultBotScheduling").value_or(false);
  return u;
}

Json UserDo::toJson() const {
  Json j = Json::object();
  j["name"] = textOrNull(name);
  j["picture"] = textOrNull(picture);
  j["email"] = textOrNull(email);
  j["phoneNumber"] = textOrNull(phoneNumber);
  j["accessToken"] = textOrNull(accessToken);
  j["uid"] = textOrNull(uid);
  j["idToken"] = textOrNull(idToken);
  j["onboardingCompleted"] = onboardingCompleted;
  j["isFirstTimeUser"] = isFirstTimeUser;
  j["version"] = textOrNull(version);
  j["hasSimpleAuth"] = hasSimpleAuth;
  j["default_bot_name"] = textOrNull(defaultBotName);
  j["defaultBotScheduling"] = defaultBotScheduling;
  return j;
}

}  // namespace norvo
