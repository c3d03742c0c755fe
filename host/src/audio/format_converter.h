#pragma once
// Turns one device packet into mono float samples at the session's rate.

#include <vector>

#include "audio/audio_backend.h"

namespace norvo::audio {

// Where linear interpolation stands between packets of one stream.
struct ResampleState {
  double position = 0.0;  // of the next output sample, in input samples from the next packet's start
  float previous = 0.0f;  // last input sample of the previous packet
  bool primed = false;
};

// Down-mixes every frame to the mean of its channels and, when the device
// rate differs from trunc(targetRate), resamples with linear interpolation.
// With a state the stream is resampled as one signal: a packet continues
// where the previous one ended, so packet edges add no clicks and the rate
// stays exact. Formats other than 32-bit float and 16-bit integer give an
// empty result.
std::vector<float> ConvertPacket(const DeviceFormat& format, const CapturePacket& packet, double targetRate,
                                 ResampleState* state = nullptr);

}  // namespace norvo::audio
