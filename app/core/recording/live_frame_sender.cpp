#include "core/recording/live_frame_sender.h"

#include <algorithm>
#include <exception>

#include "data/models/chunk_metadata.h"
#include "support/clock.h"
#include "support/logging.h"

namespace norvo {

LiveFrameSender::LiveFrameSender(CanSend canSend, int channels, Send send, std::string sessionId)
    : sessionId(std::move(sessionId)),
      _canSend(std::move(canSend)),
      _send(std::move(send)),
      _framer(PcmFramer::frameBytesFor(channels)) {}

void LiveFrameSender::addAudio(const QByteArray& bytes) {
  for (const auto& frame : _framer.add(bytes)) _emit(frame);
}

void LiveFrameSender::flush() {
  if (auto rest = _framer.flush()) _emit(*rest);
}

int64_t LiveFrameSender::_nextStamp() const {
  const int64_t now = appClock().nowMs();
  const int64_t stamp = now > _lastStampMs ? now : _lastStampMs + 1;
  return isFrameStamp(stamp) ? stamp : stamp + 1;
}

std::string LiveFrameSender::_mintId() {
  _lastStampMs = _nextStamp();
  return sessionId + "_" + std::to_string(_lastStampMs);
}

void LiveFrameSender::_openGap(int64_t stamp) {
  if (!_gapFromMs || stamp < *_gapFromMs) _gapFromMs = stamp;
}

void LiveFrameSender::_emit(const QByteArray& frame) {
  const bool canSend = _canSend && _canSend();
  if (!canSend && !_sentOnce && !_gapFromMs) {
    if (_held.size() < kMaxHeldFrames) {
      const std::string id = _mintId();
      _held.emplace_back(id, frame.toBase64().toStdString());
      return;
    }
    // The socket did not come in time: the chunk files carry it all.
    discardHeld();
  }
  if (canSend) sendHeld();
  if (!canSend) {
    // Dropped without an id; the audio reaches the service only through the
    // chunk files, so nothing from here on may count as covered. The frame
    // still takes its stamp, so the stamps tell how far the audio went.
    _lastStampMs = _nextStamp();
    _openGap(_lastStampMs);
    return;
  }
  _sendNow(_mintId(), frame.toBase64().toStdString());
}

void LiveFrameSender::sendHeld() {
  if (!_canSend || !_canSend()) return;
  _sentOnce = true;
  auto held = std::move(_held);
  _held.clear();
  for (auto& [id, base64] : held) _sendNow(id, base64);
}

void LiveFrameSender::discardHeld() {
  if (_held.empty()) return;
  if (auto stamp = stampOf(_held.front().first)) _openGap(*stamp);
  _held.clear();
}

void LiveFrameSender::_sendNow(const std::string& id, const std::string& base64) {
  _sentOnce = true;
  _inFlight.insert(id);
  try {
    _send(id, base64);
  } catch (const std::exception& e) {
    _inFlight.erase(id);
    _openGap(stampOf(id).value_or(_lastStampMs));
    logLine("[LiveFrameSender] send failed for " + id + ": " + e.what());
  } catch (...) {
    _inFlight.erase(id);
    _openGap(stampOf(id).value_or(_lastStampMs));
    logLine("[LiveFrameSender] send failed for " + id + ": unknown error");
  }
}

bool LiveFrameSender::onAck(const std::string& id) {
  auto it = _inFlight.find(id);
  if (it == _inFlight.end()) return false;
  _inFlight.erase(it);
  if (auto stamp = stampOf(id); stamp && *stamp > _maxAcked) _maxAcked = *stamp;
  return true;
}

void LiveFrameSender::onDisconnected() {
  if (!_inFlight.empty()) {
    // Frames in flight on the closed socket may never have arrived.
    for (const auto& id : _inFlight)
      if (auto stamp = stampOf(id)) _openGap(*stamp);
  }
  _inFlight.clear();
}

void LiveFrameSender::dispose() {
  _framer.reset();
  _inFlight.clear();
  _held.clear();
}

void LiveFrameSender::markGapFilled() { _gapFromMs.reset(); }

int64_t LiveFrameSender::ackedThrough() const {
  if (_gapFromMs) return std::min(_maxAcked, *_gapFromMs - 1);
  return _maxAcked;
}

std::optional<int64_t> LiveFrameSender::stampOf(const std::string& id) { return chunkIdStamp(id); }

}  // namespace norvo
