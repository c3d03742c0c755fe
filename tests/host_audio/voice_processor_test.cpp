// The voice processor against the real webrtc library.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "audio/voice_processor.h"

namespace norvo::audio {
namespace {

TEST(VoiceProcessor, OnlyTheSessionRateIsAccepted) {
  for (int rate : {16000, 48000, 0}) EXPECT_EQ(VoiceProcessor::Create({2, 0, 1, rate}), nullptr) << rate;
  EXPECT_NE(VoiceProcessor::Create({2, 0, 1, 24000}), nullptr);
}

TEST(VoiceProcessor, WholeFramesComeOutAndBadPointersAreRefused) {
  auto vp = VoiceProcessor::Create({2, 0, 1, 24000});
  ASSERT_TRUE(vp);
  std::vector<float> in(2400, 0.01f), out(2912);
  EXPECT_EQ(vp->ProcessCapture(nullptr, 10, out.data(), out.size()), -1);
  EXPECT_EQ(vp->ProcessCapture(in.data(), 10, nullptr, 10), -1);
  // Less than one 10 ms frame waits for the next call.
  EXPECT_EQ(vp->ProcessCapture(in.data(), 200, out.data(), out.size()), 0);
  // Output comes in whole 240-sample frames; nothing is lost over time.
  std::size_t total = 0;
  for (int i = 0; i < 10; ++i) {
    const auto n = vp->ProcessCapture(in.data(), in.size(), out.data(), out.size());
    ASSERT_GE(n, 0);
    EXPECT_EQ(n % 240, 0) << i;
    total += static_cast<std::size_t>(n);
  }
  EXPECT_GE(total + 480, 200 + 10 * in.size());
  // A small capacity leaves the rest queued for later calls.
  EXPECT_EQ(vp->ProcessCapture(in.data(), in.size(), out.data(), 100), 100);
  EXPECT_EQ(vp->firstFailureStatus(), 0);

  VoiceProcessorStatistics stats;
  EXPECT_EQ(vp->GetStatistics(stats), 0);
}

TEST(VoiceProcessor, CallsJoinSeamlesslyOneSampleBehind) {
  // The midpoint after a call's last sample needs the next call's first, so
  // that sample waits: the first 2400-sample call yields nine whole frames,
  // every later one ten.
  auto whole = VoiceProcessor::Create({2, 0, 1, 24000});
  auto pieces = VoiceProcessor::Create({2, 0, 1, 24000});
  ASSERT_TRUE(whole && pieces);
  std::vector<float> in(24000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.2f * float(std::sin(2 * M_PI * 300 * double(i) / 24000));
  std::vector<float> a, b, buf(2400 + 512);
  for (std::size_t i = 0; i < in.size(); i += 2400) {
    const auto n = whole->ProcessCapture(in.data() + i, 2400, buf.data(), buf.size());
    EXPECT_EQ(n, i == 0 ? 2160 : 2400) << i;
    a.insert(a.end(), buf.begin(), buf.begin() + std::max(n, 0));
  }
  // However the same audio is cut into calls, the library sees the same
  // frames and the output is the same, sample for sample.
  const std::size_t cuts[] = {1, 7, 239, 240, 241, 333, 1000, 2400};
  for (std::size_t i = 0, k = 0; i < in.size(); ++k) {
    const std::size_t n = std::min(cuts[k % std::size(cuts)], in.size() - i);
    const auto got = pieces->ProcessCapture(in.data() + i, n, buf.data(), buf.size());
    ASSERT_GE(got, 0);
    b.insert(b.end(), buf.begin(), buf.begin() + got);
    i += n;
  }
  ASSERT_EQ(a.size(), in.size() - 240);
  ASSERT_GE(b.size(), a.size() - 240);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
}

TEST(VoiceProcessor, CancelsAnEchoOfThePlayback) {
  auto vp = VoiceProcessor::Create({2, 0, 1, 24000});
  ASSERT_TRUE(vp);
  // Far end: speech-like bursts (a few harmonics with a wandering pitch and
  // syllable envelope) plus a little noise; the microphone hears it through a
  // short room path, 30 ms late and 6 dB down.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  const int rate = 24000, seconds = 10, delay = 720;
  std::vector<float> far(rate * seconds), mic(rate * seconds, 0.0f);
  double phase = 0;
  for (int i = 0; i < rate * seconds; ++i) {
    const double t = double(i) / rate;
    const double pitch = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * pitch / rate;
    const double env = std::pow(std::max(0.0, std::sin(2 * M_PI * 2.5 * t)), 2);
    float v = 0;
    for (int h = 1; h <= 6; ++h) v += float(std::sin(h * phase) / h);
    far[i] = 0.25f * float(env) * v + noise(rng);
  }
  for (int i = delay; i < rate * seconds; ++i) mic[i] = 0.5f * far[i - delay] + 0.3f * far[i - delay - 24 >= 0 ? i - delay - 24 : 0];

  std::vector<float> out;
  std::vector<float> buf(240 + 512);
  for (int i = 0; i + 240 <= rate * seconds; i += 240) {
    vp->ProcessRender(far.data() + i, 240);
    const auto n = vp->ProcessCapture(mic.data() + i, 240, buf.data(), buf.size());
    ASSERT_GE(n, 0);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(vp->firstFailureStatus(), 0) << "the library refused a frame";

  // Compare the last 4 s, after the canceller has converged.
  auto energy = [](const float* p, std::size_t n) {
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += double(p[i]) * p[i];
    return e;
  };
  const std::size_t span = 4 * rate;
  ASSERT_GE(out.size(), span);
  const double in = energy(mic.data() + mic.size() - span, span);
  const double left = energy(out.data() + out.size() - span, span);
  const double attenuationDb = 10 * std::log10(in / std::max(left, 1e-12));
  EXPECT_GE(attenuationDb, 10.0);
  RecordProperty("echo_attenuation_db", std::to_string(attenuationDb));

  VoiceProcessorStatistics stats;
  ASSERT_EQ(vp->GetStatistics(stats), 0);
  std::printf("echo attenuation %.1f dB, erle %.1f, erl %.1f, delay %d ms\n", attenuationDb, stats.erle, stats.erl,
              stats.delay);
}

}  // namespace
}  // namespace norvo::audio
