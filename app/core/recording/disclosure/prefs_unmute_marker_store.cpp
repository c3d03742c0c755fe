/*
 * Keeps the unmute marker as two preference entries, the app list and the time in milliseconds
 * since the epoch, and sets and removes both together.
 */
#include "core/recording/disclosure/prefs_unmute_marker_store.h"

#include "core/recording/recording_prefs.h"

namespace norvo {

QCoro::Task<> PrefsUnmuteMarkerStore::set(UnmuteMarker marker) {
  auto prefs = recordingPrefs();
  prefs->setStringList(kAppsKey, marker.apps);
  prefs->setInt(kAtKey, marker.at.toMSecsSinceEpoch());
  co_return;
}

QCoro::Task<std::optional<UnmuteMarker>> PrefsUnmuteMarkerStore::pending() {
  auto prefs = recordingPrefs();
  auto apps = prefs->getStringList(kAppsKey);
  auto at = prefs->getInt(kAtKey);
  // An empty app list counts as no marker, so a marker saved with no apps reads back as none.
  if (!apps || apps->empty() || !at) co_return std::nullopt;
  co_return UnmuteMarker{std::move(*apps), QDateTime::fromMSecsSinceEpoch(*at)};
}

QCoro::Task<> PrefsUnmuteMarkerStore::clear() {
  auto prefs = recordingPrefs();
  prefs->remove(kAppsKey);
  prefs->remove(kAtKey);
  co_return;
}

}  // namespace norvo
