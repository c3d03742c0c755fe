/*
 * Runs the WebRTC audio-processing module on 24 kHz mono float streams. Each input is converted to
 * 16-bit and doubled to the library's 48 kHz by inserting midpoints, then cut into 480-sample
 * frames. Playback reference frames go to ProcessReverseStream, and only when echo cancellation is
 * configured; microphone frames go to ProcessStream. Processed capture frames are halved back to
 * 24 kHz by averaging sample pairs and queued until the caller reads them. Each path keeps its own
 * leftover samples between calls, and only the first failing library status is logged.
 */
#include "audio/voice_processor.h"

#include <QDebug>
#include <algorithm>
#include <cmath>
#include <new>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#include "platform/diagnostics.h"

namespace norvo::audio {

namespace {
constexpr int kLibraryRate = 48000;
// 480 samples at 48000 Hz make the 10 ms frames the library processes.
constexpr std::size_t kFrame = 480;
// The library marks an echo metric it has not measured yet with this floor.
constexpr int kMissingMetric = -100;

// Summed as int so the addition cannot overflow int16. The division truncates toward zero, so
// Midpoint(3, -4) is 0.
std::int16_t Midpoint(std::int16_t a, std::int16_t b) {
  return static_cast<std::int16_t>((static_cast<int>(a) + static_cast<int>(b)) / 2);
}
}  // namespace

// Scales by 32768 and clamps: 1.0 gives 32767, -1.0 gives -32768, 0.5 gives 16384. NaN fails the
// comparison, reaches the first branch and yields 0.
std::int16_t FloatToPcm16(float x) {
  const float y = x * 32768.0f;
  if (!(y < 32767.0f)) return std::isnan(y) ? 0 : 32767;
  if (y < -32768.0f) return -32768;
  return static_cast<std::int16_t>(y);
}

VoiceProcessor::VoiceProcessor(const VoiceProcessorConfig& config) : config_(config) {}

VoiceProcessor::~VoiceProcessor() = default;

std::unique_ptr<VoiceProcessor> VoiceProcessor::Create(const VoiceProcessorConfig& config) {
  // Only 24000 Hz input is accepted. Any later library failure also returns null, and the partly
  // built processor is destroyed.
  if (config.sampleRate != 24000) return nullptr;
  std::unique_ptr<VoiceProcessor> vp(new (std::nothrow) VoiceProcessor(config));
  if (!vp) return nullptr;

  webrtc::Config extra;
  // Our two streams come from different clocks and are only coarsely aligned,
  // so let the canceller find the delay itself and use its longer filter.
  extra.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  extra.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  vp->apm_.reset(webrtc::AudioProcessing::Create(extra));
  if (!vp->apm_) return nullptr;
  auto* apm = vp->apm_.get();
  using AP = webrtc::AudioProcessing;
  // Input, output and reverse streams all run at 48 kHz mono, which is why both paths upsample.
  if (apm->Initialize(kLibraryRate, kLibraryRate, kLibraryRate, AP::kMono, AP::kMono, AP::kMono) != AP::kNoError)
    return nullptr;

  apm->high_pass_filter()->Enable(false);
  apm->level_estimator()->Enable(false);
  apm->voice_detection()->Enable(false);
  apm->echo_control_mobile()->Enable(false);

  if (config.echoCancellation != 0) {
    auto* ec = apm->echo_cancellation();
    ec->enable_drift_compensation(false);
    ec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    ec->enable_metrics(true);
    ec->enable_delay_logging(true);
    if (ec->Enable(true) != AP::kNoError) return nullptr;
  }
  if (config.noiseSuppression > 0) {
    static constexpr webrtc::NoiseSuppression::Level kLevels[] = {
        webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh};
    // Maps 1 to kLow, 2 to kModerate, and 3 or more to kHigh. Values of 0 or less never reach
    // here.
    const int level = std::min(std::max(config.noiseSuppression - 1, 0), 2);
    apm->noise_suppression()->set_level(kLevels[level]);
    if (apm->noise_suppression()->Enable(true) != AP::kNoError) return nullptr;
  }
  if (config.gainControl != 0) {
    // The analog mode would need the device's volume fed back every frame,
    // which we do not have; the digital mode works on the samples alone.
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(true);
  }
  return vp;
}

void VoiceProcessor::NoteStatus(int status, const char* what) {
  // Only the first nonzero status is kept and logged, so a library failing on every frame logs
  // once.
  if (status == 0 || firstFailure_ != 0) return;
  firstFailure_ = status;
  qCWarning(lcHostAudio).noquote() << "[VoiceProcessor]" << what << "failed | status=" << status;
}

// Each new sample emits the previously held sample followed by the midpoint toward the new one, so
// output lags by one sample. Example: first inputs a, b, c give a, mid(a,b), b, mid(b,c), with c
// held. So the first call yields 2(n-1) samples and later calls 2n.
void VoiceProcessor::Upsample(const float* in, std::size_t count, std::deque<std::int16_t>& queue,
                              std::int16_t& held, bool& holding) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::int16_t x = FloatToPcm16(in[i]);
    if (holding) {
      queue.push_back(held);
      queue.push_back(Midpoint(held, x));
    }
    held = x;
    holding = true;
  }
}

void VoiceProcessor::ProcessRender(const float* samples, std::size_t count) {
  // Without echo cancellation the render queue is never filled.
  if (!samples || count == 0 || config_.echoCancellation == 0) return;
  Upsample(samples, count, renderIn_, renderHeld_, renderHolding_);
  webrtc::AudioFrame frame;
  while (renderIn_.size() >= kFrame) {
    frame.sample_rate_hz_ = kLibraryRate;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = kFrame;
    std::copy_n(renderIn_.begin(), kFrame, frame.data_);
    renderIn_.erase(renderIn_.begin(), renderIn_.begin() + kFrame);
    NoteStatus(apm_->ProcessReverseStream(&frame), "render frame");
  }
}

std::int32_t VoiceProcessor::ProcessCapture(const float* input, std::size_t count, float* output, std::size_t capacity) {
  // With count zero the call still returns output that is already pending.
  if (!input || !output) return -1;
  Upsample(input, count, captureIn_, captureHeld_, captureHolding_);
  webrtc::AudioFrame frame;
  while (captureIn_.size() >= kFrame) {
    frame.sample_rate_hz_ = kLibraryRate;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = kFrame;
    std::copy_n(captureIn_.begin(), kFrame, frame.data_);
    captureIn_.erase(captureIn_.begin(), captureIn_.begin() + kFrame);
    // The streams are aligned before they get here; without a delay the 0.3
    // library refuses the frame and returns it untouched.
    apm_->set_stream_delay_ms(0);
    NoteStatus(apm_->ProcessStream(&frame), "capture frame");
    // Averaging pairs turns each 480-sample frame into 240 samples, 10 ms at 24 kHz.
    for (std::size_t k = 0; k + 1 < kFrame; k += 2) captureOut_.push_back(Midpoint(frame.data_[k], frame.data_[k + 1]));
  }
  // captureOutHead_ is the read position in captureOut_. Samples beyond capacity stay queued for
  // the next call.
  const std::size_t available = captureOut_.size() - captureOutHead_;
  const std::size_t n = std::min(capacity, available);
  for (std::size_t i = 0; i < n; ++i) output[i] = static_cast<float>(captureOut_[captureOutHead_ + i]) * (1.0f / 32768.0f);
  captureOutHead_ += n;
  // Fully read output is cleared outright. Otherwise the read prefix is erased only once it passes
  // 4096 samples, rather than on every call.
  if (captureOutHead_ == captureOut_.size()) {
    captureOut_.clear();
    captureOutHead_ = 0;
  } else if (captureOutHead_ > 4096) {
    captureOut_.erase(captureOut_.begin(), captureOut_.begin() + static_cast<std::ptrdiff_t>(captureOutHead_));
    captureOutHead_ = 0;
  }
  return static_cast<std::int32_t>(n);
}

std::int32_t VoiceProcessor::GetStatistics(VoiceProcessorStatistics& stats) {
  // Fields start at their defaults. A metric at or below the library's floor, or a negative delay
  // median, leaves them that way, and the call returns 0 in every case.
  stats = VoiceProcessorStatistics{};
  if (!apm_ || config_.echoCancellation == 0) return 0;
  auto* ec = apm_->echo_cancellation();
  webrtc::EchoCancellation::Metrics metrics{};
  if (ec->GetMetrics(&metrics) == webrtc::AudioProcessing::kNoError) {
    if (metrics.echo_return_loss_enhancement.average > kMissingMetric)
      stats.erle = metrics.echo_return_loss_enhancement.average;
    if (metrics.echo_return_loss.average > kMissingMetric) stats.erl = metrics.echo_return_loss.average;
  }
  int median = -1, stdDev = -1;
  if (ec->GetDelayMetrics(&median, &stdDev) == webrtc::AudioProcessing::kNoError && median >= 0) stats.delay = median;
  return 0;
}

}  // namespace norvo::audio
