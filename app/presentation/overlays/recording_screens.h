#pragma once
// What the recording engine shows on the main window: toasts and the
// microphone alert, over the root navigator's view.

#include "core/recording/ports.h"

namespace norvo {

class RecordingScreens final : public RecordingScreensPort {
 public:
  bool isContextMounted() const override;
  void showToast(const std::string& text) override;
  void showToastReplacing(const std::string& text) override;
  void showMicrophonePermissionDeniedDialog() override;
};

}  // namespace norvo
