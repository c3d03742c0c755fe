#pragma once
// The main engine's keeper of what the tray popover and the recording pill
// show. It mirrors sign-in, the running recording, the disclosure, the
// calendar meetings and the call apps in a call, sends the tray and pill
// state maps whole to the host, plans the meeting alerts and end reminders,
// and turns the panels' action keys into app actions.

#include <QCoroTask>
#include <QDateTime>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/desktop/tray_native_macos_bridge.h"
#include "core/recording/disclosure/disclosure_state.h"
#include "core/recording/ports.h"
#include "data/models/calendar_meeting_do.h"
#include "support/clock.h"
#include "support/event_bus.h"
#include "core/desktop/meeting_detection_types.h"
#include "support/value_notifier.h"
#include "toolkit/plugins.h"

namespace norvo {

class LocalNotificationHandler;
class MeetingDetectionService;
class MeetingsRepository;
class RecordingCoordinator;

// One calendar meeting as the tray holds it.
struct TrayMeeting {
  std::string id;
  std::string title;
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::optional<std::string> meetingLink;
  bool isOngoing = false;
  CalendarMeetingDo source;
};

// The tray's meeting groups at one moment.
struct TrayMeetingGroups {
  std::vector<TrayMeeting> today, tomorrow, later;
  std::optional<TrayMeeting> next;
};

// Whether a link from calendar data may be handed to the system: web links
// with a host, and links in the own schemes of the meeting apps the client
// knows (they open the app straight into the call). Anyone can put a link
// into an invitation, so local files, scripts, inline data, bare paths and
// every other scheme are refused.
bool isOpenableMeetingLink(const std::string& link);

class DesktopTrayService {
 public:
  static constexpr int64_t kRepushIntervalMs = 60'000;
  static constexpr int64_t kRefreshDebounceMs = 5'000;
  static constexpr int64_t kLevelPushMinMs = 100;
  static constexpr int64_t kTenMinuteLeadMs = 600'000;
  static constexpr int64_t kStartingSoonLeadMs = 30'000;
  static constexpr int64_t kEndReminderLeadMs = 60'000;
  static constexpr int kUpcomingPageSize = 25;
  static constexpr size_t kMaxCandidates = 4;

  // Everything the service reaches outside itself. Empty functions and null
  // pointers stand for "not there": the matching step is skipped.
  struct Deps {
    TrayNativeMacosBridge* tray = nullptr;
    RecordingPillNativeBridge* pill = nullptr;
    // Looked up at each use: the host may register it late.
    std::function<WindowManagerPlugin*()> window;
    UrlLauncherPlugin* urlLauncher = nullptr;
    // Meeting detection: its apps in a call, its alerts and the hooks it
    // calls back into the tray through.
    std::shared_ptr<MeetingDetectionService> detection;
    EventBus* bus = nullptr;
    RecordingCoordinator* coordinator = nullptr;
    LocalNotificationHandler* notifications = nullptr;
    ValueNotifier<bool>* signedIn = nullptr;
    std::function<bool()> hasUserAndToken;
    std::function<std::shared_ptr<MeetingsRepository>()> meetingsRepository;
    std::function<QCoro::Task<>()> prepareForQuit;
    // The calendar meeting id of a recorder that is recording or paused.
    std::function<std::optional<std::string>()> recordedCalendarMeetingId;
    std::function<void(int)> exitProcess;
    std::function<std::optional<std::string>()> appVersion;
    // Shows `path` in the web app once its page is ready.
    std::function<void(const std::string&)> pushWebPath;
    Clock* clock = nullptr;
  };

  // The process-wide service over the main engine's plugins and singletons.
  static DesktopTrayService& instance();
  // Ends the process-wide one (the composition root, at shutdown); the next
  // use makes a new one.
  static void endInstance();
  // The process-wide service if it was made; null otherwise.
  static DesktopTrayService* existing();
  // The recording engine's tray port, forwarding to `service`.
  static std::shared_ptr<RecordingTrayPort> trayPort(DesktopTrayService& service);

  explicit DesktopTrayService(Deps deps);
  ~DesktopTrayService();
  DesktopTrayService(const DesktopTrayService&) = delete;
  DesktopTrayService& operator=(const DesktopTrayService&) = delete;

  QCoro::Task<> initialize();
  QCoro::Task<> dispose();
  QCoro::Task<> setRecordingState(int64_t pausedElapsedSeconds, bool isPaused, bool isRecording);
  QCoro::Task<> setRecordingTitle(std::string title);
  void setDisclosure(const DisclosureState& state);
  // The logout: the signed-out user's meetings, their alerts and toasts, and
  // the recording title are dropped, and the tray and pill get the emptied
  // maps at once (what the panels show and what a re-push would send).
  // Meeting refreshes still on their way for that user bring nothing back.
  void forgetSignedInUser();
  ValueNotifier<double>* levelNotifier = nullptr;

  // Meetings.
  QCoro::Task<> refreshMeetingsNow(bool force = false);
  std::optional<std::string> meetingTitleForId(const std::string& meetingId) const;
  std::optional<std::string> meetingLinkForId(const std::string& meetingId) const;
  std::vector<MeetingCandidate> ongoingMeetingCandidatesForBundle(const std::string& appId) const;
  const TrayMeetingGroups& meetings() const { return groups_; }

  // The maps as they would be sent now ("isMainWindowVisible" and
  // "isPillVisible" as given).
  EncodableMap buildTrayState(bool mainWindowVisible) const;
  EncodableMap buildPillState() const;
  static EncodableMap pillStrings();
  static EncodableMap meetingJson(const TrayMeeting& meeting);

  // Pure helpers, exposed for their tables.
  static std::optional<TrayMeeting> _toItem(const CalendarMeetingDo& record, bool isOngoing);
  static TrayMeetingGroups groupMeetings(const std::vector<CalendarMeetingDo>& ongoing,
                                         const std::vector<CalendarMeetingDo>& upcoming, int64_t nowMs);
  static std::optional<ActiveCallApp> chooseCallApp(const std::vector<ActiveCallApp>& apps,
                                                    const std::optional<std::string>& lastTrackedAppId);
  static std::string _pillKeyToActionKey(const std::string& key);
  static std::optional<std::string> _sanitizeMeetingTitle(const std::optional<std::string>& title);
  static std::string _formatPopupTime(int64_t startMs);

  void _handleActionKey(const std::string& key, const EncodableMap* args = nullptr);
  QCoro::Task<> _quit();
  void onWindowClose();
  // Each of these re-sends the tray map, so that the popover's idea of
  // whether the main window is on screen follows the window.
  void onWindowFocus();
  void onWindowBlur();
  void onWindowMinimize();
  void onWindowRestore();
  void _handleJoinAndTakeNotesAction(const std::string& meetingId, std::optional<std::string> link);
  void _handleRecordingNotificationTap();

  bool initialized() const { return _initialized; }

 private:
  struct _MeetingAlertTimers {
    std::unique_ptr<ClockTimer> t10, tPre;
    void cancel() {
      t10.reset();
      tPre.reset();
    }
  };
  struct PendingRefresh;

  QCoro::Task<> _installTrayIcon();
  QCoro::Task<> _pushNativeState();
  QCoro::Task<> _pushRecordingPillState();
  QCoro::Task<> _rebuildMenuAndTitle() { return _pushNativeState(); }
  void _syncIdlePillWithAuth();
  void _onAuthChanged(bool signedIn);
  void _installWindowControl();
  void _installDetectionHooks();
  void _clearDetectionHooks(bool includingRefresh);
  QCoro::Task<> _refreshSnapshot();
  void _applyMeetings(const std::vector<CalendarMeetingDo>& ongoing, const std::vector<CalendarMeetingDo>& upcoming);
  void _scheduleAlerts();
  void _scheduleOneAlert(bool tenMinute, const TrayMeeting& m, int64_t nowMs);
  void _scheduleEndReminders(int64_t nowMs);
  void _firePreMeeting10Min(const TrayMeeting& m);
  void _firePreMeetingAlert(const TrayMeeting& m);
  void _fireMeetingEndReminder(const TrayMeeting& m);
  void _cancelAllAlertTimers();
  void _showAlert(PreMeetingAlert alert, const char* what);
  void _runSoon(std::function<void()> fn);
  const TrayMeeting* _findMeetingById(const std::string& id) const;
  void _openExternal(const std::optional<std::string>& link);
  void _noteJoiningRecordedMeeting(const std::string& meetingId);
  QCoro::Task<> _focusMainWindow();
  void _focusMainAndPushWebPath(const std::string& path);
  void _startPopoverLevelRelay();
  void _stopPopoverLevelRelay();
  bool _recordingRunsOrPaused() const;
  // The start the maps carry: while a recording runs, moved by any setting
  // of the wall clock since it was reckoned, so that now less it stays the
  // recorded time.
  std::optional<int64_t> _recordingStartedAtForMaps() const;
  void _detached(QCoro::Task<> task, const char* what);

  Deps deps_;
  Clock& clock_;
  bool _initialized = false;
  bool windowControlInstalled_ = false;
  std::unique_ptr<ClockTimer> _repushTimer;
  EventSubscription _refreshSubscription;
  std::optional<std::string> _appVersion;
  bool _isRecording = false;
  bool _isPaused = false;
  int64_t _pausedElapsedSeconds = 0;
  std::optional<int64_t> _recordingStartedAtMs;
  // Wall time less monotonic time when the start above was reckoned, and
  // when the tray map was last built: they differ once the wall clock was
  // set, and the start in the maps must then move with it.
  int64_t _startWallOffsetMs = 0;
  std::optional<int64_t> _trayMapWallOffsetMs;
  // The start the popover's map went out with last.
  std::optional<int64_t> _trayMapStartedAtMs;
  // The seconds counted at the last start, resume or pause, and whether the
  // popover's map has had the start of a whole second counted since.
  int64_t _secondsAtChange = 0;
  bool _startSettled = false;
  std::string _meetingTitle;
  std::shared_ptr<MeetingsRepository> _meetingsRepository;
  std::optional<int64_t> _lastRefreshAt;
  std::shared_ptr<PendingRefresh> _refreshInFlight;
  bool _isAuthenticated = false;
  // Counts the logouts: a refresh applies its meetings only when no logout
  // came while it waited.
  uint64_t _accountEpoch = 0;
  TrayMeetingGroups groups_;
  std::map<std::string, _MeetingAlertTimers> _alertTimers;
  std::set<std::string> _fired10, _firedPre;
  std::map<std::string, std::unique_ptr<ClockTimer>> _endTimers;
  std::set<std::string> _endFired;
  DisclosureState _disclosure = DisclosureState::idle();
  std::optional<ValueNotifier<double>::ListenerId> _levelListener;
  int64_t _lastLevelPushAt = 0;
  std::optional<ValueNotifier<bool>::ListenerId> authListener_;
  std::optional<int> callsListener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvo
