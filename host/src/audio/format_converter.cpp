/*
 * Turns one capture packet into mono float samples at the target rate. Each frame becomes the mean
 * of its channels, with 16-bit values scaled by 1/32768. When the rates differ, the result is
 * linearly interpolated, either as one continuous stream through a ResampleState or within this
 * packet alone.
 */
#include "audio/format_converter.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace norvo::audio {

std::vector<float> ConvertPacket(const DeviceFormat& format, const CapturePacket& packet, double targetRate,
                                 ResampleState* state) {
  const std::size_t frames = packet.frames;
  // A non-positive channel count is read as one, so the division and stride stay defined.
  const int channels = format.channels <= 0 ? 1 : format.channels;
  const bool isFloat = format.sample == DeviceFormat::Sample::Float32;
  const bool isInt16 = format.sample == DeviceFormat::Sample::Int16;
  if (!isFloat && !isInt16) return {};

  // A silent packet or one with no data still yields zeros of its full length, so the stream keeps
  // its timing.
  std::vector<float> mono(frames, 0.0f);
  if (!packet.silent && packet.data) {
    if (isFloat) {
      const auto* in = static_cast<const float*>(packet.data);
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += in[i * channels + c];
        mono[i] = sum / static_cast<float>(channels);
      }
    } else {
      const auto* in = static_cast<const std::int16_t*>(packet.data);
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += static_cast<float>(in[i * channels + c]) * (1.0f / 32768.0f);
        mono[i] = sum / static_cast<float>(channels);
      }
    }
  }

  const auto target = static_cast<std::int64_t>(std::trunc(targetRate));
  // An empty packet returns here, so mono[0] and frames - 1 below are never reached with zero
  // frames.
  if (target <= 0 || format.sampleRate <= 0 || format.sampleRate == target || frames == 0) return mono;

  const double r = static_cast<double>(target) / static_cast<double>(format.sampleRate);
  if (state) {
    if (!state->primed) {
      state->previous = mono[0];
      state->primed = true;
    }
    const double step = 1.0 / r;
    const double last = static_cast<double>(frames - 1);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(frames) * r) + 2);
    double pos = state->position;
    // From 48000 to 16000 Hz the step is 3: 480 frames give positions 0, 3, …, 477, which is 160
    // outputs. The next position is 480, carried as 0.
    for (; pos <= last; pos += step) {
      const double fl = std::floor(pos);
      const double f = pos - fl;
      const auto k = static_cast<std::ptrdiff_t>(fl);  // -1 means the previous packet's last sample
      const float a = k < 0 ? state->previous : mono[static_cast<std::size_t>(k)];
      // b is read only when f > 0. Then floor(pos) is below last, so k + 1 stays in range.
      const float b = f > 0.0 ? mono[static_cast<std::size_t>(k + 1)] : a;
      out.push_back(static_cast<float>((1.0 - f) * a + f * b));
    }
    // The loop stops with pos above last, so the carried position is above -1 and k is never below
    // -1.
    state->position = pos - static_cast<double>(frames);
    state->previous = mono[frames - 1];
    return out;
  }
  // Without state, every packet starts at position 0. Near the end, mono[k1] repeats the last
  // sample, and any fractional output count is dropped.
  const auto outCount = static_cast<std::size_t>(std::trunc(static_cast<double>(frames) * r));
  std::vector<float> out(outCount);
  for (std::size_t i = 0; i < outCount; ++i) {
    const double p = static_cast<double>(i) / r;
    auto k = static_cast<std::size_t>(p);
    if (k >= frames) k = frames - 1;
    const double f = p - static_cast<double>(k);
    const std::size_t k1 = k + 1 < frames ? k + 1 : frames - 1;
    out[i] = static_cast<float>((1.0 - f) * mono[k] + f * mono[k1]);
  }
  return out;
}

}  // namespace norvo::audio
