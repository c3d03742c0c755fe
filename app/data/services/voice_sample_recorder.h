#pragma once
// The microphone recorder of the voice-sample screens: one take at a time
// into an AAC-LC .m4a file (128 kbit/s, 44.1 kHz, stereo, no gain control,
// echo cancellation or noise suppression), and the private folder the takes
// live in until they are uploaded.

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QMediaRecorder;

namespace norvo {

class VoiceSampleRecorder {
 public:
  virtual ~VoiceSampleRecorder() = default;
  // Starts a take into `path`; completes once the microphone records, and
  // throws when it cannot.
  virtual QCoro::Task<> start(QString path) = 0;
  // Ends the take: the path of the written file, or nothing when none was
  // written.
  virtual QCoro::Task<std::optional<QString>> stop() = 0;

  // The recorder the screens use unless a test installs a factory.
  static std::unique_ptr<VoiceSampleRecorder> create();
  using Factory = std::function<std::unique_ptr<VoiceSampleRecorder>()>;
  static void setFactory(Factory factory);
};

// Qt Multimedia over the default microphone (GStreamer and PulseAudio).
class QtVoiceSampleRecorder final : public VoiceSampleRecorder {
 public:
  // How long a start waits for the microphone's first audio.
  static constexpr int kFirstAudioTimeoutMs = 8000;

  QtVoiceSampleRecorder();
  ~QtVoiceSampleRecorder() override;
  QCoro::Task<> start(QString path) override;
  QCoro::Task<std::optional<QString>> stop() override;

 private:
  struct Parts;
  std::shared_ptr<Parts> parts_;
};

// Takes live in a folder only this user can enter, each under a new name
// nobody can guess, so no other local user can read a take or slip a file
// or link in its place.
class VoiceSampleTakes {
 public:
  VoiceSampleTakes() = delete;
  static constexpr int64_t kStaleAfterMs = 24LL * 60 * 60 * 1000;

  // "voice_samples" in the app's data folder, created 0700; throws when it
  // cannot be made private (a link, another owner). Every preparation clears
  // the stale takes there: those older than a day, and any that no running
  // screen holds (left by a crash or another run).
  static QString folder();
  // Creates an empty 0600 file "audio_<epoch ms>_<random>.m4a" there,
  // exclusively, and gives its path; the take is held until removed.
  static QString newTakePath();
  // Removes a take (and lets go of it); false when it was not there.
  static bool remove(const QString& path);
  // Whether `name` has the form `newTakePath` gives its files
  // ("audio_" ... ".m4a").
  static bool isTakeFileName(const QString& name);
};

}  // namespace norvo
