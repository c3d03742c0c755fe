#include "core/recording/ports.h"

#include "core/recording/asset_sound_player.h"

namespace norvo {
namespace {

template <typename Port>
std::shared_ptr<Port>& slot() {
  static std::shared_ptr<Port> port = std::make_shared<Port>();
  return port;
}

template <typename Port>
void install(std::shared_ptr<Port> port) {
  slot<Port>() = port ? std::move(port) : std::make_shared<Port>();
}

}  // namespace

void RecordingScreensPort::playSound(const std::string& asset) {
  // Made on first use and kept for the life of the process.
  static AssetSoundPlayer* chime = new AssetSoundPlayer();
  chime->play(asset);
}

RecordingTrayPort& RecordingPorts::tray() { return *slot<RecordingTrayPort>(); }
RecordingScreensPort& RecordingPorts::screens() { return *slot<RecordingScreensPort>(); }
MeetingDetectionPort& RecordingPorts::meetingDetection() { return *slot<MeetingDetectionPort>(); }
WebShellStoragePort& RecordingPorts::webShellStorage() { return *slot<WebShellStoragePort>(); }
void RecordingPorts::setTray(std::shared_ptr<RecordingTrayPort> port) { install(std::move(port)); }
void RecordingPorts::setScreens(std::shared_ptr<RecordingScreensPort> port) { install(std::move(port)); }
void RecordingPorts::setMeetingDetection(std::shared_ptr<MeetingDetectionPort> port) { install(std::move(port)); }
void RecordingPorts::setWebShellStorage(std::shared_ptr<WebShellStoragePort> port) { install(std::move(port)); }

}  // namespace norvo
