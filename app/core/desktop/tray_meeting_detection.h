#pragma once
// The tray's view of the meeting detection service.

#include <memory>

#include "core/desktop/desktop_tray_service.h"

namespace norvo {

class MeetingDetectionService;

std::shared_ptr<TrayMeetingDetection> trayMeetingDetection(std::shared_ptr<MeetingDetectionService> service);

// Lets the detection service reach the tray's meetings: candidates for a
// detected app, the refresh before an alert and a meeting's title.
void connectMeetingDetectionToTray(MeetingDetectionService& detection, DesktopTrayService& tray);

}  // namespace norvo
