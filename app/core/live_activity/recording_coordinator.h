#pragma once
// Where the desktop surfaces (tray, pill, meeting alerts) and the recording
// session service meet. The desktop side asks it to pause, resume, end or
// cancel without knowing the service; the service reports every start,
// progress tick, pause and end, which the coordinator mirrors in two flags and
// forwards to the tray.

#include <QCoroTask>
#include <cstdint>
#include <optional>
#include <string>

namespace norvo {

// Implemented by the recording session service.
class RecordingCoordinatorListener {
 public:
  virtual ~RecordingCoordinatorListener() = default;
  virtual QCoro::Task<> pauseRecording() = 0;
  virtual QCoro::Task<> resumeRecording() = 0;
  virtual QCoro::Task<> stopRecording(bool isAutoStop = false, std::optional<std::string> title = std::nullopt) = 0;
  virtual QCoro::Task<> discardRecording() = 0;
};

class RecordingCoordinator;

// Lock-screen style live activities do not exist on this platform: every
// operation completes at once without doing anything.
class LiveActivityService {
 public:
  explicit LiveActivityService(RecordingCoordinator* coordinator) : coordinator_(coordinator) {}
  QCoro::Task<> startLiveActivity() { co_return; }
  QCoro::Task<> updateLiveActivity() { co_return; }
  QCoro::Task<> endLiveActivity() { co_return; }
  RecordingCoordinator* coordinator() const { return coordinator_; }

 private:
  RecordingCoordinator* coordinator_;
};

class RecordingCoordinator {
 public:
  // The process-wide coordinator, created on first use.
  static RecordingCoordinator& instance();

  RecordingCoordinator();
  RecordingCoordinator(const RecordingCoordinator&) = delete;
  RecordingCoordinator& operator=(const RecordingCoordinator&) = delete;

  LiveActivityService liveActivityService;
  // Set once by the recording session service; not owned.
  RecordingCoordinatorListener* listener = nullptr;
  // A session is recording or paused.
  bool isRecording = false;
  // That session is paused.
  bool isPaused = false;

  // Requests from the desktop side; nothing happens without a listener.
  void pauseRecordingFromActivity();
  void resumeRecordingFromActivity();
  void endRecordingFromActivity();
  // Discards through the listener, then reports the end at once (even
  // without a listener), before the discard has finished.
  void cancelRecordingFromActivity();

  // Reports from the service; `elapsed` is whole seconds of recorded audio.
  void onRecordingStarted(int64_t elapsed);
  void onRecordingProgress(int64_t elapsed);
  void onRecordingPaused(int64_t elapsed);
  void onRecordingEnded();
};

}  // namespace norvo
