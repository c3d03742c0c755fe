#pragma once
// The main engine's watcher of meeting apps and its gateway to the native
// alerts of the meeting popup.
//
// The host's meeting-app monitor reports on "com.norvoai/meeting_detection"
// when a program starts or stops capturing the microphone. From those reports
// the service keeps the apps in a call, decides whether a newly capturing app
// deserves a "meeting detected" alert (or, while recording, a "switch
// recording" alert), remembers which app's meeting the recording belongs to
// (the owner) and stops the recording 5 s after the owner let go of the
// microphone. Alerts leave on "com.norvoai/system_notifications"; the button
// the user chose comes back there as "onNotificationAction".

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop/meeting_detection_types.h"
#include "core/recording/disclosure/consent_prompt_slot.h"
#include "core/recording/ports.h"
#include "support/clock.h"
#include "support/event_bus.h"
#include "support/value_notifier.h"
#include "toolkit/encodable_value.h"

namespace norvo {

class BinaryMessenger;
struct MethodCall;
class RecordingCoordinator;

// The apps in a call, keyed by canonical id, in the order first tracked.
using ActiveCalls = std::vector<ActiveCallApp>;

class MeetingDetectionService final : public MeetingDetectionPort {
 public:
  static constexpr const char* kDetectionChannel = "com.norvoai/meeting_detection";
  static constexpr const char* kAlertsChannel = "com.norvoai/system_notifications";
  static constexpr int64_t kStartupGraceMs = 30'000;
  static constexpr int64_t kCooldownMs = 30'000;
  static constexpr int64_t kQuietAfterRecordingMs = 10'000;
  static constexpr int64_t kPreMeetingAdoptionMs = 120'000;
  static constexpr int64_t kJoiningAdoptionMs = 300'000;
  static constexpr int64_t kOwnerReleaseMs = 5'000;

  // The process-wide service over the main engine's messenger, made on first
  // use.
  static std::shared_ptr<MeetingDetectionService> instance();
  // Ends the process-wide one (the composition root, at shutdown); the next
  // use makes a new one.
  static void endInstance();

  // `messenger` none: every host request fails and is logged.
  MeetingDetectionService(BinaryMessenger* messenger, EventBus& bus, RecordingCoordinator& coordinator,
                          Clock& clock = appClock());
  ~MeetingDetectionService() override;
  MeetingDetectionService(const MeetingDetectionService&) = delete;
  MeetingDetectionService& operator=(const MeetingDetectionService&) = delete;

  QCoro::Task<> start();
  QCoro::Task<> stop();
  bool started() const { return _started; }

  ValueNotifier<ActiveCalls> activeCalls;
  const std::optional<std::string>& lastTrackedAppId() const { return _lastTrackedAppId; }
  const std::optional<std::string>& ownerAppId() const { return _ownerAppId; }
  // The apps in a call except the owner.
  ActiveCalls eligibleActiveCallApps() const;

  // MeetingDetectionPort
  QCoro::Task<std::vector<std::string>> capturingApps() override;
  std::string friendlyName(const std::string& appId) override;
  QCoro::Task<ConsentAnswer> promptInformedConsent() override;
  QCoro::Task<> showPreMeetingAlert(PreMeetingAlert alert) override;
  QCoro::Task<> dismissAlerts() override;
  void setDismissCriticalHook(std::function<void()> hook) override { dismissCriticalHook = std::move(hook); }

  QCoro::Task<> startRecordingForApp(std::string bundleId, std::optional<std::string> meetingId = std::nullopt);
  void notePreMeetingRecordingStarted();
  void noteJoiningRecordedMeeting();

  static std::string canonicalBundle(const std::string& id);

  // Steps other parts install; an absent one is skipped.
  std::function<void(const std::string& meetingId, std::optional<std::string> meetingLink)> joinAndTakeNotesHook;
  std::function<std::vector<MeetingCandidate>(const std::string& appId)> meetingCandidatesHook;
  std::function<QCoro::Task<>()> refreshMeetingsHook;
  std::function<std::optional<std::string>(const std::string& meetingId)> meetingTitleHook;
  std::function<void()> captureChangeHook;
  std::function<void()> dismissCriticalHook;

  // Whether a user is signed in with an access token; the session store's
  // answer unless replaced.
  std::function<bool()> isSignedIn;
  // Brings the main window forward; opens a link in the browser. The host's
  // window manager and URL launcher unless replaced.
  std::function<QCoro::Task<>()> focusMainWindow;
  std::function<void(const std::string& url)> openExternalUrl;

 private:
  void _handleDetection(const MethodCall& call);
  void _handleNotification(const MethodCall& call);
  QCoro::Task<> _onMeetingAppDetected(std::string bundleId, std::string appName);
  void _trackActiveCall(const std::string& bundleId, const std::string& appName,
                        std::optional<std::vector<uint8_t>> icon);
  void _untrackActiveCall(const std::string& bundleId);
  void _scheduleOwnerReleaseStop(const std::string& appId);
  void _onRecordingSessionEnded();
  void _resolveConsent(ConsentAnswer answer);
  // Sends one alert request; false when it failed (logged with `failLog`).
  // Any alert but the consent question itself takes the question's place.
  QCoro::Task<bool> _request(std::string method, EncodableValue arguments, std::string failLog);
  void _requestDetached(std::string method, EncodableValue arguments, std::string failLog);
  bool _recordingInProgress() const;

  BinaryMessenger* _messenger;
  EventBus& _bus;
  RecordingCoordinator& _coordinator;
  Clock& _clock;

  bool _started = false;
  std::optional<int64_t> _startedAt;
  std::vector<std::pair<std::string, int64_t>> _lastSeenAt;
  std::optional<std::string> _ownerAppId;
  std::optional<int64_t> _adoptionDeadline;
  std::optional<int64_t> _lastRecordingEndedAt;
  std::unique_ptr<ClockTimer> _ownerReleaseTimer;
  std::optional<std::string> _lastTrackedAppId;
  std::optional<EventSubscription> _stopSubscription;
  std::optional<EventSubscription> _cancelSubscription;
  ConsentPromptSlot _pendingConsent;
  bool _handlersInstalled = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace norvo
