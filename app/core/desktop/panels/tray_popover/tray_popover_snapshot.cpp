/*
 * Decodes the tray state map into a TrayPopoverSnapshot: flags and numbers straight through
 * PanelStateReader, meeting lists through readMeetings, and the next meeting and active call apps
 * through nested readers. Every nested map gets its own reader but shares the parent's decode log,
 * so a problem in any entry is still written once for the bridge's life. Meetings lacking a usable
 * id, start or end are dropped, and non-map entries in any list are skipped without a log line.
 */
#include "core/desktop/panels/tray_popover/tray_popover_snapshot.h"


namespace norvo {

namespace {

// Dates further than 100 million days from the epoch are not dates.
constexpr int64_t kMaxDateMs = 8'640'000'000'000'000;

// A missing, non-numeric or out-of-range value gives none. The limit is 8.64e15 ms, which at
// 86,400,000 ms a day is 100 million days.
std::optional<QDateTime> readDate(const PanelStateReader& state, const char* key) {
  auto ms = state.integer(key);
  if (!ms || *ms > kMaxDateMs || *ms < -kMaxDateMs) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(*ms, Qt::LocalTime);
}

// Each map entry read in order; everything else in the list is skipped, and
// a value that is not a list reads as an empty one.
const EncodableList* listOf(const PanelStateReader& state, const std::string& key) {
  const EncodableValue* v = state.value(key);
  if (!v) return nullptr;
  // A value of another kind is logged and returns null, so callers see no entries; a missing or
  // null key returns null quietly.
  const auto* list = v->getIf<EncodableList>();
  if (!list) state.log().problem(key, "expected a list");
  return list;
}

// The list's key doubles as the log key for dropped meetings, so every bad entry in "today" logs
// the same line under "today", once.
std::vector<TrayPopoverMeeting> readMeetings(const PanelStateReader& state, const std::string& key) {
  std::vector<TrayPopoverMeeting> out;
  if (const EncodableList* list = listOf(state, key))
    for (const auto& entry : *list)
      if (const auto* m = entry.getIf<EncodableMap>())
        if (auto meeting = TrayPopoverMeeting::fromState(PanelStateReader(*m, state.log()), key))
          out.push_back(std::move(*meeting));
  return out;
}

}  // namespace

// `where` is the key that a dropped meeting is logged under.
std::optional<TrayPopoverMeeting> TrayPopoverMeeting::fromState(const PanelStateReader& state,
                                                                const std::string& where) {
  TrayPopoverMeeting m;
  auto id = state.text("id");
  auto start = readDate(state, "startMs");
  auto end = readDate(state, "endMs");
  // No default can stand in for these three, so the whole meeting is left out.
  if (!id || !start || !end) {
    state.log().problem(where, "a meeting without a usable id, start or end; left out");
    return std::nullopt;
  }
  m.id = std::move(*id);
  // A missing title reads as empty.
  m.title = state.text("title", "");
  m.start = *start;
  m.end = *end;
  m.meetingLink = state.text("meetingLink");
  m.isOngoing = state.flag("isOngoing");
  m.meetingType = state.text("meetingType");
  // Non-text attendees are skipped without a log line; a non-list value is logged under
  // "attendees" and leaves the list empty.
  if (const EncodableValue* v = state.value("attendees")) {
    if (const auto* list = v->getIf<EncodableList>()) {
      for (const auto& a : *list)
        if (const auto* s = a.getIf<std::string>()) m.attendees.push_back(*s);
    } else {
      state.log().problem("attendees", "expected a list");
    }
  }
  return m;
}

ActiveCallAppSnapshot ActiveCallAppSnapshot::fromState(const PanelStateReader& state) {
  ActiveCallAppSnapshot a;
  a.bundleId = state.text("bundleId", "");
  a.appName = state.text("appName", "");
  a.iconPng = state.bytes("iconPng");
  return a;
}

TrayPopoverSnapshot TrayPopoverSnapshot::fromState(const PanelStateReader& state) {
  TrayPopoverSnapshot s;
  s.isAuthenticated = state.flag("isAuthenticated");
  s.isRecording = state.flag("isRecording");
  s.isPaused = state.flag("isPaused");
  s.recordingStartedAtMs = state.integer("recordingStartedAtMs");
  s.recordingPausedElapsedSeconds = state.integer("recordingPausedElapsedSeconds");
  s.today = readMeetings(state, "today");
  s.tomorrow = readMeetings(state, "tomorrow");
  s.later = readMeetings(state, "later");
  // A map that lacks a usable id, start or end leaves next empty, logged under "next".
  if (const EncodableValue* v = state.value("next")) {
    if (const auto* m = v->getIf<EncodableMap>())
      s.next = TrayPopoverMeeting::fromState(PanelStateReader(*m, state.log()), "next");
    else
      state.log().problem("next", "expected a map");
  }
  s.appVersion = state.text("appVersion");
  s.isPillVisible = state.flag("isPillVisible");
  s.isMainWindowVisible = state.flag("isMainWindowVisible");
  // An unknown name is logged once and the phase stays idle.
  if (auto phase = state.text("disclosurePhase")) {
    if (auto known = disclosurePhaseNamed(*phase))
      s.disclosurePhase = *known;
    else
      state.unknownValue("disclosurePhase", *phase);
  }
  s.disclosureClipEndsAtMs = state.integer("disclosureClipEndsAtMs");
  // Active call apps are never dropped: missing names read as empty strings.
  if (const EncodableList* list = listOf(state, "activeCallApps"))
    for (const auto& entry : *list)
      if (const auto* m = entry.getIf<EncodableMap>())
        s.activeCallApps.push_back(ActiveCallAppSnapshot::fromState(PanelStateReader(*m, state.log())));
  return s;
}

}  // namespace norvo
