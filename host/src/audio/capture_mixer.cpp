#include "audio/capture_mixer.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

namespace norvo::audio {

namespace {
constexpr double kAlignLimitSeconds = 2.0;
// How long the side that runs waits for the other one at the start: one
// packet of a source that opened at the same moment.
constexpr double kStartAllowanceSeconds = 0.05;
constexpr double kTicksPerSecond = 10'000'000.0;
// Silence that pushes out what the voice processor still holds: its frame
// not yet complete, the frame it runs behind, and its filters' delay.
constexpr double kProcessorFlushSeconds = 0.03;
float Clamp(float x) { return std::clamp(x, -1.0f, 1.0f); }
}  // namespace

PeakLimiter::PeakLimiter(double sampleRate)
    : release_(sampleRate > 0 ? static_cast<float>(std::exp(-1.0 / (kReleaseSeconds * sampleRate))) : 0.0f) {}

float PeakLimiter::Process(float x) {
  // A broken sample must not stick in the envelope and silence the rest.
  if (!std::isfinite(x)) x = 0.0f;
  envelope_ = std::max(std::abs(x), envelope_ * release_);
  return envelope_ > kCeiling ? x * (kCeiling / envelope_) : x;
}

CaptureMixer::CaptureMixer(MixedBlockSink& writer, int channels, double sampleRate,
                           std::unique_ptr<VoiceProcessor> processor, WallClockMs clock)
    : writer_(writer),
      channels_(channels == 2 ? 2 : 1),
      sampleRate_(sampleRate),
      driftAllowance_(static_cast<std::size_t>(std::trunc(sampleRate * 0.2))),
      startAllowance_(static_cast<std::size_t>(std::trunc(sampleRate * kStartAllowanceSeconds))),
      statsWindow_(static_cast<std::size_t>(std::trunc(sampleRate))),
      processorFlush_(static_cast<std::size_t>(std::trunc(sampleRate * kProcessorFlushSeconds))),
      processor_(std::move(processor)),
      clock_(clock ? std::move(clock) : WallClockMs([] { return QDateTime::currentMSecsSinceEpoch(); })),
      micLimiter_(sampleRate),
      outLimiters_{PeakLimiter(sampleRate), PeakLimiter(sampleRate)} {}

void CaptureMixer::DropFront(std::vector<float>& v, std::size_t n) {
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

void CaptureMixer::AddMicrophone(const std::vector<float>& samples, std::uint64_t timestamp) {
  std::lock_guard lock(mutex_);
  if (firstMicTs_ == 0 && timestamp != 0) {
    firstMicTs_ = timestamp;
    AlignStarts();
  }
  micStarted_ = micStarted_ || !samples.empty();
  mic_.reserve(mic_.size() + samples.size());
  for (float s : samples) {
    const float g = s * kMicGain;
    mic_.push_back(micLimiter_.Process(g));
    rawMicEnergy_ += static_cast<double>(g) * g;
  }
  rawMicCount_ += samples.size();
  Process();
}

void CaptureMixer::AddLoopback(const std::vector<float>& samples, std::uint64_t timestamp) {
  std::lock_guard lock(mutex_);
  if (firstLoopTs_ == 0 && timestamp != 0) {
    firstLoopTs_ = timestamp;
    AlignStarts();
  }
  if (!loopStarted_ && !samples.empty() && timestamp == 0 && loopPadded_ > 0) {
    // Without a capture time the playback is taken to have started with the
    // microphone: what silence already stood in for is left out.
    loopToDrop_ = loopPadded_;
  }
  loopStarted_ = loopStarted_ || !samples.empty();
  loop_.insert(loop_.end(), samples.begin(), samples.end());
  Process();
}

void CaptureMixer::Flush(bool bothSides) {
  std::lock_guard lock(mutex_);
  // Silence standing in for a side that has not started yet counts as its
  // padding, so its late start is still put in its place.
  if (mic_.size() > loop_.size()) {
    if (!loopStarted_) loopPadded_ += mic_.size() - loop_.size();
    loop_.resize(mic_.size(), 0.0f);
  } else if (bothSides && loop_.size() > mic_.size()) {
    if (!micStarted_) micPadded_ += loop_.size() - mic_.size();
    mic_.resize(loop_.size(), 0.0f);
  }
  if (bothSides && processor_ && mixingStarted_) {
    // The voice processor hands the microphone back a little late (whole
    // 10 ms frames, and its own filters): a little silence on both sides
    // pushes the last of the user's sound out, and keeps the sides lined
    // up for the resume.
    mic_.resize(mic_.size() + processorFlush_, 0.0f);
    loop_.resize(loop_.size() + processorFlush_, 0.0f);
  }
  Process();
}

void CaptureMixer::AlignStarts() {
  if (alignmentDone_ || firstMicTs_ == 0 || firstLoopTs_ == 0) return;
  alignmentDone_ = true;
  double d = (static_cast<double>(firstLoopTs_) - static_cast<double>(firstMicTs_)) / kTicksPerSecond;
  d = std::clamp(d, -kAlignLimitSeconds, kAlignLimitSeconds);
  const auto n = static_cast<std::size_t>(std::trunc(std::abs(d) * sampleRate_ + 0.5));
  // The later side is put where its first sample belongs, in silence the
  // earlier side's start was recorded against. The microphone loses nothing
  // to it: whatever the user said from the first moment stays; only
  // playback from before the microphone opened is left out.
  if (d > 0) {
    // The playback came later: silence before it, less what was already
    // mixed against silence in its place.
    if (n > loopPadded_) loop_.insert(loop_.end(), n - loopPadded_, 0.0f);
    loopToDrop_ = loopPadded_ > n ? loopPadded_ - n : 0;
  } else {
    // The playback came first: what it played before the microphone opened
    // goes, less what was already mixed against silence in the
    // microphone's place.
    loopToDrop_ = n > micPadded_ ? n - micPadded_ : 0;
  }
  micToDrop_ = 0;
}

void CaptureMixer::Process() {
  // A side that delivers nothing is replaced by silence once the other side
  // is more than the allowance ahead.
  // At the start, the microphone waits only one packet's time for the
  // playback: a playback source that opens late (the monitor of an idle
  // output takes up to half a second) joins when it comes, in its place
  // (AlignStarts), and silence stands in for it until then, without further
  // waits. Playback that comes first waits for the microphone as before: a
  // recording starts with the user, not with silence in their place.
  const std::size_t m = mic_.size(), l = loop_.size();
  const std::size_t micAllowance = loopStarted_ ? driftAllowance_ : loopPadded_ > 0 ? 0 : startAllowance_;
  if (m > l + micAllowance) {
    if (!loopStarted_) loopPadded_ += m - l;
    loop_.resize(m, 0.0f);
  } else if (l > m + driftAllowance_) {
    if (!micStarted_) micPadded_ += l - m;
    mic_.resize(l, 0.0f);
  }

  std::size_t drop = std::min(micToDrop_, mic_.size());
  DropFront(mic_, drop);
  micToDrop_ -= drop;
  drop = std::min(loopToDrop_, loop_.size());
  DropFront(loop_, drop);
  loopToDrop_ -= drop;

  const std::size_t b = std::min(mic_.size(), loop_.size());
  if (b == 0) return;
  mixingStarted_ = true;

  if (processor_) {
    processor_->ProcessRender(loop_.data(), b);
    if (processorOut_.size() < b + kProcessorHeadroom) processorOut_.resize(b + kProcessorHeadroom);
    const std::int32_t e = processor_->ProcessCapture(mic_.data(), b, processorOut_.data(), b + kProcessorHeadroom);
    if (e > 0) micProcessed_.insert(micProcessed_.end(), processorOut_.begin(), processorOut_.begin() + e);
  } else {
    micProcessed_.insert(micProcessed_.end(), mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(b));
  }
  loopAligned_.insert(loopAligned_.end(), loop_.begin(), loop_.begin() + static_cast<std::ptrdiff_t>(b));
  DropFront(mic_, b);
  DropFront(loop_, b);

  std::size_t c = std::min(micProcessed_.size(), loopAligned_.size());
  // Blocks end at statistics-window edges, so every report covers exactly one
  // second of mixed pairs.
  while (c > 0) {
    std::size_t n = c;
    if (statsWindow_ > 0) n = std::min<std::size_t>(n, statsWindow_ - mixedCount_);
    block_.clear();
    block_.reserve(n * static_cast<std::size_t>(channels_));
    for (std::size_t j = 0; j < n; ++j) {
      const float mv = micProcessed_[j];
      const float pv = loopAligned_[j];
      if (channels_ == 2) {
        block_.push_back(Clamp(outLimiters_[0].Process(mv)));
        block_.push_back(Clamp(outLimiters_[1].Process(pv)));
      } else {
        block_.push_back(Clamp(outLimiters_[0].Process(mv + pv)));
      }
      procMicEnergy_ += static_cast<double>(mv) * mv;
      loopEnergy_ += static_cast<double>(pv) * pv;
    }
    mixedCount_ += n;
    DropFront(micProcessed_, n);
    DropFront(loopAligned_, n);
    c -= n;

    if (statsWindow_ > 0 && mixedCount_ >= statsWindow_) {
      const double micRaw = rawMicCount_ > 0 ? std::sqrt(rawMicEnergy_ / static_cast<double>(rawMicCount_)) : 0.0;
      const double micProc = std::sqrt(procMicEnergy_ / static_cast<double>(mixedCount_));
      const double sys = std::sqrt(loopEnergy_ / static_cast<double>(mixedCount_));
      rawMicEnergy_ = procMicEnergy_ = loopEnergy_ = 0.0;
      rawMicCount_ = mixedCount_ = 0;
      const std::int64_t t = clock_();
      if (speakerActivity_) speakerActivity_(t, processor_ ? micProc : micRaw, sys);
      if (processor_) {
        VoiceProcessorStatistics stats;
        if (processor_->GetStatistics(stats) == 0 && statistics_)
          statistics_(stats.erle, stats.erl, stats.delay, micRaw, micProc);
      }
    }
    writer_.Append(block_.data(), block_.size());
  }
}

}  // namespace norvo::audio
