#pragma once
// The latest capture, kept in memory, and the audio of the chunks the host
// cut but could not write ("lost chunks"): whether the live frames delivered
// a lost chunk's audio, and where they did not, a copy of it from memory sent
// over the socket until the service acknowledged it.
//
// A lost chunk counts as delivered by the frames only once every frame that
// holds its audio was acknowledged. Until then its copy is kept aside: the
// frames' acknowledgements drop it (nothing sent twice); frames that come
// back unsent (the socket dropped, a send failed) or a frame sender that
// goes away first (a stop) send it, from its first byte that no
// acknowledged frame holds. Sent then, it repeats only what reached the
// service in frames whose acknowledgements were lost with the socket: never
// more than the chunk itself (0.5 s).
//
// A copy goes as one message under a frame id just below the lost chunk's
// stamp (so the service puts it where the chunk belongs), again on each new
// socket until acknowledged. The owner calls frameHeld() when a socket is
// ready, before anything else is sent on it: END must not overtake it.

#include <QByteArray>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/logging.h"
#include "support/repeated_lines.h"

namespace norvo {

class LiveFrameSender;

class HeldCapture {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  using Log = std::function<void(const std::string& text, const Fields& fields, LogLevel level)>;
  using Connected = std::function<bool()>;
  using Send = std::function<void(const std::string& frameId, const std::string& base64)>;

  HeldCapture(Connected connected, Send send, Log log);

  // ---- the capture ----
  // A new capture: its first byte is offset 0 and nothing of the one before
  // is held (copies of lost chunks still waiting for the service stay).
  // `keepSeconds` of the latest capture are held.
  void restart(int64_t bytesPerSecond, int64_t keepSeconds);
  // One block the host delivered, and where it went into the frame sender's
  // input (nothing when it was not framed).
  void add(const QByteArray& block, std::optional<int64_t> senderInputBegin);
  // Every byte captured from `captureOffset` on is in the frame sender's
  // input, the last captured one at `senderInputEnd` (held-back audio handed
  // to the frames).
  void framedFrom(int64_t captureOffset, int64_t senderInputEnd);
  // A chunk file went missing: the files' place in the capture is unknown.
  void placesLost() { _placesLost = true; }
  bool placesKnown() const { return !_placesLost; }
  int64_t capturedBytes() const { return _capturedBytes; }
  // Where the capture byte at `captureOffset` went into the frame sender's
  // input, when every block since it was framed at a known place.
  std::optional<int64_t> senderInputAt(int64_t captureOffset) const;
  // The capture's bytes [begin, end) while they are still held.
  std::optional<QByteArray> span(int64_t begin, int64_t end) const;

  // ---- lost chunks ----
  struct LostChunk {
    std::string chunkId;
    std::optional<int64_t> stamp;
    // Stamp of the chunk announced before it: its copy's id goes between.
    int64_t afterStamp = 0;
    int64_t captureBegin = 0;
    int64_t captureEnd = 0;
    std::optional<std::string> sessionId;
  };
  // `sender`: the live frame sender, if any (its stamps are not reused);
  // `framesTookIt`: its audio went into the frames (not held back for a
  // replay, no sender).
  void noteLost(const LostChunk& chunk, const LiveFrameSender* sender, bool framesTookIt);
  // Frames were acknowledged: copies whose frames are all acknowledged now
  // are dropped, those with a frame that did not go out are sent.
  void onFramesAcknowledged(const LiveFrameSender& sender);
  // The socket closed: copies sent on it go again on the next one, and the
  // frames still unacknowledged will not be (`sender`: after it heard of it).
  void onDisconnected(const LiveFrameSender* sender);
  // The frames stop (a stop, a new sender): copies still waiting for their
  // frames' acknowledgements are sent instead.
  void releaseAwaiting(const LiveFrameSender* sender);
  // Sends every copy not yet sent on the present socket, when it is up.
  void frameHeld();
  // True (and forgotten) when `id` is one of the copies' ids.
  bool claimAck(const std::string& id);
  // The disk's lines counted and not yet said are said now.
  void settleLines() { _lines.settle(); }

  // Copies the service has not acknowledged yet, those still waiting for
  // their frames' acknowledgements among them.
  size_t waitingCopies() const { return _copies.size(); }

  // A copy the live upload no longer sends: the lost chunk's id, the id the
  // copy goes under (just below the chunk's stamp, so the service puts it
  // where the chunk belongs) and its audio.
  struct HandedCopy {
    std::string chunkId;
    std::string frameId;
    QByteArray pcm;
  };
  // Every copy not yet acknowledged, given up by this capture: the live
  // upload ends and someone else sends them.
  std::vector<HandedCopy> takeCopies();
  // Forgets every copy not yet acknowledged, saying how many and why.
  void dropCopies(const std::string& why);
  size_t awaitingFrames() const;

  static constexpr const char* kCarried = "carried by the live frames";

 private:
  struct Copy {
    std::string chunkId;
    std::string frameId;
    QByteArray pcm;
    Fields lostFields;  // of the chunk-lost line, said once its fate is known
    // The frames took it: [begin, end) of the sender's input.
    std::optional<std::pair<int64_t, int64_t>> input;
    // Waiting for those frames' acknowledgements; not sent meanwhile.
    bool awaitingFrames = false;
    bool sent = false;  // on the present socket, not yet acknowledged
  };
  bool _connected() const { return _isConnected && _isConnected(); }
  // The frames did not carry it: its copy goes out (now or on the next
  // socket), less what of it acknowledged frames delivered.
  void _hold(Copy& copy, const LiveFrameSender* sender);
  void _sayLost(const Fields& fields, const std::string& audio);
  void _bound();

  Connected _isConnected;
  Send _send;
  Log _log;
  int64_t _bytesPerSecond = 48000;
  int64_t _keepSeconds = 65;

  // The latest capture, oldest block first; its last byte is the capture's last.
  std::deque<QByteArray> _recent;
  int64_t _recentBytes = 0;
  int64_t _capturedBytes = 0;
  // The capture offset minus the sender's input offset at the last framed
  // block, and the end of the last block that was not framed.
  int64_t _captureMinusSenderInput = 0;
  int64_t _unframedThrough = 0;
  bool _placesLost = false;

  std::deque<Copy> _copies;
  // A failing disk loses a chunk twice a second: said once, then counted.
  RepeatedLines _lines;
};

}  // namespace norvo
