#pragma once
// What the tray popover shows, decoded from the tray state map that the tray
// service writes and the host relays whole. Each decode builds a new snapshot;
// nothing is merged with the previous one. A key of the wrong kind reads as
// its default (logged once); a meeting without a usable id, start or end is
// left out, since no default can stand in for those.

#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop/panels/panel_bridge.h"
#include "core/recording/disclosure/disclosure_state.h"
#include "toolkit/encodable_value.h"

namespace norvo {

struct TrayPopoverMeeting {
  std::string id;
  std::string title;
  QDateTime start;  // local time
  QDateTime end;    // local time
  std::optional<std::string> meetingLink;
  bool isOngoing = false;
  std::optional<std::string> meetingType;
  std::vector<std::string> attendees;

  // None when the id, start or end is missing or unusable.
  static std::optional<TrayPopoverMeeting> fromState(const PanelStateReader& state, const std::string& where);
};

struct ActiveCallAppSnapshot {
  std::string bundleId;
  std::string appName;
  std::optional<std::vector<uint8_t>> iconPng;

  static ActiveCallAppSnapshot fromState(const PanelStateReader& state);
};

struct TrayPopoverSnapshot {
  bool isAuthenticated = false;
  bool isRecording = false;
  bool isPaused = false;
  std::optional<int64_t> recordingStartedAtMs;
  std::optional<int64_t> recordingPausedElapsedSeconds;
  std::vector<TrayPopoverMeeting> today;
  std::vector<TrayPopoverMeeting> tomorrow;
  std::vector<TrayPopoverMeeting> later;
  std::optional<TrayPopoverMeeting> next;
  std::optional<std::string> appVersion;
  bool isPillVisible = false;
  bool isMainWindowVisible = false;
  // An unknown phase reads as idle: it matches none of the notice rows.
  DisclosurePhase disclosurePhase = DisclosurePhase::idle;
  std::optional<int64_t> disclosureClipEndsAtMs;
  std::vector<ActiveCallAppSnapshot> activeCallApps;

  static TrayPopoverSnapshot fromState(const PanelStateReader& state);
};

}  // namespace norvo
