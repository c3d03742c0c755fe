/*
 * Splits appended PCM bytes into frames of exactly frameBytes, keeping any remainder in _pending
 * for the next add; flush hands that remainder back as one short final frame.
 */
#include "core/recording/pcm_framer.h"

namespace norvo {

std::vector<QByteArray> PcmFramer::add(const QByteArray& bytes) {
  _pending.append(bytes);
  std::vector<QByteArray> frames;
  if (frameBytes <= 0 || _pending.size() < frameBytes) return frames;
  qsizetype offset = 0;
  while (_pending.size() - offset >= frameBytes) {
    frames.emplace_back(_pending.constData() + offset, frameBytes);
    offset += frameBytes;
  }
  _pending.remove(0, offset);
  return frames;
}

std::optional<QByteArray> PcmFramer::flush() {
  if (_pending.isEmpty()) return std::nullopt;
  QByteArray rest = _pending;
  _pending.clear();
  return rest;
}

}  // namespace norvo
