#pragma once
// Plays a sound asset shipped inside the program (":/assets/<path>", 16-bit
// PCM WAV) on the default audio output of the sound server.
//
// Each play has its own sound-server connection, run by its own libpulse
// thread, and the player ends it in order: stream and connection are
// disconnected with that thread's lock held, then the thread is stopped and
// freed. (Qt Multimedia's player shares one connection per process that it
// tears down at library unload without that lock, racing its own thread:
// programs aborted in libpulse at exit.)

#include <QString>
#include <memory>
#include <string>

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
  // the program has no such asset or it is no 16-bit PCM WAV. Playing goes on
  // without the caller; a sound server that cannot be reached is a log line.
  bool play(const std::string& asset);
  void stop();
  // From the start of a play until its sound has been played out (or the
  // server failed it).
  bool isPlaying() const;

  struct Playback;

 private:
  std::unique_ptr<Playback> _playback;
};

}  // namespace norvo
