#pragma once
// The disclosure on/off setting as a state holder. It starts off in every
// process and takes the stored value (absent means on) when loaded.

#include <QCoroTask>

#include "support/json.h"
#include "support/state_holder.h"

namespace norvo {

class DisclosureSettingsCubit : public StateHolder<bool> {
 public:
  static constexpr const char* kEnabledKey = "disclosure.enabled";

  DisclosureSettingsCubit() : StateHolder<bool>(false) {}

  QCoro::Task<> load();
  QCoro::Task<> setEnabled(bool enabled);
  // Off in memory only; the store is not touched.
  void reset() { emitState(false); }
  Json toJson() const { return Json{{"recordingDisclosure", state()}}; }
};

}  // namespace norvo
