/*
 * Decodes the meeting popup's state map into a snapshot, and sends the popup's presses,
 * dismissals, applied sequence numbers and heights back over its channel. fromState reads each key
 * through PanelStateReader, which logs a wrong kind and returns the default. The press methods
 * take their action ids from the current snapshot.
 */
#include "core/desktop/panels/meeting_detected_popup_bridge.h"

namespace norvo {

namespace {

// A missing key gives an empty list, and a value that is not a list is logged. Entries that are
// not maps are skipped without a log, and a missing id or title becomes empty text.
std::vector<MeetingPopupCandidate> candidatesOf(const PanelStateReader& state) {
  std::vector<MeetingPopupCandidate> out;
  const EncodableValue* raw = state.value("candidates");
  if (!raw) return out;
  const auto* list = raw->getIf<EncodableList>();
  if (!list) {
    state.log().problem("candidates", "expected list");
    return out;
  }
  for (const auto& entry : *list) {
    const auto* map = entry.getIf<EncodableMap>();
    if (!map) continue;
    PanelStateReader candidate(*map, state.log());
    out.push_back({candidate.text("id", ""), candidate.text("title", "")});
  }
  return out;
}

// Accepts either raw bytes or a list of integers. One bad entry drops the whole icon rather than
// keeping part of it: [1, 2] gives two bytes, while [1, 300] gives none.
std::optional<EncodableValue::Bytes> iconOf(const PanelStateReader& state) {
  const EncodableValue* raw = state.value("iconPng");
  if (!raw) return std::nullopt;
  if (const auto* bytes = raw->getIf<EncodableValue::Bytes>()) return *bytes;
  if (const auto* list = raw->getIf<EncodableList>()) {
    EncodableValue::Bytes out;
    for (const auto& v : *list) {
      const auto* i32 = v.getIf<int32_t>();
      const auto* i64 = v.getIf<int64_t>();
      // An entry that is neither integer width maps to -1, so the range check below rejects it
      // too.
      const int64_t byte = i32 ? *i32 : i64 ? *i64 : -1;
      if (byte < 0 || byte > 255) {
        state.log().problem("iconPng", "a list entry is not a byte");
        return std::nullopt;
      }
      out.push_back(static_cast<uint8_t>(byte));
    }
    return out;
  }
  state.log().problem("iconPng", "expected bytes");
  return std::nullopt;
}

}  // namespace

MeetingDetectedSnapshot MeetingDetectedSnapshot::fromState(const PanelStateReader& state) {
  MeetingDetectedSnapshot s;
  s.appName = state.text("appName", "");
  s.title = state.text("title");
  s.subtitle = state.text("subtitle");
  s.bigText = state.text("bigText");
  s.buttonLabel = state.text("buttonLabel");
  if (const EncodableValue* show = state.value("showButton")) {
    if (const auto* b = show->getIf<bool>()) {
      s.showButton = *b;
    } else {
      state.log().problem("showButton", "expected bool");
    }
  }
  s.secondaryButtonLabel = state.text("secondaryButtonLabel");
  s.primaryActionId = state.text("primaryActionId");
  s.secondaryActionId = state.text("secondaryActionId");
  s.tertiaryButtonLabel = state.text("tertiaryButtonLabel");
  s.tertiaryActionId = state.text("tertiaryActionId");
  // A missing or unreadable stateSeq reads as 0.
  s.stateSeq = state.integer("stateSeq").value_or(0);
  // Read for its kind only: the popup does not keep which app it was.
  (void)state.text("bundleId");
  s.iconPng = iconOf(state);
  s.candidates = candidatesOf(state);
  return s;
}

MeetingDetectedPopupBridge::MeetingDetectedPopupBridge(BinaryMessenger* messenger, Clock& clock)
    : SnapshotPanelBridge(messenger, {kMeetingPopupBridgeChannel, "[MeetingPopup]", "", false}, clock) {}

MeetingDetectedPopupBridge* MeetingDetectedPopupBridge::instance() {
  return static_cast<MeetingDetectedPopupBridge*>(PanelBridge::onChannel(kMeetingPopupBridgeChannel));
}

// Only "measure" is handled here, and only once a measure callback is set. Any other method is
// ignored, though the base class still answers it with success.
void MeetingDetectedPopupBridge::handleOtherCall(const MethodCall& call) {
  if (call.method == "measure" && measure_) measure_();
}

void MeetingDetectedPopupBridge::action(const std::string& actionId) const {
  send("action", EncodableMap{{"actionId", actionId}});
}

void MeetingDetectedPopupBridge::dismiss() const { send("dismiss"); }

void MeetingDetectedPopupBridge::takeNotes() const {
  // Uses the host's primary action id from the current snapshot, or TAKE_NOTES when the host sent
  // none.
  action(snapshot.value().primaryActionId.value_or("TAKE_NOTES"));
}

void MeetingDetectedPopupBridge::secondaryAction() const {
  action(snapshot.value().secondaryActionId.value_or("DISMISS"));
}

void MeetingDetectedPopupBridge::tertiaryAction() const {
  action(snapshot.value().tertiaryActionId.value_or("DISMISS"));
}

// Echoes the sequence number of the state the view applied back to the host.
void MeetingDetectedPopupBridge::stateApplied(int64_t seq) const { send("stateApplied", EncodableMap{{"seq", seq}}); }

void MeetingDetectedPopupBridge::reportHeight(double logicalHeight) const {
  send("reportHeight", EncodableMap{{"height", logicalHeight}});
}

}  // namespace norvo
