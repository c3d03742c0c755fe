/*
 * Cuts the PCM it is given into frames through PcmFramer, stamps each frame with a strictly rising
 * odd millisecond, and sends it when the socket allows. Every frame is tracked by the input bytes
 * it holds, [begin, end). Sent frames wait in _inFlight until onAck removes them. Dropped or
 * failed frames, and those still in flight at onDisconnected, are merged into _unsent and open a
 * gap. The byte-range queries combine _emittedBytes, _unsent and _inFlight. ackedThrough and
 * ackedInputBytes combine the highest acknowledged stamp with the gap's start.
 */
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
  // Stamps never repeat or go back: when the clock has not passed the last stamp, the last one
  // plus one is taken, then made odd. With last 1001 and now 1001 this gives 1002, then 1003; with
  // now 1004 it gives 1005.
  const int64_t stamp = now > _lastStampMs ? now : _lastStampMs + 1;
  return isFrameStamp(stamp) ? stamp : stamp + 1;
}

std::string LiveFrameSender::_mintId() {
  _lastStampMs = _nextStamp();
  return sessionId + "_" + std::to_string(_lastStampMs);
}

void LiveFrameSender::_openGap(int64_t stamp) {
  // The gap keeps its earliest stamp: a later loss leaves it, and an older in-flight frame found
  // at disconnect lowers it.
  if (!_gapFromMs || stamp < *_gapFromMs) _gapFromMs = stamp;
}

namespace {
// Two minutes of frames: far longer ago than any chunk file's announcement
// can lag behind its audio.
constexpr size_t kRememberFrames = 2400;
}  // namespace

void LiveFrameSender::_noteUnsent(int64_t begin, int64_t end) {
  if (end <= begin) return;
  auto it = _unsent.upper_bound(begin);
  // A span that ends exactly at `begin` also merges, so {100:200} plus [200,300) becomes
  // {100:300}.
  if (it != _unsent.begin() && std::prev(it)->second >= begin) {
    --it;
    begin = it->first;
    end = std::max(end, it->second);
    it = _unsent.erase(it);
  }
  // Spans starting at or before the new end are absorbed, so the map stays disjoint and sorted.
  while (it != _unsent.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = _unsent.erase(it);
  }
  _unsent.emplace(begin, end);
  // Spans ending more than 2400 frames' worth of bytes behind the emitted bytes are forgotten.
  const int64_t forget = _emittedBytes - int64_t(kRememberFrames) * _framer.frameBytes;
  while (!_unsent.empty() && _unsent.begin()->second < forget) _unsent.erase(_unsent.begin());
}

bool LiveFrameSender::anyUnsent(int64_t begin, int64_t end) const {
  if (end <= begin) return false;
  // Spans are disjoint and sorted, so only the last one starting before `end` can reach past
  // `begin`. With {100:200}, [150,160) is unsent but [200,250) is not.
  auto it = _unsent.lower_bound(end);
  if (it == _unsent.begin()) return false;
  return std::prev(it)->second > begin;
}

bool LiveFrameSender::acknowledged(int64_t begin, int64_t end) const {
  // Bytes still pending in the framer are not acknowledged yet.
  if (end > _emittedBytes || anyUnsent(begin, end)) return false;
  return std::none_of(_inFlight.begin(), _inFlight.end(),
                      [&](const auto& frame) { return frame.second.begin < end && frame.second.end > begin; });
}

int64_t LiveFrameSender::firstUnacknowledged(int64_t begin, int64_t end) const {
  // The search starts at `end` clipped to the emitted bytes. It then moves down to the start of
  // any overlapping unsent or in-flight span. With begin 0, end 9600 and [4800,9600) in flight, it
  // returns 4800.
  int64_t first = std::max(begin, std::min(end, _emittedBytes));
  auto it = _unsent.upper_bound(begin);
  if (it != _unsent.begin() && std::prev(it)->second > begin) --it;
  if (it != _unsent.end() && it->first < first) first = std::max(begin, it->first);
  for (const auto& [id, span] : _inFlight)
    if (span.end > begin && span.begin < first) first = std::max(begin, span.begin);
  return first;
}

bool LiveFrameSender::sentStamp(int64_t stamp) const {
  // The binary search relies on _sentStamps rising, which holds because stamps only increase and
  // are pushed in emit order.
  return std::binary_search(_sentStamps.begin(), _sentStamps.end(), stamp);
}

void LiveFrameSender::_emit(const QByteArray& frame) {
  const int64_t begin = _emittedBytes;
  // The offset advances even for dropped frames, so input offsets stay aligned with what the
  // framer consumed.
  _emittedBytes += frame.size();
  if (!_canSend || !_canSend()) {
    // Dropped without an id; the audio reaches the service only through the
    // chunk files, so nothing from here on may count as covered. The frame
    // still takes its stamp, so the stamps tell how far the audio went.
    _lastStampMs = _nextStamp();
    _openGap(_lastStampMs);
    _noteUnsent(begin, _emittedBytes);
    return;
  }
  const std::string id = _mintId();
  // The span is recorded before _send so the failure paths below can remove it by id. The stamp
  // joins _sentStamps only when _send returns without throwing.
  _inFlight.emplace(id, InputSpan{begin, _emittedBytes});
  try {
    _send(id, frame.toBase64().toStdString());
    _sentStamps.push_back(_lastStampMs);
    if (_sentStamps.size() > kRememberFrames) _sentStamps.pop_front();
  } catch (const std::exception& e) {
    _inFlight.erase(id);
    _openGap(_lastStampMs);
    _noteUnsent(begin, _emittedBytes);
    logLine("[LiveFrameSender] send failed for " + id + ": " + e.what());
  } catch (...) {
    _inFlight.erase(id);
    _openGap(_lastStampMs);
    _noteUnsent(begin, _emittedBytes);
    logLine("[LiveFrameSender] send failed for " + id + ": unknown error");
  }
}

bool LiveFrameSender::onAck(const std::string& id) {
  auto it = _inFlight.find(id);
  if (it == _inFlight.end()) return false;
  const int64_t end = it->second.end;
  _inFlight.erase(it);
  // Stamps rise with input order, so the highest acknowledged stamp also marks the farthest
  // acknowledged input end.
  if (auto stamp = stampOf(id); stamp && *stamp > _maxAcked) {
    _maxAcked = *stamp;
    _maxAckedEnd = end;
  }
  return true;
}

void LiveFrameSender::onDisconnected() {
  if (!_inFlight.empty()) {
    // Frames in flight on the closed socket may never have arrived.
    for (const auto& [id, span] : _inFlight) {
      // An id whose stamp cannot be read still marks its bytes unsent, but opens no gap.
      if (auto stamp = stampOf(id)) _openGap(*stamp);
      _noteUnsent(span.begin, span.end);
    }
  }
  _inFlight.clear();
}

void LiveFrameSender::dispose() {
  // Bytes pending in the framer are discarded here, unlike flush, which emits them.
  _framer.reset();
  _inFlight.clear();
}

void LiveFrameSender::markGapFilled() { _gapFromMs.reset(); }

int64_t LiveFrameSender::ackedThrough() const {
  // With _maxAcked 5001 and a gap from 3001, the mark is 3000.
  if (_gapFromMs) return std::min(_maxAcked, *_gapFromMs - 1);
  return _maxAcked;
}

std::optional<int64_t> LiveFrameSender::ackedInputBytes() const {
  // When the gap lies above _maxAcked, the mark equals _maxAcked and its input end is still given.
  if (_maxAcked <= 0 || ackedThrough() != _maxAcked) return std::nullopt;
  return _maxAckedEnd;
}

std::optional<int64_t> LiveFrameSender::stampOf(const std::string& id) { return chunkIdStamp(id); }

}  // namespace norvo
