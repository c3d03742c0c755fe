#include "core/recording/ports.h"

#include <QCoreApplication>

#include "core/recording/asset_sound_player.h"

namespace norvo {
namespace {

// Kept where no static destructor reaches them: an installed port may hold
// a service of the engine; the composition root resets them at shutdown.
template <typename Port>
std::shared_ptr<Port>& slot() {
  static auto* port = new std::shared_ptr<Port>(std::make_shared<Port>());
  return *port;
}

std::unique_ptr<AssetSoundPlayer>& chimeSlot() {
  static auto* chime = new std::unique_ptr<AssetSoundPlayer>();
  return *chime;
}

template <typename Port>
void install(std::shared_ptr<Port> port) {
  slot<Port>() = port ? std::move(port) : std::make_shared<Port>();
}

}  // namespace

void RecordingScreensPort::playSound(const std::string& asset) {
  // Made on first use; ends with the ports, and at the latest with the
  // application: the player runs a sound-server thread of its own, which
  // must not still be dispatching while the libraries and static objects of
  // the program are torn down at exit.
  auto& chime = chimeSlot();
  if (!chime) {
    chime = std::make_unique<AssetSoundPlayer>();
    // Run by the application's destructor; a second one after a reset and
    // a new chime finds nothing more to end.
    qAddPostRoutine([] { chimeSlot().reset(); });
  }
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

void RecordingPorts::reset() {
  install<RecordingTrayPort>(nullptr);
  install<RecordingScreensPort>(nullptr);
  install<MeetingDetectionPort>(nullptr);
  install<WebShellStoragePort>(nullptr);
  chimeSlot().reset();
}

}  // namespace norvo
