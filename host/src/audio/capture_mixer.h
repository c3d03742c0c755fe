#pragma once
// Joins microphone and playback into the recorded signal: gains the
// microphone, lines up the first samples of both sides, pads a side that
// stalls, runs the microphone through the voice processor, and mixes to mono
// or to microphone-left / playback-right. Reports both sides' levels once per
// second of mixed audio.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/chunk_writer.h"
#include "audio/voice_processor.h"

namespace norvo::audio {

// Keeps a signal below full scale without clipping it: the gain follows the
// signal's peak envelope down at once and comes back up over the release
// time, so the waveform keeps its shape. A signal that stays below the
// ceiling passes unchanged, sample for sample.
class PeakLimiter {
 public:
  // -1 dBFS: loud speech ends here, never at full scale.
  static constexpr float kCeiling = 0.8912509f;
  static constexpr double kReleaseSeconds = 0.2;

  explicit PeakLimiter(double sampleRate);
  float Process(float x);
  // 1 while the signal stays below the ceiling.
  float gain() const { return envelope_ > kCeiling ? kCeiling / envelope_ : 1.0f; }

 private:
  float release_;
  float envelope_ = 0.0f;
};

class CaptureMixer {
 public:
  using SpeakerActivityCallback = std::function<void(std::int64_t t, double mic, double sys)>;
  using StatisticsCallback =
      std::function<void(double erle, double erl, std::int32_t delay, double micRaw, double micProc)>;
  using WallClockMs = std::function<std::int64_t()>;

  static constexpr float kMicGain = 4.0f;
  static constexpr std::size_t kProcessorHeadroom = 512;

  CaptureMixer(MixedBlockSink& writer, int channels, double sampleRate, std::unique_ptr<VoiceProcessor> processor,
               WallClockMs clock = {});

  void SetSpeakerActivityCallback(SpeakerActivityCallback cb) { speakerActivity_ = std::move(cb); }
  void SetStatisticsCallback(StatisticsCallback cb) { statistics_ = std::move(cb); }

  // Capture threads.
  void AddMicrophone(const std::vector<float>& samples, std::uint64_t timestamp);
  void AddLoopback(const std::vector<float>& samples, std::uint64_t timestamp);

  // After both streams stopped: the microphone audio still waiting for its
  // playback partner is mixed against silence, so the recording holds the
  // user up to the stop. At a pause (`bothSides`) the playback that ran
  // ahead is mixed against silence too, and so is what the voice processor
  // still holds (a few tens of milliseconds of silence follow it): both
  // sides end at the press, and after the resume they start together again.
  void Flush(bool bothSides = false);

  bool hasVoiceProcessor() const { return processor_ != nullptr; }

 private:
  void AlignStarts();
  void Process();
  static void DropFront(std::vector<float>& v, std::size_t n);

  std::mutex mutex_;
  MixedBlockSink& writer_;
  const int channels_;
  const double sampleRate_;
  const std::size_t driftAllowance_;
  const std::size_t startAllowance_;
  const std::size_t statsWindow_;
  const std::size_t processorFlush_;
  std::unique_ptr<VoiceProcessor> processor_;
  WallClockMs clock_;
  SpeakerActivityCallback speakerActivity_;
  StatisticsCallback statistics_;

  // The microphone's gain backs off before the voice processor, which would
  // otherwise clip loud speech itself; the output's limiters catch what the
  // sum of both sides (or the playback alone) takes past the ceiling.
  PeakLimiter micLimiter_;
  PeakLimiter outLimiters_[2];
  std::vector<float> mic_, loop_, micProcessed_, loopAligned_, processorOut_, block_;
  std::uint64_t firstMicTs_ = 0, firstLoopTs_ = 0;
  bool alignmentDone_ = false, mixingStarted_ = false;
  // Whether a side has delivered anything yet, and the silence that stood in
  // for it until then.
  bool micStarted_ = false, loopStarted_ = false;
  std::size_t micPadded_ = 0, loopPadded_ = 0;
  std::size_t micToDrop_ = 0, loopToDrop_ = 0;
  double rawMicEnergy_ = 0.0;
  std::uint64_t rawMicCount_ = 0;
  double procMicEnergy_ = 0.0, loopEnergy_ = 0.0;
  std::uint64_t mixedCount_ = 0;
};

}  // namespace norvo::audio
