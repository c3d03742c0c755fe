#pragma once
// Value types of the recording disclosure that the recording engine carries:
// the live state of one disclosure run and the per-session record of what was
// done. Their JSON forms go to the web app (state) and to the service (record).

#include <QDateTime>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace norvo {

enum class DisclosurePhase { idle, preparing, unmuting, announcing, restoring, critical, confirming, blocked, done, cancelled };
enum class DisclosureBlockReason { setupMissing, routeFailed, appPinnedMic, muteUnknown, unmuteFailed, consentDeclined };
enum class DisclosureOutcome { proceed, blocked, cancelled };
enum class DisclosureMethod { audioAnnounced, audioAnnouncedLocally, userConfirmedInformed, none };
enum class RestoreOutcome { ok, failed, notNeeded };
enum class MuteState { muted, unmuted, unknown };
enum class RouteResult { routed, appPinnedMic, unavailable, failed };
enum class ConsentAnswer { yes, noNeed, no };

// Bare value names, as JSON and logs use them.
std::string name(DisclosurePhase v);
// The phase of a bare name, nullopt for any other text.
std::optional<DisclosurePhase> disclosurePhaseNamed(const std::string& text);
std::string name(DisclosureBlockReason v);
std::string name(DisclosureOutcome v);
std::string name(DisclosureMethod v);
std::string name(RestoreOutcome v);
std::string name(MuteState v);
std::string name(RouteResult v);
std::string name(ConsentAnswer v);
// "DisclosurePhase.blocked" and so on, for diagnostics.
std::string toString(DisclosurePhase v);
std::string toString(DisclosureBlockReason v);
std::string toString(DisclosureOutcome v);
std::string toString(DisclosureMethod v);
std::string toString(RestoreOutcome v);
std::string toString(MuteState v);
std::string toString(RouteResult v);
std::string toString(ConsentAnswer v);

struct DisclosureRecord {
  DisclosureMethod method = DisclosureMethod::none;
  std::optional<std::string> app;
  std::vector<std::string> apps;
  QDateTime startedAt;      // local date-time
  int startedAtMicros = 0;  // sub-millisecond part, 0..999
  bool autoUnmuted = false;
  RestoreOutcome restored = RestoreOutcome::notNeeded;
  int64_t clipDurationMs = 0;
  bool interrupted = false;
  std::optional<ConsentAnswer> consentAnswer;

  // "consentAnswer" is absent (not null) when no answer was given.
  Json toJson() const;
};

struct DisclosureState;

// The fields copyWith replaces; one left empty keeps the old value, so an
// optional field cannot be cleared this way.
struct DisclosureStateChanges {
  std::optional<DisclosurePhase> phase;
  std::optional<std::string> appId;
  std::optional<std::vector<std::string>> appIds;
  std::optional<MuteState> initialMute;
  std::optional<bool> weUnmuted;
  std::optional<int64_t> clipEndsAtMs;
  std::optional<DisclosureBlockReason> blockReason;
  std::optional<bool> interrupted;
  std::shared_ptr<const DisclosureRecord> record;
};

struct DisclosureState {
  DisclosurePhase phase = DisclosurePhase::idle;
  std::optional<std::string> appId;
  std::vector<std::string> appIds;
  MuteState initialMute = MuteState::unknown;
  bool weUnmuted = false;
  std::optional<int64_t> clipEndsAtMs;
  std::optional<DisclosureBlockReason> blockReason;
  bool interrupted = false;
  // Compared by identity: two states holding equal-valued but distinct
  // records are different states.
  std::shared_ptr<const DisclosureRecord> record;

  static const DisclosureState& idle();
  static const DisclosureState& preparing();

  DisclosureState copyWith(const DisclosureStateChanges& changes) const;
  bool isBusy() const;
  Json toJson() const;
  bool operator==(const DisclosureState& other) const = default;
};

}  // namespace norvo
