#pragma once
// Listens on "com.norvoai/audio_interruption". This platform's host sends
// nothing there; the handler only logs and acknowledges what arrives, so a
// future host event cannot fail for lack of a handler.

namespace norvo {

class BinaryMessenger;

class AudioInterruptionService {
 public:
  AudioInterruptionService() = delete;

  static constexpr const char* kChannelName = "com.norvoai/audio_interruption";

  // Installs the handler on `messenger` (the main engine's when none is given).
  static void initialize(BinaryMessenger* messenger = nullptr);
  // Removes the handler (tests).
  static void shutdown();
};

}  // namespace norvo
