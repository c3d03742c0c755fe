#include "data/models/calendar_meeting_do.h"

#include <QString>

#include "data/models/agenda.h"
#include "data/models/bool_from_json.h"
#include "data/models/record_fields.h"
#include "support/input_limits.h"
#include "support/logging.h"

namespace norvo {

Shared Shared::fromJson(const Json& j) {
  requireObject(j, "Shared");
  return Shared{optText(j, "user_id"), optText(j, "email"), optText(j, "name"), optText(j, "shared_at")};
}

SpacesRef SpacesRef::fromJson(const Json& j) {
  requireObject(j, "SpacesRef");
  return SpacesRef{optText(j, "id"), optText(j, "title")};
}

namespace {

// The plain text form of any JSON value: texts without quotes.
std::string textForm(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::optional<std::string> anyAsText(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return textForm(*it);
}

std::optional<std::string> firstText(const Json& j, const char* key, const char* fallback) {
  if (auto v = optText(j, key)) return v;
  return optText(j, fallback);
}

// Raw values go into log lines as they came, but never longer than a
// refused value's excerpt.
std::string raw(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? std::string("null") : loggedValue(textForm(*it), input_limits::kLogExcerptBytes);
}

// A text the record keeps, cut to `maxBytes`.
std::optional<std::string> cut(std::optional<std::string> text, size_t maxBytes) {
  if (text && text->size() > maxBytes) *text = input_limits::cutUtf8(std::move(*text), maxBytes);
  return text;
}

// A text that would name something else once cut: one over `maxBytes` is
// dropped, with a line that says so.
std::optional<std::string> withinLimit(std::optional<std::string> text, size_t maxBytes, const char* what) {
  if (!text || text->size() <= maxBytes) return text;
  logLine(std::string("[Meetings] ") + what + " of " + std::to_string(text->size()) + " bytes dropped: " +
          loggedValue(*text, maxBytes));
  return std::nullopt;
}

std::string plain(const std::optional<std::string>& v) { return v ? *v : "null"; }

std::string numberText(double d) {
  return QString::number(d, 'f', d == static_cast<int64_t>(d) ? 1 : -1).toStdString();
}

// No date-time is longer than kDateTimeBytes: a longer text is not parsed.
bool readsAsDateTime(const std::string& text) {
  return text.size() <= input_limits::kDateTimeBytes && parseIso(text, true).isValid();
}

void lenientFlag(const Json& j, const char* key, const char* fallback = nullptr) {
  auto it = j.find(key);
  if ((it == j.end() || it->is_null()) && fallback) it = j.find(fallback);
  if (it != j.end()) (void)_boolFromJson(*it);
}

}  // namespace

CalendarMeetingDo CalendarMeetingDo::fromJson(const Json& j) {
  requireObject(j, "CalendarMeetingDo");
  CalendarMeetingDo m;
  // Every text kept is bounded here, where the service's answer becomes a
  // record: the tray, its panels, alerts and a recording's title only ever
  // see bounded values (see input_limits.h for each limit).
  m.id = withinLimit(firstText(j, "id", "meeting_id"), input_limits::kCalendarMeetingIdBytes, "meeting id");
  m.title = cut(firstText(j, "summary", "title"), input_limits::kTitleBytes);
  m.startTime = anyAsText(j, "start_time");
  m.endTime = anyAsText(j, "end_time");
  if (const Json* list = optList(j, "attendees")) {
    std::vector<std::string> out;
    for (const auto& e : *list) {
      std::string v;
      if (e.is_string()) {
        v = e.get<std::string>();
      } else if (e.is_object()) {
        auto it = e.find("email");
        if (it != e.end() && it->is_string()) v = it->get<std::string>();
      }
      if (!v.empty() && out.size() < input_limits::kMeetingAttendees)
        out.push_back(input_limits::cutUtf8(std::move(v), input_limits::kMeetingFieldBytes));
    }
    m.attendees = std::move(out);
  }
  m.meetingLink = withinLimit(optText(j, "meeting_link"), input_limits::kExternalUrlBytes, "meeting link");
  m.meetingType = cut(optText(j, "meeting_type"), input_limits::kMeetingFieldBytes);
  m.risksCount = optInteger(j, "risks_count");
  {
    auto it = j.find("framing");
    m.frameProvided = it != j.end() && !it->is_null();
  }
  m.duration = optNumber(j, "duration");

  // Checked, not kept.
  for (const char* key : {"event_id", "description", "status", "bot_session_id", "bot_name", "bot_status",
                          "overall_reason", "owner", "location"})
    (void)optText(j, key);
  (void)optFractional(j, "overall_score");
  for (const char* key : {"action_items_count", "decisions_count", "takeaways_count"}) (void)optInteger(j, key);
  if (const Json* shared = optObject(j, "shared")) (void)Shared::fromJson(*shared);
  if (const Json* agenda = optList(j, "agenda"))
    for (const auto& e : *agenda) (void)Agenda::fromJson(e);
  if (const Json* spaces = optList(j, "spaces"))
    for (const auto& e : *spaces) (void)SpacesRef::fromJson(e);
  lenientFlag(j, "bot_scheduled", "scheduled_bot");
  lenientFlag(j, "denied", "bot_denied");
  for (const char* key : {"transcript_available", "transcript_finished", "insight_generation_started",
                          "insight_generation_finished"})
    lenientFlag(j, key);

  const bool hasStart = m.startTime && !m.startTime->empty();
  if (hasStart && !readsAsDateTime(*m.startTime)) throw DecodeError("\"start_time\": not an ISO-8601 date-time");
  if (hasStart && m.endTime && !m.endTime->empty() && !readsAsDateTime(*m.endTime))
    throw DecodeError("\"end_time\": not an ISO-8601 date-time");
  // An end time not checked (no start) is kept cut: it reads as no time.
  m.endTime = cut(std::move(m.endTime), input_limits::kDateTimeBytes);

  // Lines for every meeting at every refresh: debug lines, on the console
  // only when asked for.
  logDebug(lcMeetings(), "[METRICS_DEBUG] Meeting " + raw(j, "id") + ": framing=" + raw(j, "framing") +
                             ", frame_provided=" + raw(j, "frame_provided") +
                             ", risksCount=" + (m.risksCount ? std::to_string(*m.risksCount) : "null") +
                             ", computed frameProvided=" + (m.frameProvided ? "true" : "false"));
  logDebug(lcMeetings(), "[INSIGHT_DEBUG] Meeting " + raw(j, "id") +
                             ": transcript_finished=" + raw(j, "transcript_finished") +
                             ", insight_generation_started=" + raw(j, "insight_generation_started") +
                             ", insight_generation_finished=" + raw(j, "insight_generation_finished"));
  const QString lowerType = QString::fromStdString(plain(m.meetingType)).toLower();
  const bool noLink = !m.meetingLink.has_value();
  if (lowerType == "audio_upload" || lowerType == "audio_stream" || noLink) {
    logDebug(lcMeetings(), "📝 Meeting " + raw(j, "id") + ": meetingType=" + plain(m.meetingType) +
                               ", duration=" + (m.duration ? numberText(*m.duration) : "null") +
                               ", isLiveNote=" + (noLink ? "true" : "false"));
  }
  return m;
}

}  // namespace norvo
