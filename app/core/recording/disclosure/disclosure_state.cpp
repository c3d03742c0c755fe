/*
 * Gives the disclosure enums their bare and qualified text names, maps bare phase names back to
 * phases, and builds the JSON forms of a disclosure record and a disclosure state. The two shared
 * state constants are built once and handed out by reference. copyWith returns a changed copy and
 * leaves the original as it was. isBusy marks the phases in which a run is still under way.
 */
#include "core/recording/disclosure/disclosure_state.h"

namespace norvo {

std::string name(DisclosurePhase v) {
  switch (v) {
    case DisclosurePhase::idle: return "idle";
    case DisclosurePhase::preparing: return "preparing";
    case DisclosurePhase::unmuting: return "unmuting";
    case DisclosurePhase::announcing: return "announcing";
    case DisclosurePhase::restoring: return "restoring";
    case DisclosurePhase::critical: return "critical";
    case DisclosurePhase::confirming: return "confirming";
    case DisclosurePhase::blocked: return "blocked";
    case DisclosurePhase::done: return "done";
    case DisclosurePhase::cancelled: return "cancelled";
  }
  // Reached only for a value outside the enum's listed members, such as one cast from an
  // out-of-range integer.
  return "?";
}

std::optional<DisclosurePhase> disclosurePhaseNamed(const std::string& text) {
  // Tries each phase by its integer value, from 0 up to cancelled, the last enumerator, and
  // compares names. This needs the phases to be numbered without gaps, and a phase added after
  // cancelled must also become the loop bound. For example, "blocked" matches at i = 7.
  for (int i = 0; i <= static_cast<int>(DisclosurePhase::cancelled); ++i) {
    const auto phase = static_cast<DisclosurePhase>(i);
    if (name(phase) == text) return phase;
  }
  return std::nullopt;
}

std::string name(DisclosureBlockReason v) {
  switch (v) {
    case DisclosureBlockReason::setupMissing: return "setupMissing";
    case DisclosureBlockReason::routeFailed: return "routeFailed";
    case DisclosureBlockReason::appPinnedMic: return "appPinnedMic";
    case DisclosureBlockReason::muteUnknown: return "muteUnknown";
    case DisclosureBlockReason::unmuteFailed: return "unmuteFailed";
    case DisclosureBlockReason::consentDeclined: return "consentDeclined";
  }
  return "?";
}

std::string name(DisclosureOutcome v) {
  switch (v) {
    case DisclosureOutcome::proceed: return "proceed";
    case DisclosureOutcome::blocked: return "blocked";
    case DisclosureOutcome::cancelled: return "cancelled";
  }
  return "?";
}

std::string name(DisclosureMethod v) {
  switch (v) {
    case DisclosureMethod::audioAnnounced: return "audioAnnounced";
    case DisclosureMethod::audioAnnouncedLocally: return "audioAnnouncedLocally";
    case DisclosureMethod::userConfirmedInformed: return "userConfirmedInformed";
    case DisclosureMethod::none: return "none";
  }
  return "?";
}

std::string name(RestoreOutcome v) {
  switch (v) {
    case RestoreOutcome::ok: return "ok";
    case RestoreOutcome::failed: return "failed";
    case RestoreOutcome::notNeeded: return "notNeeded";
  }
  return "?";
}

std::string name(MuteState v) {
  switch (v) {
    case MuteState::muted: return "muted";
    case MuteState::unmuted: return "unmuted";
    case MuteState::unknown: return "unknown";
  }
  return "?";
}

std::string name(RouteResult v) {
  switch (v) {
    case RouteResult::routed: return "routed";
    case RouteResult::appPinnedMic: return "appPinnedMic";
    case RouteResult::unavailable: return "unavailable";
    case RouteResult::failed: return "failed";
  }
  return "?";
}

std::string name(ConsentAnswer v) {
  switch (v) {
    case ConsentAnswer::yes: return "yes";
    case ConsentAnswer::noNeed: return "noNeed";
    case ConsentAnswer::no: return "no";
  }
  return "?";
}

// Prefixes the bare name with the enum's type name, so MuteState::unknown becomes
// "MuteState.unknown".
std::string toString(DisclosurePhase v) { return "DisclosurePhase." + name(v); }
std::string toString(DisclosureBlockReason v) { return "DisclosureBlockReason." + name(v); }
std::string toString(DisclosureOutcome v) { return "DisclosureOutcome." + name(v); }
std::string toString(DisclosureMethod v) { return "DisclosureMethod." + name(v); }
std::string toString(RestoreOutcome v) { return "RestoreOutcome." + name(v); }
std::string toString(MuteState v) { return "MuteState." + name(v); }
std::string toString(RouteResult v) { return "RouteResult." + name(v); }
std::string toString(ConsentAnswer v) { return "ConsentAnswer." + name(v); }

Json DisclosureRecord::toJson() const {
  Json j;
  j["method"] = name(method);
  // A record without an app writes an explicit null here, while a missing consent answer below
  // leaves its key out entirely.
  j["app"] = app ? Json(*app) : Json(nullptr);
  j["apps"] = apps;
  // Passes the local start time and its sub-millisecond part together to isoUtc, which makes one
  // timestamp text.
  j["startedAt"] = isoUtc(startedAt, startedAtMicros);
  j["autoUnmuted"] = autoUnmuted;
  j["restored"] = name(restored);
  j["clipDurationMs"] = clipDurationMs;
  j["interrupted"] = interrupted;
  if (consentAnswer) j["consentAnswer"] = name(*consentAnswer);
  return j;
}

const DisclosureState& DisclosureState::idle() {
  // A function-local static, built once on first call, that keeps every default: the idle phase,
  // no app, no record and unknown mute.
  static const DisclosureState s{};
  return s;
}

const DisclosureState& DisclosureState::preparing() {
  // Built by an immediately invoked lambda, so the constant differs from the defaults in its phase
  // alone.
  static const DisclosureState s = [] {
    DisclosureState p;
    p.phase = DisclosurePhase::preparing;
    return p;
  }();
  return s;
}

// Each change that is set replaces its field, and unset ones keep the old value. The record
// pointer is copied rather than the record, so both states share one record object.
DisclosureState DisclosureState::copyWith(const DisclosureStateChanges& c) const {
  DisclosureState next = *this;
  if (c.phase) next.phase = *c.phase;
  // appId, clipEndsAtMs, blockReason and record are copied whole from a set change; an empty
  // change can never clear them.
  if (c.appId) next.appId = c.appId;
  if (c.appIds) next.appIds = *c.appIds;
  if (c.initialMute) next.initialMute = *c.initialMute;
  if (c.weUnmuted) next.weUnmuted = *c.weUnmuted;
  if (c.clipEndsAtMs) next.clipEndsAtMs = c.clipEndsAtMs;
  if (c.blockReason) next.blockReason = c.blockReason;
  if (c.interrupted) next.interrupted = *c.interrupted;
  if (c.record) next.record = c.record;
  return next;
}

// idle, critical, blocked, done and cancelled count as not busy, so a start or cancel is free to
// act in them.
bool DisclosureState::isBusy() const {
  switch (phase) {
    case DisclosurePhase::preparing:
    case DisclosurePhase::unmuting:
    case DisclosurePhase::announcing:
    case DisclosurePhase::restoring:
    case DisclosurePhase::confirming:
      return true;
    default:
      return false;
  }
}

// initialMute and the record are left out. An absent app, clip end or block reason is written as
// null.
Json DisclosureState::toJson() const {
  Json j;
  j["phase"] = name(phase);
  j["app"] = appId ? Json(*appId) : Json(nullptr);
  j["apps"] = appIds;
  j["weUnmuted"] = weUnmuted;
  j["clipEndsAtMs"] = clipEndsAtMs ? Json(*clipEndsAtMs) : Json(nullptr);
  j["blockReason"] = blockReason ? Json(name(*blockReason)) : Json(nullptr);
  j["interrupted"] = interrupted;
  return j;
}

}  // namespace norvo
