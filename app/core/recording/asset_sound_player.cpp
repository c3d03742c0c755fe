#include "core/recording/asset_sound_player.h"

#include <QFile>
#include <QSoundEffect>
#include <QUrl>

#include "support/logging.h"

namespace norvo {

AssetSoundPlayer::AssetSoundPlayer() : _effect(std::make_unique<QSoundEffect>()) {}
AssetSoundPlayer::~AssetSoundPlayer() = default;

QString AssetSoundPlayer::assetUrl(const std::string& asset) {
  return QStringLiteral("qrc:/assets/") + QString::fromStdString(asset);
}

bool AssetSoundPlayer::hasAsset(const std::string& asset) {
  return QFile::exists(QStringLiteral(":/assets/") + QString::fromStdString(asset));
}

bool AssetSoundPlayer::play(const std::string& asset) {
  if (!hasAsset(asset)) {
    logLine("🔈 No sound asset " + asset);
    return false;
  }
  const QUrl url(assetUrl(asset));
  _effect->stop();
  if (_effect->source() != url) _effect->setSource(url);
  // A source still loading plays as soon as it is ready.
  _effect->play();
  return true;
}

void AssetSoundPlayer::stop() { _effect->stop(); }

bool AssetSoundPlayer::isPlaying() const { return _effect->isPlaying(); }

}  // namespace norvo
