#pragma once
// A time-coded sound for recordings made through the real capture chain
// (microphone gain, echo canceller, noise suppressor, limiter), where no
// sample keeps its value: every 0.1 s segment plays three tones at once, one
// in each of three bands, and the three tones spell the segment's number in
// base 16. Any 20 ms of a recording so tells which segment of the sound it
// holds, and the places where the number steps up tell, to a few
// milliseconds, which moment of the sound each sample of the recording is.
// Numbers repeat after 4096 segments (409.6 s).
//
// A recording decodes into pieces: stretches in which the recording and the
// sound advance together. A recording that lost nothing and repeated
// nothing is one piece; a pause, a loss or a repeat starts another.

#include <QByteArray>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace norvo::testing {

class TimeCodedTone {
 public:
  static constexpr double kSegmentSeconds = 0.1;
  static constexpr int kDigits = 3;
  static constexpr int kBase = 16;
  static constexpr int kPeriodSegments = 4096;  // kBase ^ kDigits

  // The frequency that spells `value` (0..15) as digit `digit`.
  static double frequency(int digit, int value) {
    static constexpr double kBandStart[kDigits] = {300.0, 2000.0, 3700.0};
    return kBandStart[digit] + 100.0 * value;
  }

  // `seconds` of the sound as 16-bit little-endian mono at `rate`, each tone
  // at `amplitude` (of full scale).
  static QByteArray pcm(double seconds, int rate, double amplitude = 0.05) {
    const auto n = static_cast<qsizetype>(seconds * rate);
    QByteArray out(n * 2, Qt::Uninitialized);
    double phase[kDigits] = {0, 0, 0};
    for (qsizetype i = 0; i < n; ++i) {
      const auto segment = static_cast<int>(std::floor(double(i) / rate / kSegmentSeconds)) % kPeriodSegments;
      double v = 0;
      for (int d = 0; d < kDigits; ++d) {
        const int value = (segment >> (4 * d)) & 0xf;
        // Phase runs on across segments: no click at a step.
        phase[d] += 2 * M_PI * frequency(d, value) / rate;
        if (phase[d] > 2 * M_PI) phase[d] -= 2 * M_PI;
        v += std::sin(phase[d]);
      }
      qToLittleEndian<qint16>(static_cast<qint16>(std::lround(v * amplitude * 32767.0)), out.data() + 2 * i);
    }
    return out;
  }

  // One stretch of a recording that follows the sound: recording sample p
  // (p in [begin, end)) is the sound's moment p / rate + offset seconds.
  struct Piece {
    std::int64_t begin = 0, end = 0;  // samples of the recording
    double offset = 0;                // seconds
    int steps = 0;                    // segment steps seen in it
    double soundBegin(int rate) const { return double(begin) / rate + offset; }
    double soundEnd(int rate) const { return double(end) / rate + offset; }
  };

  // The pieces of a mono recording at `rate`, in the recording's order.
  // A piece needs at least two segment steps (about 0.1 s of sound) to be
  // told; shorter scraps are left out.
  static std::vector<Piece> decode(const std::vector<std::int16_t>& samples, int rate) {
    const int window = rate / 50;  // 20 ms
    const int hop = rate / 200;    // 5 ms
    struct Label {
      std::int64_t center;
      int segment;  // -1: silence or no clear tone
    };
    std::vector<Label> labels;
    for (std::int64_t at = 0; at + window <= static_cast<std::int64_t>(samples.size()); at += hop) {
      double energy = 0;
      for (int i = 0; i < window; ++i) energy += double(samples[at + i]) * samples[at + i];
      int segment = 0;
      bool clear = energy / window > 40.0 * 40.0;
      for (int d = 0; d < kDigits && clear; ++d) {
        double best = -1, second = -1;
        int bestValue = 0;
        for (int v = 0; v < kBase; ++v) {
          const double p = power(samples.data() + at, window, frequency(d, v) / rate);
          if (p > best) {
            second = best;
            best = p;
            bestValue = v;
          } else if (p > second) {
            second = p;
          }
        }
        if (best < 4 * second) clear = false;
        segment |= bestValue << (4 * d);
      }
      labels.push_back({at + window / 2, clear ? segment : -1});
    }

    // Steps: the label moves from segment k to k + 1 between two windows
    // (those in between hold both and tell neither). The sound's moment
    // (k + 1) * 0.1 s lies midway between their centres.
    struct Step {
      std::int64_t at;
      double offset;
    };
    std::vector<Step> steps;
    int last = -1;
    std::int64_t lastCenter = 0;
    for (const Label& l : labels) {
      if (l.segment < 0) continue;
      if (last >= 0 && l.segment == (last + 1) % kPeriodSegments && l.center - lastCenter <= window + hop) {
        const std::int64_t mid = (l.center + lastCenter) / 2;
        steps.push_back({mid, l.segment * kSegmentSeconds - double(mid) / rate});
      }
      last = l.segment;
      lastCenter = l.center;
    }

    // Consecutive steps with the same offset belong to one piece; a piece
    // needs two of them.
    std::vector<Piece> pieces;
    for (size_t i = 0; i < steps.size();) {
      size_t j = i + 1;
      while (j < steps.size() && std::abs(steps[j].offset - steps[j - 1].offset) < 0.012) ++j;
      if (j - i >= 2) {
        std::vector<double> offsets;
        for (size_t k = i; k < j; ++k) offsets.push_back(steps[k].offset);
        std::sort(offsets.begin(), offsets.end());
        Piece p;
        p.begin = steps[i].at;
        p.end = steps[j - 1].at;
        p.offset = offsets[offsets.size() / 2];
        p.steps = static_cast<int>(offsets.size());
        pieces.push_back(p);
      }
      i = j;
    }

    // A piece reaches out from its first and last step as far as the
    // recording carries its segments on (up to one segment either way).
    const auto segmentSamples = static_cast<std::int64_t>(kSegmentSeconds * rate);
    for (size_t i = 0; i < pieces.size(); ++i) {
      Piece& p = pieces[i];
      const std::int64_t floor = i > 0 ? pieces[i - 1].end : 0;
      const std::int64_t ceiling = i + 1 < pieces.size() ? pieces[i + 1].begin : static_cast<std::int64_t>(samples.size());
      std::int64_t begin = p.begin, end = p.end;
      for (const Label& l : labels) {
        if (l.segment < 0) continue;
        const double sound = double(l.center) / rate + p.offset;
        const int expected = static_cast<int>(std::floor(sound / kSegmentSeconds + 1e-9)) % kPeriodSegments;
        if (l.segment != expected) continue;
        if (l.center < p.begin && l.center >= p.begin - segmentSamples && l.center - window / 2 >= floor)
          begin = std::min(begin, l.center - window / 2);
        if (l.center > p.end && l.center <= p.end + segmentSamples && l.center + window / 2 <= ceiling)
          end = std::max(end, l.center + window / 2);
      }
      p.begin = std::max<std::int64_t>(begin, 0);
      p.end = std::min<std::int64_t>(end, static_cast<std::int64_t>(samples.size()));
    }
    return pieces;
  }

  // Samples of a 16-bit little-endian PCM byte array.
  static std::vector<std::int16_t> samplesOf(const QByteArray& pcm) {
    std::vector<std::int16_t> out(static_cast<size_t>(pcm.size() / 2));
    for (size_t i = 0; i < out.size(); ++i) out[i] = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
    return out;
  }

 private:
  // Goertzel power of `n` samples at `cycles` per sample.
  static double power(const std::int16_t* x, int n, double cycles) {
    const double k = 2 * std::cos(2 * M_PI * cycles);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
      const double s0 = x[i] + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
  }
};

}  // namespace norvo::testing
