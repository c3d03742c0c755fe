// Processing cost of the host's audio path per second of recorded audio and
// per 10 ms frame: packet conversion and resampling of both sources, the voice
// processor, the mix and the chunk files, and the voice processor by itself.

#include <benchmark/benchmark.h>

#include <QLoggingCategory>
#include <QTemporaryDir>
#include <cmath>

#include "audio/capture_mixer.h"
#include "audio/chunk_writer.h"
#include "audio/format_converter.h"
#include "audio/voice_processor.h"

namespace {

using namespace norvo::audio;

struct NullEvents final : ChunkEvents {
  void PostAudioData(std::vector<std::uint8_t>, std::string) override {}
  void PostAmplitude(double, double) override {}
  void PostChunkReady(std::string, std::string) override {}
  void PostChunkLost(std::string, std::string, std::int64_t) override {}
  void StoreLastLevel(double) override {}
};

// One second of audio in 10 ms packets at `rate`, every channel alike:
// speech-like microphone, music-like playback.
std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>> OneSecondOfPackets(int rate, int channels) {
  const int frames = rate / 100;
  std::vector<std::vector<float>> mic(100), loop(100);
  for (int p = 0; p < 100; ++p) {
    mic[p].resize(static_cast<std::size_t>(frames * channels));
    loop[p].resize(static_cast<std::size_t>(frames * channels));
    for (int i = 0; i < frames; ++i) {
      const double t = (p * frames + i) / static_cast<double>(rate);
      for (int c = 0; c < channels; ++c) {
        mic[p][static_cast<std::size_t>(i * channels + c)] = float(0.05 * std::sin(2 * M_PI * 180 * t));
        loop[p][static_cast<std::size_t>(i * channels + c)] = float(0.2 * std::sin(2 * M_PI * 440 * t));
      }
    }
  }
  return {std::move(mic), std::move(loop)};
}

void BM_HostAudioPathPerSecond(benchmark::State& state) {
  const bool withProcessor = state.range(0) != 0;
  QTemporaryDir dir;
  NullEvents events;
  ChunkWriter writer("0123456789abcdef01234567", 24000, events, 1, dir.path().toStdString());
  CaptureMixer mixer(writer, 1, 24000, withProcessor ? VoiceProcessor::Create({2, 0, 1, 24000}) : nullptr);

  // One second of 48 kHz stereo float in 10 ms packets, as a typical device
  // delivers it.
  const DeviceFormat format{DeviceFormat::Sample::Float32, 2, 48000, 32};
  const auto [micPackets, loopPackets] = OneSecondOfPackets(48000, 2);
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

// One 10 ms packet of each source through the whole path (conversion from
// the device format, mixer, voice processor, writer), against the voice
// processor alone on the same 10 ms: how much of the path the processor is.
void BM_HostAudioPathPer10msFrame(benchmark::State& state) {
  QTemporaryDir dir;
  NullEvents events;
  ChunkWriter writer("0123456789abcdef01234567", 24000, events, 1, dir.path().toStdString());
  CaptureMixer mixer(writer, 1, 24000, VoiceProcessor::Create({2, 0, 1, 24000}));
  const DeviceFormat format{DeviceFormat::Sample::Float32, 2, 48000, 32};
  const auto [micPackets, loopPackets] = OneSecondOfPackets(48000, 2);
  ResampleState micState, loopState;
  std::size_t frame = 0;
  for (auto _ : state) {
    const std::size_t p = frame++ % 100;
    mixer.AddMicrophone(ConvertPacket(format, {micPackets[p].data(), 480, false, 0}, 24000, &micState), 0);
    mixer.AddLoopback(ConvertPacket(format, {loopPackets[p].data(), 480, false, 0}, 24000, &loopState), 0);
  }
  writer.WaitWritten();
}
BENCHMARK(BM_HostAudioPathPer10msFrame)->Unit(benchmark::kMicrosecond);

void BM_VoiceProcessorAlonePer10msFrame(benchmark::State& state) {
  auto processor = VoiceProcessor::Create({2, 0, 1, 24000});
  const auto [micPackets, loopPackets] = OneSecondOfPackets(24000, 1);
  std::vector<float> out(240 + 512);
  std::size_t frame = 0;
  for (auto _ : state) {
    const std::size_t p = frame++ % 100;
    processor->ProcessRender(loopPackets[p].data(), 240);
    benchmark::DoNotOptimize(processor->ProcessCapture(micPackets[p].data(), 240, out.data(), out.size()));
  }
}
BENCHMARK(BM_VoiceProcessorAlonePer10msFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Audio here comes a thousand times faster than real time, so the disk
  // falls behind and the writer's drop warnings would bury the results.
  QLoggingCategory::setFilterRules(QStringLiteral("default.warning=false"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
