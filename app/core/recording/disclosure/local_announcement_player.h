#pragma once
// Plays the spoken recording notice through the computer's speakers, from an
// asset shipped with the program. Constructing it makes its one audio player,
// which stays idle until the notice is prepared and played.

#include <QCoroTask>
#include <memory>
#include <string>

#include "core/recording/asset_sound_player.h"
#include "core/recording/disclosure/disclosure_ports.h"
#include "support/completer.h"

namespace norvo {

class LocalAnnouncementPlayer final : public AnnouncementPlayer {
 public:
  LocalAnnouncementPlayer(std::string assetPath, int64_t defaultClipMs);

  QCoro::Task<> prepare() override;
  // Completes when the clip has run its length or was cancelled.
  QCoro::Task<> play(bool clipOnly) override;
  QCoro::Task<> cancel() override;
  int64_t clipDurationMs() const override { return _clipMs; }

  const std::string& assetPath() const { return _assetPath; }
  bool isLoaded() const { return _loaded; }

 private:
  std::string _assetPath;
  int64_t _clipMs;
  bool _loaded = false;
  AssetSoundPlayer _player;
  std::shared_ptr<Completer<bool>> _playing;
};

}  // namespace norvo
