#pragma once
// Streams 50 ms frames of live PCM over the audio socket under ids
// "<sessionId>_<stamp ms>" and tracks which stamps the service acknowledged.
//
// Frame ids and the host's chunk-file ids have the same shape and the service
// de-duplicates by id, so the two must never be equal: frame stamps are odd
// milliseconds, chunk stamps even ones (the host's chunk writer).
//
// The acked-through mark tells which chunk files (written by the host in
// parallel) are already covered by frames and need not be sent. A maximum of
// acknowledged stamps alone would be wrong once a frame is lost: later
// acknowledgements would lift the mark past audio that never arrived. So a
// frame that could not be sent, or that was in flight when the socket closed,
// opens a gap, and the mark stays below the gap's first stamp until the owner
// says the gap was filled from the chunk files (markGapFilled).

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "core/recording/pcm_framer.h"

namespace norvo {

class LiveFrameSender {
 public:
  using CanSend = std::function<bool()>;
  using Send = std::function<void(const std::string& frameId, const std::string& base64)>;

  LiveFrameSender(CanSend canSend, int channels, Send send, std::string sessionId);

  void addAudio(const QByteArray& bytes);
  // Emits the framer's remainder as a last short frame.
  void flush();
  // True when the id is one of this sender's frames still in flight.
  bool onAck(const std::string& id);
  // Acknowledgements of frames sent on a closed socket will not come.
  void onDisconnected();
  void dispose();

  // The chunk files of the gap were delivered another way: acknowledgements
  // may lift the mark again.
  void markGapFilled();

  static std::optional<int64_t> stampOf(const std::string& id);
  static bool isFrameStamp(int64_t stamp) { return stamp % 2 != 0; }
  // Stamp of the last frame emitted, sent or dropped (0 before the first).
  int64_t lastStampMs() const { return _lastStampMs; }
  // Bytes waiting for the next frame.
  int pendingBytes() const { return _framer.pendingBytes(); }
  // Bytes handed to addAudio since creation (framed or pending).
  int64_t inputBytes() const { return _emittedBytes + _framer.pendingBytes(); }
  // How far into the input the frames up to ackedThrough() reach: every
  // byte before it is in an acknowledged frame or one before it. Nothing
  // while a gap holds the mark below the highest acknowledged frame.
  std::optional<int64_t> ackedInputBytes() const;
  // Bytes cut into frames so far (sent or not).
  int64_t emittedBytes() const { return _emittedBytes; }
  // True when a frame holding any input byte in [begin, end) was dropped,
  // failed, or was in flight when the socket closed (within the last two
  // minutes of input): those bytes may never have reached the service.
  bool anyUnsent(int64_t begin, int64_t end) const;
  // True when every input byte in [begin, end) went out in frames the
  // service acknowledged: cut into frames, none of them unsent, none still
  // in flight.
  bool acknowledged(int64_t begin, int64_t end) const;
  // The first input byte in [begin, end) that is not in an acknowledged
  // frame (`end` when there is none): what comes before it reached the
  // service.
  int64_t firstUnacknowledged(int64_t begin, int64_t end) const;
  // True when a frame under this stamp went to the socket (within the last
  // two minutes of frames).
  bool sentStamp(int64_t stamp) const;

  const std::string sessionId;
  // Highest acknowledged stamp, held below the first lost frame while a gap is
  // open. Epoch ms; 0 until the first acknowledgement.
  int64_t ackedThrough() const;
  std::optional<int64_t> gapFromMs() const { return _gapFromMs; }
  size_t inFlightCount() const { return _inFlight.size(); }

 private:
  void _emit(const QByteArray& frame);
  int64_t _nextStamp() const;
  std::string _mintId();
  void _openGap(int64_t stamp);
  void _noteUnsent(int64_t begin, int64_t end);

  CanSend _canSend;
  Send _send;
  PcmFramer _framer;
  // Frame id -> the input bytes it holds, [begin, end).
  struct InputSpan {
    int64_t begin;
    int64_t end;
  };
  std::map<std::string, InputSpan> _inFlight;
  // Input spans that did not (surely) reach the service, merged, by begin.
  std::map<int64_t, int64_t> _unsent;
  // Stamps of the frames handed to the socket, oldest first.
  std::deque<int64_t> _sentStamps;
  int64_t _lastStampMs = 0;
  int64_t _maxAcked = 0;
  int64_t _maxAckedEnd = 0;
  int64_t _emittedBytes = 0;
  std::optional<int64_t> _gapFromMs;
};

}  // namespace norvo
