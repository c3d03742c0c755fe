#pragma once
// Echo cancellation and noise suppression of the microphone against the
// playback, on webrtc-audio-processing. The library runs at 48000 Hz, mono,
// in 480-sample (10 ms) frames; the recording runs at 24000 Hz, so samples are
// converted up on the way in and down on the way out.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace norvo::audio {

struct VoiceProcessorConfig {
  std::int32_t noiseSuppression = 2;  // <= 0 off; else level min(max(n - 1, 0), 2): low, moderate, high
  std::int32_t gainControl = 0;       // non-zero: automatic gain on
  std::int32_t echoCancellation = 1;  // non-zero: echo canceller on
  std::int32_t sampleRate = 24000;    // only 24000 is supported
};

struct VoiceProcessorStatistics {
  double erle = -1.0;       // echo return loss enhancement, dB
  double erl = -1.0;        // echo return loss, dB
  std::int32_t delay = -1;  // delay estimate, ms
};

class VoiceProcessor {
 public:
  // None unless the sample rate is exactly 24000 and the library instance
  // could be made and configured.
  static std::unique_ptr<VoiceProcessor> Create(const VoiceProcessorConfig& config);
  ~VoiceProcessor();
  VoiceProcessor(const VoiceProcessor&) = delete;
  VoiceProcessor& operator=(const VoiceProcessor&) = delete;

  // Feeds playback samples as the echo reference. Nothing happens for a null
  // pointer, a zero count, or with echo cancellation off.
  void ProcessRender(const float* samples, std::size_t count);

  // Cleans microphone samples. Returns the number written to `output` (at most
  // `capacity`); fewer than given while a 10 ms frame is incomplete, -1 for a
  // null pointer. The last sample of every call is held back until the next
  // call brings its successor (see Upsample), so the output runs one frame
  // behind the input: a first call of 2400 samples returns 2160, every later
  // call of that size 2400. In return the library sees the same frames
  // however the audio is cut into calls.
  std::int32_t ProcessCapture(const float* input, std::size_t count, float* output, std::size_t capacity);

  // 0, with each value -1 where the library has none.
  std::int32_t GetStatistics(VoiceProcessorStatistics& stats);

  // The first non-zero status the library returned for a frame, 0 while all
  // frames went through.
  int firstFailureStatus() const { return firstFailure_; }

 private:
  explicit VoiceProcessor(const VoiceProcessorConfig& config);
  void NoteStatus(int status, const char* what);
  // 24000 -> 48000: each input sample, then the midpoint towards the next one.
  // The last sample of a call waits for its successor, so calls join seamlessly.
  void Upsample(const float* in, std::size_t count, std::deque<std::int16_t>& queue, std::int16_t& held, bool& holding);

  VoiceProcessorConfig config_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::deque<std::int16_t> captureIn_;
  std::deque<std::int16_t> renderIn_;
  std::vector<std::int16_t> captureOut_;
  std::size_t captureOutHead_ = 0;
  std::int16_t captureHeld_ = 0, renderHeld_ = 0;
  bool captureHolding_ = false, renderHolding_ = false;
  int firstFailure_ = 0;
};

// Float to 16 bit as the library takes it: scaled by 32768, clamped, truncated.
std::int16_t FloatToPcm16(float x);

}  // namespace norvo::audio
