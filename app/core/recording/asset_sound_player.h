#pragma once
// Plays a sound asset shipped inside the program (":/assets/<path>") on the
// default audio output, through one player that is kept and reused.

#include <QObject>
#include <QString>
#include <memory>
#include <string>

class QSoundEffect;

namespace norvo {

class AssetSoundPlayer {
 public:
  AssetSoundPlayer();
  ~AssetSoundPlayer();
  AssetSoundPlayer(const AssetSoundPlayer&) = delete;
  AssetSoundPlayer& operator=(const AssetSoundPlayer&) = delete;

  // The resource URL of an asset path such as "sound.wav".
  static QString assetUrl(const std::string& asset);
  // Whether the program carries that asset.
  static bool hasAsset(const std::string& asset);

  // Starts `asset` from its beginning (stopping what was playing); false when
  // the program has no such asset.
  bool play(const std::string& asset);
  void stop();
  bool isPlaying() const;

 private:
  std::unique_ptr<QSoundEffect> _effect;
};

}  // namespace norvo
