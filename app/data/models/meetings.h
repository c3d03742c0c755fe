#pragma once
// One page of meetings.

#include <vector>

#include "data/models/calendar_meeting_do.h"

namespace norvo {

struct Meetings {
  std::vector<CalendarMeetingDo> meetings;
  // "meetings" is required; the paging keys must be integers when present.
  static Meetings fromJson(const Json& json);
};

}  // namespace norvo
