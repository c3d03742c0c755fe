#pragma once
// Cuts the host's PCM stream (16-bit LE, 24 kHz, interleaved when stereo) into
// 50 ms frames. The bytes are treated as opaque.

#include <QByteArray>
#include <optional>
#include <vector>

namespace norvo {

class PcmFramer {
 public:
  static constexpr int kFrameMs = 50;
  static int frameBytesFor(int channels) { return channels * 24000 * 2 * kFrameMs / 1000; }

  explicit PcmFramer(int frameBytes) : frameBytes(frameBytes) {}

  // Whole frames the pending bytes now hold, in order; the rest stays pending.
  std::vector<QByteArray> add(const QByteArray& bytes);
  // The pending bytes as one short frame, or nothing when none are pending.
  std::optional<QByteArray> flush();
  void reset() { _pending.clear(); }
  int pendingBytes() const { return static_cast<int>(_pending.size()); }

  const int frameBytes;

 private:
  QByteArray _pending;
};

}  // namespace norvo
