#pragma once
// The pill engine's end of "norvo/recording_pill" and the picture of the
// recording that the view draws. Everything the pill knows comes from the
// host's pill state map; everything the user does goes back as action keys
// or a drag request.

#include <memory>
#include <optional>
#include <string>

#include "core/desktop/panels/panel_bridge.h"
#include "core/recording/disclosure/disclosure_state.h"

namespace norvo {

inline constexpr const char* kRecordingPillBridgeChannel = "norvo/recording_pill";

struct RecordingPillSnapshot {
  bool isRecording = false;
  bool isPaused = false;
  std::optional<int64_t> recordingStartedAtMs;
  std::optional<int64_t> recordingPausedElapsedSeconds;
  DisclosurePhase disclosurePhase = DisclosurePhase::idle;
  std::optional<int64_t> disclosureClipEndsAtMs;
  std::optional<std::string> disclosureBlockReason;
  std::optional<std::string> activeCallBundleId;
  std::optional<std::string> activeCallAppName;
  std::optional<EncodableValue::Bytes> activeCallIconPng;

  // The announcement is being set up, played or undone: only cancelling
  // makes sense then.
  bool disclosureBusy() const;
  bool disclosureCritical() const { return disclosurePhase == DisclosurePhase::critical; }

  static RecordingPillSnapshot fromState(const PanelStateReader& state);
};

class RecordingPillBridge : public SnapshotPanelBridge<RecordingPillSnapshot> {
 public:
  explicit RecordingPillBridge(BinaryMessenger* messenger, Clock& clock = appClock());

  // The engine's bridge while one lives.
  static RecordingPillBridge* instance();

  // "action" {"key"}; nobody waits for the host's answer.
  void sendAction(const std::string& key) const;
  // The user pressed the pill outside its controls: the host moves the
  // window with the mouse until the button is released.
  void startDrag() const { send("startDrag"); }
};

}  // namespace norvo
