#pragma once
// Turns the mixed signal into 16-bit PCM and cuts it two ways: 0.1 s frames
// that go to the app at once with their level, and 0.5 s raw chunk files in
// <documents>/audio_raw/<sessionId>/<sessionId>_<epoch ms>.raw that the app
// keeps as insurance.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvo::audio {

// Receives the mixer's blocks.
class MixedBlockSink {
 public:
  virtual ~MixedBlockSink() = default;
  virtual void Append(const float* samples, std::size_t count) = 0;
};

// Where the writer's events go. Frames and levels are reported with the
// writer's lock held and chunks from the writer's file thread, so an
// implementation may only post (the task queue's lock comes after ours).
// Every chunk is reported once, in the order the chunks were cut: ready when
// its file is on disk, lost (with the id its file would have had and its
// length in bytes) when it could not be written or was dropped.
class ChunkEvents {
 public:
  virtual ~ChunkEvents() = default;
  virtual void PostAudioData(std::vector<std::uint8_t> bytes, std::string sessionId) = 0;
  virtual void PostAmplitude(double amplitude, double db) = 0;
  virtual void PostChunkReady(std::string chunkId, std::string sessionId) = 0;
  virtual void PostChunkLost(std::string chunkId, std::string sessionId, std::int64_t bytes) = 0;
  virtual void StoreLastLevel(double level) = 0;
};

class ChunkWriter final : public MixedBlockSink {
 public:
  using WallClockMs = std::function<std::int64_t()>;

  // `documentsDir` holds "audio_raw"; empty means the user's documents folder.
  // The session folder is made at once.
  ChunkWriter(std::string sessionId, double sampleRate, ChunkEvents& events, int channels,
              std::string documentsDir = {}, WallClockMs clock = {});

  // Waits for the chunk files still queued to be written.
  ~ChunkWriter() override;
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  void Append(const float* samples, std::size_t count) override;

  // UI thread, at the end of a capture: posts the audio short of a whole
  // block, so the recording's last moments reach the app's live upload and
  // not only the last chunk file.
  void FlushAudio();
  // UI thread: queues pending chunk samples as a (short) chunk file of the
  // current session. Frame samples stay.
  void Flush();
  // Waits until every chunk file queued so far has been written (or failed)
  // and announced.
  void WaitWritten();
  // UI thread: flushes, then continues under a new session id and folder.
  void SwitchSession(std::string sessionId);

  void SetPaused(bool paused) { paused_.store(paused); }

  std::size_t chunkSize() const { return chunkSize_; }
  std::size_t frameSize() const { return frameSize_; }
  std::string folder() const;

 private:
  void EnsureFolder();
  void FlushLocked();
  void EmitFrames();
  void EmitChunks();
  void WriteChunkFile(const std::int16_t* samples, std::size_t count);

  // A complete chunk waiting for the file thread. A dropped one keeps its
  // place, without its samples, so its loss is reported in order.
  struct PendingFile {
    std::string folder;
    std::string sessionId;
    std::int64_t stamp = 0;
    std::vector<std::int16_t> samples;
    std::size_t sampleCount = 0;
    bool dropped = false;
  };
  void FileThread();
  void WriteFile(PendingFile& file);
  // `why` is logged; nothing for a drop, which was logged when it happened.
  void ReportLost(const PendingFile& file, const std::string& why);

  mutable std::mutex mutex_;
  std::string sessionId_;
  const double sampleRate_;
  ChunkEvents& events_;
  const int channels_;
  const std::size_t chunkSize_;
  const std::size_t frameSize_;
  const std::string documentsDir_;
  WallClockMs clock_;
  std::string folder_;  // empty when no session folder could be made
  std::vector<std::int16_t> chunkBuffer_;
  std::vector<std::int16_t> frameBuffer_;
  std::int64_t lastStamp_ = 0;  // highest stamp handed out, seeded from the folder
  std::atomic<bool> paused_{false};

  // Files are written and synced on their own thread, so a slow disk never
  // holds up the capture threads (which hold the mixer's lock).
  std::mutex filesMutex_;  // after mutex_
  std::condition_variable filesCv_;
  std::deque<PendingFile> files_;
  std::size_t filesWithSamples_ = 0;  // entries of files_ not dropped
  bool fileBusy_ = false;
  bool closing_ = false;
  std::int64_t lastWritten_ = 0;  // file thread only
  std::thread fileThread_;
};

// The highest stamp among "<sessionId>_<stamp>.raw" files in `folder`, 0 when
// there is none.
std::int64_t HighestChunkStamp(const std::string& folder, const std::string& sessionId);

// The writer's float to 16-bit conversion: x * 32767, clamped, truncated.
std::int16_t MixToPcm16(float x);

}  // namespace norvo::audio
