#pragma once
// Runs the recording disclosure once for every recording start. When a
// meeting app whose mute the host controls is capturing the microphone, it
// asks the user whether every participant was told about the recording,
// refuses the recording on "No", and otherwise lets it start and keeps a
// record of what was done. Without such an app it lets the recording start at
// once and records that nothing was needed.
//
// States reach listeners on a later turn, in order. The spoken-notice path
// (unmute, notice into the call, mute again) needs a mute state read from the
// app, which this system never reads, so it is not built; the collaborators
// it would use are held all the same.

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/recording/disclosure/disclosure_ports.h"
#include "core/recording/disclosure/disclosure_state.h"
#include "support/completer.h"
#include "support/state_holder.h"

namespace norvo {

class LocalAnnouncementPlayer;

class RecordingDisclosureCubit final : public StateHolder<DisclosureState> {
 public:
  using FriendlyName = std::function<std::string(const std::string& appId)>;
  using Callback = std::function<QCoro::Task<>()>;

  RecordingDisclosureCubit(FriendlyName friendlyName, std::shared_ptr<LocalAnnouncementPlayer> localPlayer,
                           std::shared_ptr<UnmuteMarkerStore> markers, MuteController& muteController,
                           std::shared_ptr<AnnouncementPlayer> player, std::shared_ptr<MicRouter> router);

  // One run for one recording start. `startCapture` starts the recorder for
  // the app of the current state; an error it throws ends the run with it.
  QCoro::Task<DisclosureOutcome> run(std::vector<std::string> capturingApps, Callback discardRecording,
                                     Callback startCapture);
  // Stops a listener (the state holder's own cancel).
  using StateHolder<DisclosureState>::cancel;
  // Acts only while busy; on this system's path it changes nothing: an open
  // consent question stays open and its answer decides.
  QCoro::Task<> cancel();
  QCoro::Task<> dismissCritical();
  // Mutes again the apps a crash left unmuted by a notice, and tells the user.
  QCoro::Task<> repairPendingMarker();
  QCoro::Task<> _releaseRoute();
  // No state is published afterwards. A consent question still open ends the
  // run as refused at once: the recorder never starts.
  void close() override;

  bool cancelRequested() const { return _cancelRequested; }

 private:
  QCoro::Task<DisclosureOutcome> _confirmOrBlock(std::string appId, QDateTime startedAt, Callback startCapture);
  QCoro::Task<ConsentAnswer> _askConsent();
  void _block(const std::string& appId, DisclosureBlockReason reason);

  FriendlyName _friendlyName;
  std::shared_ptr<LocalAnnouncementPlayer> _localPlayer;
  std::shared_ptr<UnmuteMarkerStore> _markers;
  MuteController& _mute;
  std::shared_ptr<AnnouncementPlayer> _player;
  std::shared_ptr<MicRouter> _router;

  bool _cancelRequested = false;
  std::shared_ptr<AnnouncementPlayer> _activePlayer;
  bool _routeHeld = false;
  std::optional<Completer<ConsentAnswer>> _consent;
};

}  // namespace norvo
