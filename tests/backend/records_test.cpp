// Decoding of the backend's meeting and notification records.

#include <gtest/gtest.h>

#include "data/models/activate_notification_response.h"
#include "data/models/agenda.h"
#include "data/models/bool_from_json.h"
#include "data/models/calendar_meeting_do.h"
#include "data/models/json_fields.h"
#include "data/models/meetings.h"

namespace norvo {
namespace {

Json meeting(const char* extra) {
  Json base = Json::parse(R"({"id":"m1","start_time":"2024-03-05T10:00:00Z","meeting_link":"https://zoom.us/j/1"})");
  base.update(Json::parse(extra));
  return base;
}

TEST(RecordsTest, MeetingDecodeAcceptsOrRefuses) {
  struct Case {
    const char* extra;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"risks_count":2.5})", false},
      {R"({"risks_count":2})", true},
      {R"({"overall_score":4})", false},
      {R"({"overall_score":4.5})", true},
      {R"({"overall_score":4e1})", true},
      {R"({"start_time":"yesterday"})", false},
      {R"({"start_time":""})", true},
      {R"({"end_time":"later"})", false},
      {R"({"start_time":"","end_time":"later"})", true},
      {R"({"status":7})", false},
      {R"({"shared":"x"})", false},
      {R"({"agenda":[{"title":"t"}]})", false},
      {R"({"agenda":[{"title":"t","discussion_prompts":["a"]}]})", true},
      {R"({"spaces":[{"id":1}]})", false},
      {R"({"bot_scheduled":"maybe"})", true},
      {R"({"action_items_count":1.0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    if (c.ok)
      EXPECT_NO_THROW(CalendarMeetingDo::fromJson(meeting(c.extra)));
    else
      EXPECT_THROW(CalendarMeetingDo::fromJson(meeting(c.extra)), DecodeError);
  }
}

TEST(RecordsTest, MeetingFieldsAndFallbacks) {
  const auto m = CalendarMeetingDo::fromJson(Json::parse(
      R"({"meeting_id":"x9","title":"Retro","end_time":17,
          "attendees":["a@x.io",{"email":"b@x.io"},{"name":"no mail"},5],"framing":false,"duration":90})"));
  EXPECT_EQ(m.id, "x9");
  EXPECT_EQ(m.title, "Retro");
  EXPECT_EQ(m.endTime, "17");
  EXPECT_EQ(m.attendees, (std::vector<std::string>{"a@x.io", "b@x.io"}));
  EXPECT_TRUE(m.frameProvided);
  EXPECT_EQ(m.duration, 90.0);
  EXPECT_EQ(m.platform(), MeetingPlatform::voiceNote);  // no type, no link
  EXPECT_FALSE(CalendarMeetingDo::fromJson(Json::object()).frameProvided);

  EXPECT_THROW(Meetings::fromJson(Json::object()), DecodeError);
  EXPECT_THROW(Meetings::fromJson(Json::parse(R"({"meetings":[],"page":"1"})")), DecodeError);
  EXPECT_EQ(Meetings::fromJson(Json::parse(R"({"meetings":[{"id":"a"}],"page":1})")).meetings.size(), 1u);
}

TEST(RecordsTest, MeetingPlatformAndLenientFlags) {
  EXPECT_EQ(meetingPlatformFrom("https://zoom.us/j/1", "  GOOGLE MEET "), MeetingPlatform::googleMeet);
  EXPECT_EQ(meetingPlatformFrom(std::nullopt, std::nullopt), MeetingPlatform::voiceNote);
  EXPECT_EQ(meetingPlatformFrom("", std::nullopt), MeetingPlatform::voiceNote);
  EXPECT_EQ(meetingPlatformFrom("https://example.com/x", std::nullopt), MeetingPlatform::unknown);
  EXPECT_EQ(meetingPlatformFrom("https://us02web.zoom.us/j/1", "webinar"), MeetingPlatform::zoom);
  EXPECT_EQ(meetingPlatformFrom("https://teams.microsoft.com/l/1", ""), MeetingPlatform::teams);

  struct Case {
    Json value;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {{Json(" TRUE "), true}, {Json(2), true},       {Json(0.0), false},
                                   {Json("0"), false},     {Json("yes"), {}},     {Json(nullptr), {}},
                                   {Json(false), false},   {Json::array(), {}}};
  for (const auto& c : cases) EXPECT_EQ(_boolFromJson(c.value), c.expected) << c.value.dump();
}

TEST(RecordsTest, EncodeOrderOfAgendaAndNotificationAnswer) {
  const Agenda a = Agenda::fromJson(Json::parse(R"({"discussion_prompts":["p"],"title":"T","time":5})"));
  EXPECT_EQ(a.toJson().dump(),
            R"({"title":"T","outcome_goal":null,"why_it_matters":null,"lead_owner":null,"time":5,"discussion_prompts":["p"],"description":null})");
  const auto r = ActivateNotificationResponse::fromJson(Json::parse(R"({"status":"ok","success":false})"));
  EXPECT_EQ(r.toJson().dump(), R"({"success":false,"message":null,"connection_id":null,"status":"ok"})");
  EXPECT_THROW(ActivateNotificationResponse::fromJson(Json::parse(R"({"success":"yes"})")), DecodeError);
}

}  // namespace
}  // namespace norvo
