#pragma once
// A position-coded test signal: every 16-bit sample tells its own position in
// the recording, so whatever arrives can be counted by sample position
// (samples lost, samples received twice) whatever ids it travelled under.
//
// Samples go in pairs. Pair k (samples 2k and 2k+1) holds k in two 14-bit
// halves: the first sample is k's low half (0..0x3fff), the second 0x4000 plus
// its high half, so a pair is recognised wherever a piece of audio starts.
// That covers 2^28 pairs, about three hours at 24 kHz mono.

#include <QByteArray>
#include <QtEndian>
#include <cstdint>
#include <vector>

namespace norvo::dev {

inline int16_t positionSample(int64_t position) {
  const int64_t pair = position / 2;
  if (position % 2 == 0) return static_cast<int16_t>(pair & 0x3fff);
  return static_cast<int16_t>(0x4000 | ((pair >> 14) & 0x3fff));
}

// `samples` mono samples starting at `firstPosition`, little-endian.
inline QByteArray positionCodedPcm(int64_t firstPosition, int samples) {
  QByteArray out(samples * 2, Qt::Uninitialized);
  for (int i = 0; i < samples; ++i) qToLittleEndian<qint16>(positionSample(firstPosition + i), out.data() + 2 * i);
  return out;
}

// Counts the positions found in pieces of position-coded PCM.
class PositionCount {
 public:
  void add(const QByteArray& pcm) {
    const int n = static_cast<int>(pcm.size() / 2);
    auto at = [&](int i) { return qFromLittleEndian<qint16>(pcm.constData() + 2 * i); };
    int i = 0;
    while (i < n) {
      if (i + 1 < n && at(i) >= 0 && at(i) < 0x4000 && at(i + 1) >= 0x4000) {
        const int64_t pair = (int64_t(at(i + 1) & 0x3fff) << 14) | at(i);
        mark(2 * pair);
        mark(2 * pair + 1);
        i += 2;
      } else {
        ++uncoded_;
        ++i;
      }
    }
  }
  int64_t samples() const { return samples_; }
  int64_t distinct() const { return distinct_; }
  int64_t repeated() const { return samples_ - distinct_; }
  int64_t uncoded() const { return uncoded_; }
  // -1 when nothing was found.
  int64_t lastPosition() const { return static_cast<int64_t>(seen_.size()) - 1; }
  // Positions from 0 to the last one found that never arrived.
  int64_t missingBelowLast() const { return static_cast<int64_t>(seen_.size()) - distinct_; }
  bool has(int64_t position) const { return position >= 0 && position < int64_t(seen_.size()) && seen_[position]; }

 private:
  void mark(int64_t position) {
    ++samples_;
    if (position >= int64_t(seen_.size())) seen_.resize(position + 1, false);
    if (!seen_[position]) {
      seen_[position] = true;
      ++distinct_;
    }
  }
  std::vector<bool> seen_;
  int64_t samples_ = 0;
  int64_t distinct_ = 0;
  int64_t uncoded_ = 0;
};

}  // namespace norvo::dev
