/*
 * Declares the tray popover's scene list, which main.cpp renders.
 */
#pragma once
#include <vector>

#include "screenshot_scene.h"

namespace norvo::screenshots {
std::vector<Scene> trayPopoverScenes();
}  // namespace norvo::screenshots
