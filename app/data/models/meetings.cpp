/*
 * Decodes one page. "meetings" must be a list, and the paging keys are only type-checked and then
 * dropped. A DecodeError in any single meeting fails the whole page.
 */
#include "data/models/meetings.h"

#include "data/models/record_fields.h"

namespace norvo {

Meetings Meetings::fromJson(const Json& j) {
  requireObject(j, "Meetings");
  const Json* list = optList(j, "meetings");
  if (!list) throw DecodeError("\"meetings\": required");
  for (const char* key : {"page", "limit", "total_pages", "total_meetings"}) (void)optInteger(j, key);
  Meetings page;
  for (const auto& e : *list) page.meetings.push_back(CalendarMeetingDo::fromJson(e));
  return page;
}

}  // namespace norvo
