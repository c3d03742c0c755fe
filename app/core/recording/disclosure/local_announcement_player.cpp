/*
 * Checks for the notice asset and starts it on its audio player. It then waits on a shared
 * completer that a timer of the clip length or cancel completes, whichever comes first.
 */
#include "core/recording/disclosure/local_announcement_player.h"

#include "support/clock.h"

namespace norvo {

LocalAnnouncementPlayer::LocalAnnouncementPlayer(std::string assetPath, int64_t defaultClipMs)
    : _assetPath(std::move(assetPath)), _clipMs(defaultClipMs) {}

QCoro::Task<> LocalAnnouncementPlayer::prepare() {
  _loaded = AssetSoundPlayer::hasAsset(_assetPath);
  co_return;
}

QCoro::Task<> LocalAnnouncementPlayer::play(bool /*clipOnly*/) {
  if (!_loaded) {
    auto load = prepare();
    co_await load;
  }
  // A missing asset, or a player that refuses to start, ends play at once without waiting.
  if (!_loaded || !_player.play(_assetPath)) co_return;
  auto playing = std::make_shared<Completer<bool>>();
  _playing = playing;
  auto timer = std::shared_ptr<ClockTimer>(appClock().createTimer());
  timer->start(_clipMs, false, [playing] { playing->complete(true); });
  auto done = playing->future();
  co_await done;
  timer->stop();
}

QCoro::Task<> LocalAnnouncementPlayer::cancel() {
  _player.stop();
  // Moving the completer out leaves any later cancel with nothing to complete.
  if (auto playing = std::move(_playing)) playing->complete(false);
  co_return;
}

}  // namespace norvo
