/*
 * Decodes and encodes one agenda item; fromJson refuses an item without title or
 * discussion_prompts with a DecodeError, and toJson writes those two as plain values and the other
 * five keys even when they are unset.
 */
#include "data/models/agenda.h"

#include "data/models/record_fields.h"

namespace norvo {

Agenda Agenda::fromJson(const Json& j) {
  requireObject(j, "Agenda");
  Agenda a;
  auto title = optText(j, "title");
  // When optText yields nothing, the item is refused rather than given an empty title.
  if (!title) throw DecodeError("\"title\": required");
  a.title = *title;
  a.outcomeGoal = optText(j, "outcome_goal");
  a.whyItMatters = optText(j, "why_it_matters");
  a.leadOwner = optText(j, "lead_owner");
  a.time = optInteger(j, "time");
  auto prompts = optTextList(j, "discussion_prompts");
  if (!prompts) throw DecodeError("\"discussion_prompts\": required");
  a.discussionPrompts = std::move(*prompts);
  a.description = optText(j, "description");
  return a;
}

Json Agenda::toJson() const {
  Json j = Json::object();
  j["title"] = title;
  j["outcome_goal"] = textOrNull(outcomeGoal);
  j["why_it_matters"] = textOrNull(whyItMatters);
  j["lead_owner"] = textOrNull(leadOwner);
  j["time"] = intOrNull(time);
  j["discussion_prompts"] = discussionPrompts;
  j["description"] = textOrNull(description);
  return j;
}

}  // namespace norvo
