// Processing cost of the host's audio path per second of recorded audio:
// packet conversion and resampling of both sources, the voice processor, the
// mix and the chunk files.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cmath>

#include "audio/capture_mixer.h"
#include "audio/chunk_writer.h"
#include "audio/format_converter.h"

namespace {

using namespace norvo::audio;

struct NullEvents final : ChunkEvents {
  void PostAudioData(std::vector<std::uint8_t>, std::string) override {}
  void PostAmplitude(double, double) override {}
  void PostChunkReady(std::string, std::string) override {}
  void StoreLastLevel(double) override {}
};

void BM_HostAudioPathPerSecond(benchmark::State& state) {
  const bool withProcessor = state.range(0) != 0;
  QTemporaryDir dir;
  NullEvents events;
  ChunkWriter writer("0123456789abcdef01234567", 24000, events, 1, dir.path().toStdString());
  CaptureMixer mixer(writer, 1, 24000, withProcessor ? VoiceProcessor::Create({2, 0, 1, 24000}) : nullptr);

  // One second of 48 kHz stereo float in 10 ms packets, as a typical device
  // delivers it: speech-like microphone, music-like playback.
  const DeviceFormat format{DeviceFormat::Sample::Float32, 2, 48000, 32};
  std::vector<std::vector<float>> micPackets(100), loopPackets(100);
  for (int p = 0; p < 100; ++p) {
    micPackets[p].resize(960);
    loopPackets[p].resize(960);
    for (int i = 0; i < 480; ++i) {
      const double t = (p * 480 + i) / 48000.0;
      micPackets[p][2 * i] = micPackets[p][2 * i + 1] = float(0.05 * std::sin(2 * M_PI * 180 * t));
      loopPackets[p][2 * i] = loopPackets[p][2 * i + 1] = float(0.2 * std::sin(2 * M_PI * 440 * t));
    }
  }
  ResampleState micState, loopState;
  for (auto _ : state) {
    for (int p = 0; p < 100; ++p) {
      auto mic = ConvertPacket(format, {micPackets[p].data(), 480, false, 0}, 24000, &micState);
      mixer.AddMicrophone(mic, 0);
      auto loop = ConvertPacket(format, {loopPackets[p].data(), 480, false, 0}, 24000, &loopState);
      mixer.AddLoopback(loop, 0);
    }
  }
  // Each iteration is one second of audio, so the time per iteration is the
  // processing time per second of audio.
  state.counters["audio_seconds_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostAudioPathPerSecond)->Arg(1)->Arg(0)->ArgName("voice_processor")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
