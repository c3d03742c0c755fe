/*
 * Decodes the pill's state map into a RecordingPillSnapshot and gives the pill engine its bridge.
 * Each key is read through PanelStateReader, so a missing or wrong-kind key leaves that field at
 * its default, and each "setState" replaces the snapshot whole. The live bridge is found by its
 * channel name, and presses and drags go back as messages whose replies are not awaited.
 */
#include "core/desktop/panels/recording_pill_bridge.h"

namespace norvo {

// Phases outside these five, idle and critical included, are not busy.
bool RecordingPillSnapshot::disclosureBusy() const {
  switch (disclosurePhase) {
    case DisclosurePhase::preparing:
    case DisclosurePhase::unmuting:
    case DisclosurePhase::announcing:
    case DisclosurePhase::restoring:
    case DisclosurePhase::confirming: return true;
    default: return false;
  }
}

RecordingPillSnapshot RecordingPillSnapshot::fromState(const PanelStateReader& state) {
  RecordingPillSnapshot s;
  s.isRecording = state.flag("isRecording");
  s.isPaused = state.flag("isPaused");
  s.recordingStartedAtMs = state.integer("recordingStartedAtMs");
  s.recordingPausedElapsedSeconds = state.integer("recordingPausedElapsedSeconds");
  // An unknown phase name is logged once and leaves the phase idle; a non-text value is logged as
  // the wrong kind.
  if (auto phase = state.text("disclosurePhase")) {
    if (auto known = disclosurePhaseNamed(*phase)) {
      s.disclosurePhase = *known;
    } else {
      state.unknownValue("disclosurePhase", *phase);
    }
  }
  s.disclosureClipEndsAtMs = state.integer("disclosureClipEndsAtMs");
  s.disclosureBlockReason = state.text("disclosureBlockReason");
  s.activeCallBundleId = state.text("activeCallBundleId");
  s.activeCallAppName = state.text("activeCallAppName");
  s.activeCallIconPng = state.bytes("activeCallIconPng");
  // Read for their kind only: the pill shows neither.
  (void)state.text("meetingTitle");
  (void)state.flag("disclosureInterrupted");
  return s;
}

RecordingPillBridge::RecordingPillBridge(BinaryMessenger* messenger, Clock& clock)
    : SnapshotPanelBridge(messenger, {kRecordingPillBridgeChannel, "[RecordingPill]", "amplitude", false}, clock) {}

RecordingPillBridge* RecordingPillBridge::instance() {
  // Null when no pill bridge lives.
  return static_cast<RecordingPillBridge*>(PanelBridge::onChannel(kRecordingPillBridgeChannel));
}

void RecordingPillBridge::sendAction(const std::string& key) const { send("action", EncodableMap{{"key", key}}); }

}  // namespace norvo
