// Decoding of the backend's meeting and notification records.

#include <gtest/gtest.h>

#include <QString>
#include <functional>

#include "data/models/activate_notification_response.h"
#include "data/models/agenda.h"
#include "data/models/bool_from_json.h"
#include "data/models/calendar_meeting_do.h"
#include "data/models/json_fields.h"
#include "data/models/meetings.h"

namespace norvo {
namespace {

// A minimal meeting that decodes; update() lays `extra` over it, so a case can replace base keys
// such as start_time.
Json meeting(const char* extra) {
  Json base = Json::parse(R"({"id":"m1","start_time":"2024-03-05T10:00:00Z","meeting_link":"https://zoom.us/j/1"})");
  base.update(Json::parse(extra));
  return base;
}

// Each case adds fields to the base meeting; `ok` says whether fromJson must decode it or throw
// DecodeError.
TEST(RecordsTest, MeetingDecodeAcceptsOrRefuses) {
  struct Case {
    const char* extra;
    bool ok;
  };
  // Integer fields refuse any fractional literal, even 1.0. overall_score refuses the integer
  // literal 4 but takes 4e1, which parses as a floating number. An unreadable end_time is refused
  // unless start_time is empty. An agenda item needs discussion_prompts. A non-boolean
  // bot_scheduled string is tolerated.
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
    // Labels each failure with the JSON that was added.
    SCOPED_TRACE(c.extra);
    if (c.ok)
      EXPECT_NO_THROW(CalendarMeetingDo::fromJson(meeting(c.extra)));
    else
      EXPECT_THROW(CalendarMeetingDo::fromJson(meeting(c.extra)), DecodeError);
  }
}

TEST(RecordsTest, MeetingFieldsAndFallbacks) {
  // meeting_id stands in for a missing id, and the numeric end_time 17 becomes the text "17".
  const auto m = CalendarMeetingDo::fromJson(Json::parse(
      R"({"meeting_id":"x9","title":"Retro","end_time":17,
          "attendees":["a@x.io",{"email":"b@x.io"},{"name":"no mail"},5],"framing":false,"duration":90})"));
  EXPECT_EQ(m.id, "x9");
  EXPECT_EQ(m.title, "Retro");
  EXPECT_EQ(m.endTime, "17");
  // Plain strings and objects with an email are kept; an object without an email and the number 5
  // are dropped.
  EXPECT_EQ(m.attendees, (std::vector<std::string>{"a@x.io", "b@x.io"}));
  // frameProvided reflects whether "framing" is present, not its value: false here still gives
  // true, and an empty object gives false.
  EXPECT_TRUE(m.frameProvided);
  EXPECT_EQ(m.duration, 90.0);
  EXPECT_EQ(m.platform(), MeetingPlatform::voiceNote);  // no type, no link
  EXPECT_FALSE(CalendarMeetingDo::fromJson(Json::object()).frameProvided);

  EXPECT_THROW(Meetings::fromJson(Json::object()), DecodeError);
  // Meetings needs a meetings array and an integer page; the string "1" is refused.
  EXPECT_THROW(Meetings::fromJson(Json::parse(R"({"meetings":[],"page":"1"})")), DecodeError);
  EXPECT_EQ(Meetings::fromJson(Json::parse(R"({"meetings":[{"id":"a"}],"page":1})")).meetings.size(), 1u);
}

// `count` copies of `unit` after `prefix`.
std::string repeated(const std::string& prefix, const std::string& unit, size_t count) {
  std::string out = prefix;
  // Reserving once avoids repeated growth when building megabyte strings.
  out.reserve(prefix.size() + unit.size() * count);
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Whether `text` is whole UTF-8 (no character cut in two).
bool wholeUtf8(const std::string& text) { return QString::fromUtf8(text).toUtf8().toStdString() == text; }

// Text from the service is bounded during decoding: titles to 1024 bytes, type and each attendee
// to 256, at most 1000 attendees, and end times to 64 bytes; overlong ids and links are dropped,
// not cut.
TEST(RecordsTest, MeetingTextsFromTheServiceAreBoundedWhereTheAnswerBecomesARecord) {
  // 1 << 20 is 1,048,576 bytes.
  constexpr size_t kMB = 1 << 20;
  const std::string longLink = "https://zoom.us/j/" + std::string(9 * 1024, '1');
  // "x" followed by 1000 two-byte characters: 1 + 2000 = 2001 bytes.
  const std::string longType = repeated("x", "\u00e9", 1000);  // 2001 bytes
  const std::string longId = std::string(600, 'i');
  // Cut points of the title cases: "x" + 511 two-byte characters is 1023 bytes; "xy" + 340
  // three-byte characters is 1022; "xyz" + 255 four-byte characters is 1023. One more character
  // would pass 1024 in each, so it is left out whole.
  const struct {
    const char* what;
    Json fields;
    std::function<void(const CalendarMeetingDo&)> check;
  } cases[] = {
      // Titles are cut to 1024 bytes, never inside a character: 1, 2, 3 and
      // 4-byte characters, one byte off so the limit falls inside one.
      {"2 MB title of ASCII", {{"summary", std::string(2 * kMB, 'a')}},
       [](const CalendarMeetingDo& m) { EXPECT_EQ(m.title, std::string(1024, 'a')); }},
      {"2 MB title of 2-byte characters", {{"title", repeated("x", "\u00e9", kMB)}},
       [](const CalendarMeetingDo& m) { EXPECT_EQ(m.title, repeated("x", "\u00e9", 511)); }},
      {"2 MB title of 3-byte characters", {{"summary", repeated("xy", "\u20ac", 700'000)}},
       [](const CalendarMeetingDo& m) { EXPECT_EQ(m.title, repeated("xy", "\u20ac", 340)); }},
      {"2 MB title of 4-byte characters", {{"summary", repeated("xyz", "\U0001F600", kMB / 2)}},
       [](const CalendarMeetingDo& m) { EXPECT_EQ(m.title, repeated("xyz", "\U0001F600", 255)); }},
      {"a title at the limit stays whole", {{"summary", std::string(1024, 't')}},
       [](const CalendarMeetingDo& m) { EXPECT_EQ(m.title, std::string(1024, 't')); }},
      // A cut id or link would name another meeting or address: dropped.
      {"id over 512 bytes", {{"id", longId}}, [](const CalendarMeetingDo& m) { EXPECT_EQ(m.id, std::nullopt); }},
      {"id at 512 bytes", {{"id", std::string(512, 'i')}},
       [](const CalendarMeetingDo& m) { EXPECT_EQ(m.id, std::string(512, 'i')); }},
      {"link over 8 KiB", {{"meeting_link", longLink}},
       [](const CalendarMeetingDo& m) { EXPECT_EQ(m.meetingLink, std::nullopt); }},
      {"type and attendees cut to 256 bytes, at most 1000 attendees",
       {{"meeting_type", longType}, {"attendees", Json::array({std::string(kMB, 'p'), Json{{"email", longType}}})}},
       [&](const CalendarMeetingDo& m) {
         // The 256-byte cut on "x" plus two-byte characters keeps 127 of them: 1 + 254 = 255, and
         // a 128th would make 257.
         EXPECT_EQ(m.meetingType, repeated("x", "\u00e9", 127));
         ASSERT_TRUE(m.attendees);
         EXPECT_EQ(*m.attendees, (std::vector<std::string>{std::string(256, 'p'), repeated("x", "\u00e9", 127)}));
       }},
      {"100 000 attendees", {{"attendees", Json(std::vector<std::string>(100'000, "a@x.io"))}},
       [](const CalendarMeetingDo& m) { EXPECT_EQ(m.attendees->size(), 1000u); }},
      // No date-time is that long: with a start time it fails as any
      // unreadable one does; an end time without a start is kept cut.
      {"end time without a start", {{"start_time", nullptr}, {"end_time", std::string(kMB, '9')}},
       [](const CalendarMeetingDo& m) { EXPECT_EQ(m.endTime, std::string(64, '9')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a valid meeting, so only the fields under test differ.
    Json j = meeting("{}");
    j.update(c.fields);
    const CalendarMeetingDo m = CalendarMeetingDo::fromJson(j);
    c.check(m);
    // Whatever title survives must still be whole UTF-8.
    if (m.title) {
      EXPECT_TRUE(wholeUtf8(*m.title));
    }
  }
  Json longStart = meeting("{}");
  // Unlike an end time with no start, a start time padded by a megabyte of spaces is not cut to
  // fit; it must fail to decode.
  longStart["start_time"] = "2024-03-05T10:00:00Z" + std::string(kMB, ' ');
  EXPECT_THROW(CalendarMeetingDo::fromJson(longStart), DecodeError);
}

TEST(RecordsTest, MeetingPlatformAndLenientFlags) {
  // A meeting_type that matches, trimmed and in any case, wins over the link: a Google Meet type
  // with another service's link still gives googleMeet.
  EXPECT_EQ(meetingPlatformFrom("https://zoom.us/j/1", "  GOOGLE MEET "), MeetingPlatform::googleMeet);
  EXPECT_EQ(meetingPlatformFrom(std::nullopt, std::nullopt), MeetingPlatform::voiceNote);
  // No type and an absent or empty link means a voice note; a link of no known service gives
  // unknown.
  EXPECT_EQ(meetingPlatformFrom("", std::nullopt), MeetingPlatform::voiceNote);
  EXPECT_EQ(meetingPlatformFrom("https://example.com/x", std::nullopt), MeetingPlatform::unknown);
  // An unrecognised type ("webinar") or an empty one falls back to the link's host.
  EXPECT_EQ(meetingPlatformFrom("https://us02web.zoom.us/j/1", "webinar"), MeetingPlatform::zoom);
  EXPECT_EQ(meetingPlatformFrom("https://teams.microsoft.com/l/1", ""), MeetingPlatform::teams);

  struct Case {
    Json value;
    std::optional<bool> expected;
  };
  // Booleans are read leniently: trimmed, any-case "TRUE" and non-zero numbers are true; zero and
  // "0" are false; other strings, null and arrays give no value.
  const std::vector<Case> cases = {{Json(" TRUE "), true}, {Json(2), true},       {Json(0.0), false},
                                   {Json("0"), false},     {Json("yes"), {}},     {Json(nullptr), {}},
                                   {Json(false), false},   {Json::array(), {}}};
  for (const auto& c : cases) EXPECT_EQ(_boolFromJson(c.value), c.expected) << c.value.dump();
}

TEST(RecordsTest, EncodeOrderOfAgendaAndNotificationAnswer) {
  const Agenda a = Agenda::fromJson(Json::parse(R"({"discussion_prompts":["p"],"title":"T","time":5})"));
  // Keys come out in a fixed field order, not sorted and not as parsed, and absent optional fields
  // are written as null.
  EXPECT_EQ(a.toJson().dump(),
            R"({"title":"T","outcome_goal":null,"why_it_matters":null,"lead_owner":null,"time":5,"discussion_prompts":["p"],"description":null})");
  const auto r = ActivateNotificationResponse::fromJson(Json::parse(R"({"status":"ok","success":false})"));
  EXPECT_EQ(r.toJson().dump(), R"({"success":false,"message":null,"connection_id":null,"status":"ok"})");
  // Unlike _boolFromJson, this decoder refuses a string for success.
  EXPECT_THROW(ActivateNotificationResponse::fromJson(Json::parse(R"({"success":"yes"})")), DecodeError);
}

}  // namespace
}  // namespace norvo
