#pragma once
#include <vector>

#include "screenshot_scene.h"

namespace norvo::screenshots {
std::vector<Scene> meetingPopupScenes();
std::vector<Scene> recordingPillScenes();
// The host's own popups beside the pill: the completion toast and the
// discard confirmation.
std::vector<Scene> pillPopupScenes();
}  // namespace norvo::screenshots
