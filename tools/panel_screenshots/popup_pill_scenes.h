#pragma once
#include <vector>

#include "screenshot_scene.h"

namespace norvo::screenshots {
std::vector<Scene> meetingPopupScenes();
std::vector<Scene> recordingPillScenes();
}  // namespace norvo::screenshots
