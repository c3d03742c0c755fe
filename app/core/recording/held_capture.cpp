#include "core/recording/held_capture.h"

#include <algorithm>

#include "core/recording/live_frame_sender.h"

namespace norvo {

HeldCapture::HeldCapture(Connected connected, Send send, Log log)
    : _isConnected(std::move(connected)), _send(std::move(send)), _log(std::move(log)) {}

// ---- the capture ----------------------------------------------------------------

void HeldCapture::restart(int64_t bytesPerSecond, int64_t keepSeconds) {
  _bytesPerSecond = std::max<int64_t>(bytesPerSecond, 1);
  _keepSeconds = keepSeconds;
  _recent.clear();
  _recentBytes = 0;
  _capturedBytes = 0;
  _captureMinusSenderInput = 0;
  _unframedThrough = 0;
  _placesLost = false;
}

void HeldCapture::add(const QByteArray& block, std::optional<int64_t> senderInputBegin) {
  _capturedBytes += block.size();
  if (senderInputBegin)
    _captureMinusSenderInput = _capturedBytes - (*senderInputBegin + block.size());
  else
    _unframedThrough = _capturedBytes;
  if (block.isEmpty()) return;
  _recent.push_back(block);
  _recentBytes += block.size();
  const int64_t limit = _bytesPerSecond * _keepSeconds;
  while (_recentBytes - _recent.front().size() >= limit) {
    _recentBytes -= _recent.front().size();
    _recent.pop_front();
  }
}

void HeldCapture::framedFrom(int64_t captureOffset, int64_t senderInputEnd) {
  _captureMinusSenderInput = _capturedBytes - senderInputEnd;
  _unframedThrough = captureOffset;
}

std::optional<int64_t> HeldCapture::senderInputAt(int64_t captureOffset) const {
  if (_placesLost || captureOffset < 0 || _unframedThrough > captureOffset) return std::nullopt;
  const int64_t input = captureOffset - _captureMinusSenderInput;
  if (input < 0) return std::nullopt;
  return input;
}

std::optional<QByteArray> HeldCapture::span(int64_t begin, int64_t end) const {
  int64_t at = _capturedBytes - _recentBytes;
  if (begin < at || end > _capturedBytes || end <= begin) return std::nullopt;
  QByteArray out;
  out.reserve(end - begin);
  for (const QByteArray& block : _recent) {
    const int64_t blockEnd = at + block.size();
    if (blockEnd > begin && at < end) {
      const int64_t from = std::max(begin, at) - at;
      const int64_t to = std::min(end, blockEnd) - at;
      out.append(block.constData() + from, to - from);
    }
    at = blockEnd;
    if (at >= end) break;
  }
  return out;
}

// ---- lost chunks -----------------------------------------------------------------

void HeldCapture::_sayLost(const Fields& fields, const std::string& audio) {
  Fields all = fields;
  all.emplace_back("audio", audio);
  // Counted by what became of the audio: a change of fate is said at once.
  _lines.note("lost " + audio, [this, all](const std::string& repeats) {
    if (_log) _log("Chunk file lost - the host could not write it" + repeats, all, LogLevel::warning);
  });
}

void HeldCapture::noteLost(const LostChunk& chunk, const LiveFrameSender* sender, bool framesTookIt) {
  const int64_t bytes = chunk.captureEnd - chunk.captureBegin;
  const Fields fields = {{"chunkId", chunk.chunkId},
                         {"stamp", chunk.stamp ? std::to_string(*chunk.stamp) : "none"},
                         {"bytes", std::to_string(bytes)},
                         {"ms", std::to_string(bytes * 1000 / _bytesPerSecond)}};

  // Where its audio went into the frames, when they took all of it at a
  // known place.
  std::optional<std::pair<int64_t, int64_t>> input;
  bool awaiting = false;
  if (framesTookIt && sender) {
    if (_placesLost) {
      // Its place is not known, only whether any frame failed to reach a
      // socket since the last gap was filled; no copy can be made either.
      if (_connected() && !sender->gapFromMs()) {
        _sayLost(fields, kCarried);
        return;
      }
    } else if (const auto begin = senderInputAt(chunk.captureBegin)) {
      input = std::make_pair(*begin, *begin + bytes);
      if (sender->acknowledged(input->first, input->second)) {
        _sayLost(fields, kCarried);
        return;
      }
      // Still in flight (or its last bytes still in the framer, to leave
      // with the next frame): only a socket that is up can deliver them.
      awaiting = _connected() && !sender->anyUnsent(input->first, std::min(input->second, sender->emittedBytes()));
    }
  }

  std::optional<QByteArray> held;
  if (!_placesLost && chunk.stamp) held = span(chunk.captureBegin, chunk.captureEnd);
  std::optional<int64_t> frameStamp;
  if (held) {
    // The highest odd millisecond below its stamp that no frame took.
    int64_t c = *chunk.stamp - 1;
    if (!LiveFrameSender::isFrameStamp(c)) --c;
    for (; c > chunk.afterStamp; c -= 2) {
      if (sender && sender->sentStamp(c)) continue;
      frameStamp = c;
      break;
    }
  }
  if (!held || !frameStamp || !chunk.sessionId) {
    _sayLost(fields, awaiting ? "in frames not yet acknowledged - no copy left" : "lost - no copy left");
    return;
  }
  _copies.push_back({chunk.chunkId, *chunk.sessionId + "_" + std::to_string(*frameStamp), std::move(*held), fields,
                     input, awaiting, false});
  // The oldest go first: the new copy stays.
  _bound();
  if (awaiting) {
    if (_log)
      _log("Lost chunk's audio is in frames not yet acknowledged - its copy is kept until they are",
           {{"chunkId", chunk.chunkId}}, LogLevel::debug);
    return;
  }
  _hold(_copies.back(), sender);
  frameHeld();
}

void HeldCapture::_hold(Copy& copy, const LiveFrameSender* sender) {
  copy.awaitingFrames = false;
  if (copy.input && sender) {
    // Frames acknowledged from its start delivered that part: the copy
    // begins where they end, so less of it arrives twice.
    const auto [begin, end] = *copy.input;
    const int64_t delivered = sender->firstUnacknowledged(begin, end) - begin;
    if (delivered > 0 && delivered < copy.pcm.size()) copy.pcm.remove(0, delivered);
    copy.input.reset();
  }
  _sayLost(copy.lostFields, _connected() ? "framed from the held capture" : "held - framed when the socket connects");
}

// Held copies wait for the service in memory: a disk that keeps failing
// through a long outage must not hold the whole recording there. Past what
// the capture itself keeps, the oldest copies go.
void HeldCapture::_bound() {
  int64_t heldBytes = 0;
  for (const Copy& copy : _copies) heldBytes += copy.pcm.size();
  while (_copies.size() > 1 && heldBytes > _keepSeconds * _bytesPerSecond) {
    heldBytes -= _copies.front().pcm.size();
    const Fields fields = {{"chunkId", _copies.front().chunkId}};
    _lines.note("dropped", [this, fields](const std::string& repeats) {
      if (_log)
        _log("Held audio of a lost chunk dropped - too much waiting for the service" + repeats, fields,
             LogLevel::warning);
    });
    _copies.pop_front();
  }
}

void HeldCapture::onFramesAcknowledged(const LiveFrameSender& sender) {
  bool send = false;
  for (auto it = _copies.begin(); it != _copies.end();) {
    if (!it->awaitingFrames || !it->input) {
      ++it;
      continue;
    }
    const auto [begin, end] = *it->input;
    if (sender.acknowledged(begin, end)) {
      _sayLost(it->lostFields, kCarried);
      it = _copies.erase(it);
      continue;
    }
    if (sender.anyUnsent(begin, std::min(end, sender.emittedBytes()))) {
      _hold(*it, &sender);
      send = true;
    }
    ++it;
  }
  if (send) frameHeld();
}

void HeldCapture::onDisconnected(const LiveFrameSender* sender) {
  for (Copy& copy : _copies) {
    copy.sent = false;
    if (copy.awaitingFrames) _hold(copy, sender);
  }
}

void HeldCapture::releaseAwaiting(const LiveFrameSender* sender) {
  bool any = false;
  for (Copy& copy : _copies) {
    if (!copy.awaitingFrames) continue;
    _hold(copy, sender);
    any = true;
  }
  if (any) frameHeld();
}

void HeldCapture::frameHeld() {
  if (_copies.empty() || !_connected()) return;
  for (Copy& copy : _copies) {
    if (copy.sent || copy.awaitingFrames) continue;
    copy.sent = true;
    if (_send) _send(copy.frameId, copy.pcm.toBase64().toStdString());
    const Fields fields = {{"chunkId", copy.chunkId}, {"frameId", copy.frameId}, {"bytes", std::to_string(copy.pcm.size())}};
    // After a long outage of a failing disk, many go out at once.
    _lines.note("framed", [this, fields](const std::string& repeats) {
      if (_log) _log("Lost chunk's audio framed from the held capture" + repeats, fields, LogLevel::info);
    });
  }
}

bool HeldCapture::claimAck(const std::string& id) {
  for (auto it = _copies.begin(); it != _copies.end(); ++it) {
    if (it->frameId != id || it->awaitingFrames) continue;
    if (_log) _log("Lost chunk's audio acknowledged", {{"chunkId", it->chunkId}}, LogLevel::debug);
    _copies.erase(it);
    return true;
  }
  return false;
}

std::vector<HeldCapture::HandedCopy> HeldCapture::takeCopies() {
  std::vector<HandedCopy> out;
  out.reserve(_copies.size());
  for (Copy& copy : _copies) out.push_back({copy.chunkId, copy.frameId, std::move(copy.pcm)});
  _copies.clear();
  return out;
}

void HeldCapture::dropCopies(const std::string& why) {
  if (_copies.empty()) return;
  int64_t bytes = 0;
  std::string ids;
  size_t listed = 0;
  for (const Copy& copy : _copies) {
    bytes += copy.pcm.size();
    if (listed++ < 10) ids += (ids.empty() ? "" : ", ") + copy.chunkId;
  }
  if (_copies.size() > 10) ids += ", ... " + std::to_string(_copies.size() - 10) + " more";
  const Fields fields = {{"copies", std::to_string(_copies.size())},
                         {"ms", std::to_string(bytes * 1000 / _bytesPerSecond)},
                         {"chunkIds", ids},
                         {"reason", why}};
  _copies.clear();
  _lines.settle();
  if (_log) _log("Held audio of lost chunks dropped unacknowledged", fields, LogLevel::warning);
}

size_t HeldCapture::awaitingFrames() const {
  return std::count_if(_copies.begin(), _copies.end(), [](const Copy& c) { return c.awaitingFrames; });
}

}  // namespace norvo
