/*
 * Reads and writes the disclosure switch in the recording preference store and publishes each
 * value as the holder's state.
 */
#include "core/recording/disclosure/disclosure_settings_cubit.h"

#include "core/recording/recording_prefs.h"

namespace norvo {

QCoro::Task<> DisclosureSettingsCubit::load() {
  const bool enabled = recordingPrefs()->getBool(kEnabledKey).value_or(true);
  emitState(enabled);
  co_return;
}

QCoro::Task<> DisclosureSettingsCubit::setEnabled(bool enabled) {
  recordingPrefs()->setBool(kEnabledKey, enabled);
  emitState(enabled);
  co_return;
}

}  // namespace norvo
