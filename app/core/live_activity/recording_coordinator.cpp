/*
 * Keeps the process-wide link between the desktop surfaces and the recording session service.
 * Requests from the desktop go to the listener as detached tasks, whose results are not awaited.
 * Reports from the service set isRecording and isPaused, call the live activity service, whose
 * calls do nothing here, and send the elapsed seconds and the same two flags to the tray.
 */
#include "core/live_activity/recording_coordinator.h"

#include "core/recording/ports.h"
#include "support/tasks.h"

namespace norvo {

RecordingCoordinator& RecordingCoordinator::instance() {
  static RecordingCoordinator coordinator;
  return coordinator;
}

// The live activity service keeps a pointer back to this coordinator.
RecordingCoordinator::RecordingCoordinator() : liveActivityService(this) {}

void RecordingCoordinator::pauseRecordingFromActivity() {
  // Fire and forget: with no listener set, the request is dropped.
  if (listener) startDetached(listener->pauseRecording(), "pauseRecordingFromActivity");
}

void RecordingCoordinator::resumeRecordingFromActivity() {
  if (listener) startDetached(listener->resumeRecording(), "resumeRecordingFromActivity");
}

void RecordingCoordinator::endRecordingFromActivity() {
  if (listener) startDetached(listener->stopRecording(), "endRecordingFromActivity");
}

void RecordingCoordinator::cancelRecordingFromActivity() {
  if (listener) startDetached(listener->discardRecording(), "cancelRecordingFromActivity");
  // Runs at once, whether or not a listener exists, so the tray is cleared before the discard
  // finishes.
  onRecordingEnded();
}

void RecordingCoordinator::onRecordingStarted(int64_t elapsed) {
  isRecording = true;
  isPaused = false;
  startDetached(liveActivityService.startLiveActivity());
  // The two flags passed match isPaused and isRecording as just set; the same holds in each report
  // below.
  RecordingPorts::tray().setRecordingState(elapsed, false, true);
}

void RecordingCoordinator::onRecordingProgress(int64_t elapsed) {
  isRecording = true;
  isPaused = false;
  startDetached(liveActivityService.updateLiveActivity());
  RecordingPorts::tray().setRecordingState(elapsed, false, true);
}

void RecordingCoordinator::onRecordingPaused(int64_t elapsed) {
  isRecording = true;
  isPaused = true;
  startDetached(liveActivityService.updateLiveActivity());
  RecordingPorts::tray().setRecordingState(elapsed, true, true);
}

void RecordingCoordinator::onRecordingEnded() {
  isRecording = false;
  isPaused = false;
  startDetached(liveActivityService.endLiveActivity());
  // An ended session sends zero seconds, with both flags false.
  RecordingPorts::tray().setRecordingState(0, false, false);
}

}  // namespace norvo
