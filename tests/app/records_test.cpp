/*
 * Checks how three stored records convert to and from JSON: AppToken, UserDo and VoiceNoteData.
 * Each test decodes a sample, checks the exact key order of the encoded form with keysOf, decodes
 * the result again to confirm a round trip, and expects DecodeError when a field has the wrong
 * type. The VoiceNoteData tests put a FakeClock in place through setAppClock only while a record
 * is built, because a new record takes its time from that clock.
 */
#include <gtest/gtest.h>

#include "data/models/app_token.h"
#include "data/models/json_fields.h"
#include "data/models/user_do.h"
#include "data/models/voice_note_data.h"
#include "support/clock.h"

namespace norvo {
namespace {

// Keys come back in the order items() walks them. The expected lists are not alphabetical, so they
// match only if Json keeps the order in which keys were written.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(Records, AppTokenWritesAllSevenKeysInOrderAndRejectsWrongTypes) {
  // The unknown "extra" key is ignored, and a null user_id decodes to an empty optional.
  AppToken t = AppToken::fromJson(Json::parse(R"({"access_token":"a","user_id":null,"extra":1})"));
  EXPECT_EQ(t.accessToken, "a");
  EXPECT_FALSE(t.userId);
  const Json j = t.toJson();
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"access_token", "refresh_token", "token_type", "access_token_expires_at",
                                                 "refresh_token_expires_at", "user_id", "default_bot_name"}));
  // A field that was never set is still written, as null, so the encoded object always has all
  // seven keys.
  EXPECT_TRUE(j["refresh_token"].is_null());
  EXPECT_EQ(AppToken::fromJson(j), t);
  // A number where a string belongs throws, and so does a top level that is not an object.
  EXPECT_THROW(AppToken::fromJson(Json::parse(R"({"access_token":5})")), DecodeError);
  EXPECT_THROW(AppToken::fromJson(Json::parse(R"("text")")), DecodeError);
}

TEST(Records, UserDoFromEmptyObjectHasFalseFlagsAndEncodesThirteenKeys) {
  // An empty object is accepted: every flag defaults to false and every optional field stays
  // empty.
  const UserDo u = UserDo::fromJson(Json::object());
  EXPECT_FALSE(u.onboardingCompleted || u.isFirstTimeUser || u.hasSimpleAuth || u.defaultBotScheduling);
  EXPECT_FALSE(u.name || u.email || u.accessToken || u.idToken || u.version);
  const Json j = u.toJson();
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"name", "picture", "email", "phoneNumber", "accessToken", "uid",
                                                 "idToken", "onboardingCompleted", "isFirstTimeUser", "version",
                                                 "hasSimpleAuth", "default_bot_name", "defaultBotScheduling"}));
  EXPECT_EQ(j["onboardingCompleted"], false);
  EXPECT_TRUE(j["name"].is_null());
  // The integer 1 is not accepted as a bool, and an array is not accepted as a string.
  EXPECT_THROW(UserDo::fromJson(Json::parse(R"({"hasSimpleAuth":1})")), DecodeError);
  EXPECT_THROW(UserDo::fromJson(Json::parse(R"({"email":["x"]})")), DecodeError);
}

TEST(Records, VoiceNoteDataStoredForm) {
  FakeClock clock(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123)).toMSecsSinceEpoch());
  // The clock has to be set before construction, because the new record stamps localTime and
  // createdAt from it. Clearing it straight afterwards puts the global clock back for other tests.
  setAppClock(&clock);
  VoiceNoteData n;
  setAppClock(nullptr);
  n.sessionId = "s1";
  // 14:07 comes out as "02:07 PM", with a two-digit day and a short month name.
  EXPECT_EQ(n.localTime, "05 Mar 2024, 02:07 PM");
  const Json j = n.toJson();
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"id", "title", "localTime", "createdAt"}));
  // createdAt keeps the milliseconds (.123) and carries no zone suffix.
  EXPECT_EQ(j["createdAt"], "2024-03-05T14:07:09.123");
  EXPECT_TRUE(j["title"].is_null());
  EXPECT_EQ(VoiceNoteData::fromJson(j), n);

  // Six fraction digits survive a round trip.
  auto micro = VoiceNoteData::fromJson(Json::parse(R"({"id":"s","createdAt":"2024-03-05T14:07:09.123456"})"));
  EXPECT_EQ(micro.toJson()["createdAt"], "2024-03-05T14:07:09.123456");

  // A missing createdAt and a null one give the same result: no createdAt, and no localTime
  // derived from it.
  for (const char* text : {R"({"id":"s"})", R"({"id":"s","createdAt":null})"}) {
    auto loaded = VoiceNoteData::fromJson(Json::parse(text));
    EXPECT_FALSE(loaded.createdAt) << text;
    EXPECT_FALSE(loaded.localTime) << text;
  }
  // Text that is not a timestamp is rejected, and so is a number.
  EXPECT_THROW(VoiceNoteData::fromJson(Json::parse(R"({"createdAt":"yesterday"})")), DecodeError);
  EXPECT_THROW(VoiceNoteData::fromJson(Json::parse(R"({"createdAt":17})")), DecodeError);
}

TEST(Records, VoiceNoteCloneKeepsItsOwnSessionId) {
  VoiceNoteData target;
  target.sessionId = "mine";
  VoiceNoteData source;
  source.sessionId = "theirs";
  source.title = "Standup";
  source.localTime = "01 Jan 2024, 09:00 AM";
  source.createdAt = QDateTime(QDate(2024, 1, 1), QTime(9, 0));
  // clone takes title, localTime and createdAt from the source but leaves the target's own
  // sessionId in place.
  target.clone(source);
  EXPECT_EQ(target.sessionId, "mine");
  EXPECT_EQ(target.title, "Standup");
  EXPECT_EQ(target.localTime, source.localTime);
  EXPECT_EQ(target.createdAt, source.createdAt);
}

}  // namespace
}  // namespace norvo
