/*
 * Provides the process's one MeetingsManager, whose five containers can all be emptied at once.
 */
#include "data/datasource/remote/meetings_manager.h"

namespace norvo {

MeetingsManager& MeetingsManager::instance() {
  // Built on the first call and then shared by every caller.
  static MeetingsManager manager;
  return manager;
}

void MeetingsManager::clearAll() {
  meetings.clear();
  agendas.clear();
  spaces.clear();
  insights.clear();
  keys.clear();
}

}  // namespace norvo
