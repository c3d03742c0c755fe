#pragma once
// Meeting data held in memory for the process; the logout wipe clears it.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/models/agenda.h"
#include "data/models/calendar_meeting_do.h"

namespace norvo {

class MeetingsManager {
 public:
  static MeetingsManager& instance();

  std::vector<CalendarMeetingDo> meetings;
  std::vector<Agenda> agendas;
  std::vector<SpacesRef> spaces;
  std::map<std::string, Json> insights;
  std::set<std::string> keys;

  void clearAll();

 private:
  MeetingsManager() = default;
};

}  // namespace norvo
