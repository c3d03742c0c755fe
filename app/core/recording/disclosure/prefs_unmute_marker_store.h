#pragma once
// The unmute marker in the preference store: the apps in which a spoken
// notice unmuted the user, and when, so a crash before muting again can be
// repaired at the next build of the disclosure machinery. Preference store
// failures reach the caller.

#include "core/recording/disclosure/disclosure_ports.h"

namespace norvo {

class PrefsUnmuteMarkerStore final : public UnmuteMarkerStore {
 public:
  static constexpr const char* kAppsKey = "disclosure.unmute.app";
  static constexpr const char* kAtKey = "disclosure.unmute.at";

  QCoro::Task<> set(UnmuteMarker marker) override;
  // None when the app list is absent or empty, or the time is absent.
  QCoro::Task<std::optional<UnmuteMarker>> pending() override;
  QCoro::Task<> clear() override;
};

}  // namespace norvo
