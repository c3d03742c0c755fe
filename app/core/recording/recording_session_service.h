#pragma once
// The app-wide owner of recording. It holds at most one recorder at a time,
// creates it on start, lets go of it on stop, discard, upload or a refused
// microphone, and publishes every change as a RecordingState. Requests come
// from the web app, from the desktop surfaces through the coordinator and the
// event bus, and from logout. It also runs the first-sign-in work of the
// process (pending uploads, crash resume), keeps the chunk counts of the
// session being uploaded, hands that session to the pending uploads when the
// connection is gone, buffers the live transcript and batches speaker events.
//
// A stopped recorder keeps uploading its session; the service keeps it alive
// until its END is acknowledged (or the user cancels the card, or logs out).

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/live_activity/recording_coordinator.h"
#include "core/recording/disclosure/disclosure_ports.h"
#include "core/recording/disclosure/disclosure_settings_cubit.h"
#include "core/recording/disclosure/disclosure_state.h"
#include "core/recording/disclosure/recording_disclosure_cubit.h"
#include "core/recording/live_transcript_buffer.h"
#include "core/recording/recording_state.h"
#include "data/services/pending_upload_session_manager.h"
#include "support/clock.h"
#include "support/completer.h"
#include "support/event_bus.h"
#include "support/value_notifier.h"

namespace norvo {

class SessionMetadata;

// What the service needs of its recorder (the voice-note recorder controller
// behind an adapter).
class SessionRecorder {
 public:
  virtual ~SessionRecorder() = default;
  virtual std::optional<std::string> sessionId() const = 0;
  virtual std::optional<std::string> getSessionTitle() const = 0;
  virtual void setSessionTitle(const std::string& title) = 0;
  virtual void setCalendarMeetingId(const std::optional<std::string>& id) = 0;
  virtual std::optional<std::string> calendarMeetingId() const { return std::nullopt; }
  virtual int64_t elapsedSeconds() const = 0;
  // While recording, once its first sample arrived: the wall-clock ms at
  // which a recording of the current length would have begun. It stands
  // still but for a setting of the wall clock, which it follows. Nothing
  // otherwise (the state then counts from the moment it is built).
  virtual std::optional<int64_t> startedAtMs() const { return std::nullopt; }
  virtual bool isRecording() const = 0;
  virtual bool isPaused() const = 0;
  // True while its start runs and nothing is recorded for good yet (the
  // session is not set up at the service): a stop or discard then ends the
  // start instead of stopping a recording.
  virtual bool isStarting() const { return false; }
  virtual QCoro::Task<> initializeRecorder(std::optional<std::string> appId) = 0;
  virtual QCoro::Task<> pauseRecording() = 0;
  virtual QCoro::Task<> resumeRecording() = 0;
  // Final chunk, END queued; the upload goes on afterwards.
  virtual QCoro::Task<> stopRecording(std::string title, bool isAutoStop) = 0;
  virtual QCoro::Task<> cancelAndDispose() = 0;
  // Stops a stopped recorder's upload without telling the service (logout).
  virtual QCoro::Task<> disposeUpload() = 0;
  // Brings a stored unfinished session back, paused.
  virtual QCoro::Task<> resumeFromStore(std::shared_ptr<SessionMetadata> session) = 0;
  // Hands speaker events to the live socket; true when sent.
  virtual bool sendSpeakerActivity(const std::vector<Json>& events) = 0;
  virtual void removeRecordingNotification() {}
  virtual void showTimerWarningNotification(const std::string& /*title*/, const std::string& /*body*/) {}
};

class RecordingSessionService;
using SessionRecorderFactory = std::function<std::shared_ptr<SessionRecorder>(RecordingSessionService& service)>;

class RecordingSessionService final : public RecordingCoordinatorListener, public LiveRecordingUploads {
 public:
  static constexpr const char* kNewSessionTitle = "New session";
  static constexpr const char* kConsentToast = "Respect privacy: Always ask before you record.";
  static constexpr const char* kStartFailedToast = "Recording could not start. Please try again.";
  static constexpr const char* kStillStoppingToast =
      "Your last recording is still being saved. Please try again in a moment.";
  static constexpr const char* kAnnouncementAsset = "sound/recording_announcement.wav";
  static constexpr int64_t kAnnouncementClipMs = 7'000;
  static constexpr const char* kChimeAsset = "sound.wav";
  static constexpr int64_t kDisclosureDoneResetMs = 4'000;
  static constexpr int64_t kDisclosureOtherResetMs = 8'000;
  static constexpr int64_t kDisclosureCloseWaitMs = 5'000;
  static constexpr int64_t kRecentCardDelayMs = 3'000;
  static constexpr int64_t kRestartPollMs = 150;
  static constexpr int64_t kRestartDeadlineMs = 8'000;

  // The process-wide service.
  static RecordingSessionService& instance();
  // Ends the process-wide one (the composition root, at shutdown); the next
  // use makes a new one.
  static void endInstance();
  // The process-wide service if it was made; null otherwise.
  static RecordingSessionService* existing();

  RecordingSessionService(SessionRecorderFactory recorderFactory, PendingUploadSessionManager& pending,
                          RecordingCoordinator& coordinator, EventBus& bus);
  ~RecordingSessionService() override;
  RecordingSessionService(const RecordingSessionService&) = delete;
  RecordingSessionService& operator=(const RecordingSessionService&) = delete;

  // Published values.
  ValueNotifier<RecordingState> state{RecordingState::initial()};
  ValueNotifier<std::optional<std::string>> lastUploadedSessionId;
  ValueNotifier<double> inputLevel{0.0};

  void initialize();
  QCoro::Task<> startRecording(std::optional<std::string> meetingTitle,
                               std::optional<std::string> calendarMeetingId = std::nullopt);
  QCoro::Task<> pauseRecording() override;
  QCoro::Task<> resumeRecording() override;
  QCoro::Task<> stopRecording(bool isAutoStop = false, std::optional<std::string> title = std::nullopt) override;
  QCoro::Task<> discardRecording() override;
  QCoro::Task<> restartForNewMeeting(std::optional<std::string> title);
  QCoro::Task<> checkForPendingRecording();
  QCoro::Task<> prepareForQuit();
  // The logout's end of recording, by what exists rather than by the
  // published phase (which still reads idle while a start waits): a start
  // in progress or an open disclosure question ends as a start that
  // recorded nothing, and the logout goes on only once that start has let
  // go of all it made (capture, record, folder); a running recording is
  // stopped when `keepRecorded` (it waits with its END for the same user's
  // next sign-in), otherwise discarded. Nothing attached: nothing to do.
  // After its waits it looks again, and ends what was attached meanwhile.
  // Starts, restarts and resumes are refused while a logout holds the
  // LogoutGate (from its press to the end of its wipe).
  QCoro::Task<> endForLogout(bool keepRecorded);
  // The logout: drops what is kept of the signed-out user (the transcript
  // lines, the speaker events, the last uploaded session, the level, and the
  // published state of a session no recorder runs any more). Late lines of
  // that user's sessions are dropped from then on.
  void forgetSignedInUser();
  QCoro::Task<> cancelDisclosure();
  QCoro::Task<> releaseDisclosureRoute();
  DisclosureSettingsCubit& disclosureSettings() { return _disclosureSettings; }
  const DisclosureState& currentDisclosureState() const { return _disclosureState; }
  // The running disclosure flow; present only while the setting is on.
  std::shared_ptr<RecordingDisclosureCubit> disclosureFlow() const { return _disclosureFlow; }
  // The mute controller the disclosure is built with (the process-wide
  // call-state controller unless another is given here).
  void useMuteController(MuteController* controller) { _muteController = controller; }

  // The attached recorder, if any.
  std::shared_ptr<SessionRecorder> recorder() const { return _recorder; }
  bool isStopping() const { return _stopsInProgress > 0; }
  // Expires when the service is destroyed; recorder relays check it.
  std::weak_ptr<bool> lifetime() const { return _alive; }

  // Callbacks of the recorder.
  void onRecorderResumeOrStarted();
  void onRecorderPaused();
  void onRecorderProgressUpdate();
  // The recorder's time now counts from the capture's first sample.
  void onRecorderClockStarted();
  void onMicrophonePermissionDenied();
  void onRecorderOrWssError(const std::optional<std::string>& message);
  // The host refused the capture of the recorder's new session, which the
  // recorder dropped: the user sees the host's reason and can start again.
  void onRecorderStartRefused(const std::string& message);
  // The same for a recorder that is no longer attached (its start had
  // already been ended, or it was stopped): a session it may have shown as
  // uploading leaves that state without an END, and the user sees the
  // reason.
  void onStoppedRecorderStartRefused(const std::optional<std::string>& sessionId, const std::string& message);
  // The recorder of `sessionId` gave its upload up.
  void onUploadFailed(const std::optional<std::string>& sessionId);
  void onRecordingAutoStop();
  void onRecordingFirstWarning(int minutes);
  void onRecordingFinalWarning(int minutes);
  void onRecordingLongRunning();
  void onRecordingUploaded(const std::string& sessionId);
  // A transcript line of the recorder of `sessionId`.
  void onLiveTranscript(const Json& message, const std::optional<std::string>& sessionId);
  // The recorder's microphone level in dB; sets inputLevel.
  void onAmplitude(double dB);

  // Live transcript and speaker activity.
  std::vector<Json> bufferedTranscript() const { return _transcript.lines(); }
  std::optional<std::string> transcriptSessionId() const { return _transcript.sessionId(); }
  int addLiveTranscriptListener(std::function<void(const Json&)> listener);
  void removeLiveTranscriptListener(int id) { _transcriptListeners.erase(id); }
  void _onSpeakerActivity(int64_t t, double mic, double sys);
  void _onRemoteCallerSighting(int64_t t, const std::string& name);
  void _flushSpeakerEvents();
  size_t pendingSpeakerEvents() const { return _speakerEvents.size(); }

  // LiveRecordingUploads
  std::vector<std::string> liveSessionIds() const override;
  QCoro::Task<> stopLiveUpload(std::string sessionId) override;
  QCoro::Task<> stopAllLiveUploads() override;

 private:
  QCoro::Task<> _onAuthChanged(bool signedIn);
  QCoro::Task<> _startPendingUploads();
  QCoro::Task<> _reportAppVersion();
  QCoro::Task<> _handOverFailedUpload(std::string sessionId);
  // Ends the preparing of `recorder` (its initialisation or disclosure run
  // is over, however it ended).
  void _endPreparing(const std::shared_ptr<SessionRecorder>& recorder);
  struct PreparingEnd {
    RecordingSessionService* service;
    std::shared_ptr<bool> alive;
    std::shared_ptr<SessionRecorder> recorder;
    ~PreparingEnd() {
      if (*alive) service->_endPreparing(recorder);
    }
  };
  QCoro::Task<> _resumeFromStoredSession(std::shared_ptr<SessionMetadata> session);
  QCoro::Task<> _releaseUploadingSession(std::optional<std::string> sessionId, std::string reason);
  QCoro::Task<> _releaseIfOffline(std::string sessionId);
  QCoro::Task<> _initializeRecorder(std::shared_ptr<SessionRecorder> recorder, std::optional<std::string> appId);
  void _emitFromController();
  void _publishIdle();
  void _refreshChunkCounts(const std::string& sessionId, bool live);
  void _onChunkUploadProgress(const std::optional<std::string>& sessionId);
  void _syncTrayTitle();
  void _toast(const std::string& text);
  void _detachRecorder();
  // True (with a line) while a logout runs: `what` does not take effect.
  bool _refusedForLogout(const char* what);
  void _tapAmplitudeFeed();
  void _onApmStats(double micRaw, double micProc, double erle, double erl, int64_t delay);
  void _installChannelHandlers();
  void _removeChannelHandlers();

  // Disclosure wiring.
  void _onDisclosureSettingChanged(bool enabled);
  QCoro::Task<> _initDisclosure();
  void _buildDisclosureCubit(MuteController& muteController);
  QCoro::Task<> _closeDisclosureCubit();
  QCoro::Task<> _startWithDisclosure(std::shared_ptr<RecordingDisclosureCubit> flow);
  // The one end of a start that recorded nothing: refused (by the host or
  // the disclosure), failed, or ended by a Stop or Discard at any of its
  // waits. The recorder is let go (one still starting is told to drop what
  // it made, and the next start waits for that), the service is idle, the
  // pending uploads go on, and `reason`, when not empty, is shown.
  // `recorder` may be null or no longer attached (a late report): then only
  // the state it left (uploading `sessionId`) is cleared.
  void _endUnrecordedStart(const SessionRecorder* recorder, const std::optional<std::string>& sessionId,
                           const std::string& reason);
  QCoro::Task<> _awaitEndOfStart(std::shared_ptr<SessionRecorder> recorder);
  // Returns once no ended start still holds what it made.
  QCoro::Task<> _awaitEndedStarts();
  void _finishRefusedStart(const std::shared_ptr<SessionRecorder>& recorder);
  void _onDisclosureChanged(const DisclosureState& next);
  void _setDisclosureState(const DisclosureState& next);
  void _notifyDisclosureOutcome(const DisclosureState& next);
  void _saveUnsavedDisclosureRecord();
  QCoro::Task<> _releaseFlowRoute();

  SessionRecorderFactory _recorderFactory;
  PendingUploadSessionManager& _pending;
  RecordingCoordinator& _coordinator;
  EventBus& _bus;

  std::shared_ptr<SessionRecorder> _recorder;
  // Stopped recorders that still upload their session, by session id.
  std::map<std::string, std::shared_ptr<SessionRecorder>> _uploading;
  int _stopsInProgress = 0;
  // Sessions whose stop is still running.
  std::set<std::string> _stoppingIds;
  // Sessions whose live upload gave up while they were recorded or stopping.
  std::set<std::string> _failedUploads;
  // The recorder whose start (initialisation or disclosure run) is running.
  std::shared_ptr<SessionRecorder> _preparing;
  // The new recorder until it is asked to start (the meeting apps are asked
  // for, the disclosure question is open): nothing of it has started yet.
  std::shared_ptr<SessionRecorder> _unstarted;
  // One whose start a Stop or Discard ended before it was asked to start:
  // the disclosure answer that comes later starts nothing.
  std::shared_ptr<SessionRecorder> _endedUnstarted;
  // Starts that were ended while their recorder was still starting, and
  // that have not yet dropped what they made; a new start waits for them.
  int _startsEnding = 0;
  // Logouts so far: a start that waited for an ended one through a logout
  // belongs to the signed-out user and starts nothing.
  uint64_t _logouts = 0;
  std::vector<std::shared_ptr<Completer<bool>>> _startEndWaiters;
  int64_t _uploadedCount = 0;
  int64_t _totalCount = 0;
  bool _initialized = false;
  bool _pendingCheckDone = false;
  bool _firstSignInDone = false;
  bool _wasSignedIn = false;
  bool _channelHandlersInstalled = false;

  DisclosureSettingsCubit _disclosureSettings;
  DisclosureState _disclosureState = DisclosureState::idle();
  int _disclosureSettingListener = 0;
  MuteController* _muteController = nullptr;
  bool _disclosureBuilding = false;
  std::shared_ptr<RecordingDisclosureCubit> _disclosureFlow;
  int _flowStateListener = 0;
  std::vector<EventSubscription> _flowSubscriptions;
  std::unique_ptr<ClockTimer> _disclosureResetTimer;
  // The record of a finished run, until its recorder has a session id to
  // store it under.
  std::shared_ptr<const DisclosureRecord> _unsavedRecord;
  std::weak_ptr<SessionRecorder> _unsavedRecordOwner;

  LiveTranscriptBuffer _transcript;
  // Sessions of signed-out users: their sockets' late lines are dropped.
  std::set<std::string> _forgottenSessions;
  std::map<int, std::function<void(const Json&)>> _transcriptListeners;
  int _nextTranscriptListener = 1;
  SpeakerActivityBatch _speakerEvents;

  std::vector<EventSubscription> _subscriptions;
  int _onlineListener = 0;
  int _authListener = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace norvo
