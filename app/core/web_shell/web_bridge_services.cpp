/*
 * Supplies the bridge's WebBridgeServices by forwarding each call to process-wide services: the
 * recording session, the pending-upload manager, the tray, the updater, the meeting detector, the
 * URL launcher plugin, the screen ports and the event bus. Saving goes through a replaceable
 * chooser kept in a function-local static; when none is set, a modal QFileDialog is used. app()
 * makes a new forwarding object per call, but all of them reach the same singletons, so state seen
 * through one is seen through all.
 */
#include "core/web_shell/web_bridge_services.h"

#include <QFileDialog>
#include <QMimeDatabase>

#include "core/alert_manager.h"
#include "core/app_engine.h"
#include "core/desktop/desktop_tray_service.h"
#include "core/desktop/desktop_updater_service.h"
#include "core/events.h"
#include "core/global_members.h"
#include "core/recording/meeting_detection_service.h"
#include "core/recording/ports.h"
#include "core/recording/recording_session_service.h"
#include "data/services/native_audio_recording_service.h"

namespace norvo {

namespace {

// Empty until setSaveFileChooser installs one; setting an empty chooser later restores the dialog.
SaveFileChooser& chooserSlot() {
  static SaveFileChooser chooser;
  return chooser;
}

// The modal dialog of the desktop, offering only the page's file type when
// it named one the system knows.
QCoro::Task<std::optional<QString>> fileDialog(QString suggestedName, QString mimeType) {
  // exec() runs an event loop of its own, in which another save could ask
  // for a second dialog: one is up at a time, a second counts as cancelled.
  static bool dialogUp = false;
  if (dialogUp) co_return std::nullopt;
  dialogUp = true;
  // Its destructor clears the flag on every way out of the coroutine, including the early returns
  // after exec(), so a later save can open a dialog again.
  struct Down {
    ~Down() { dialogUp = false; }
  } down;
  QFileDialog dialog(nullptr, QString(), suggestedName);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // An empty or unknown type sets no filter at all.
  if (!mimeType.isEmpty() && QMimeDatabase().mimeTypeForName(mimeType).isValid())
    dialog.setMimeTypeFilters({mimeType});
  dialog.selectFile(suggestedName);
  // Rejecting the dialog and accepting with no file selected both yield nullopt, the cancelled
  // case callers see.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) co_return std::nullopt;
  co_return dialog.selectedFiles().constFirst();
}

class AppWebBridgeServices final : public WebBridgeServices {
 public:
  // Both accessors look the singletons up again on every call; nothing is cached in this object.
  RecordingSessionService& rec() const { return RecordingSessionService::instance(); }
  PendingUploadSessionManager& uploads() const { return PendingUploadSessionManager::instance(); }

  ValueNotifier<RecordingState>& recordingState() override { return rec().state; }
  ValueNotifier<double>& inputLevel() override { return rec().inputLevel; }
  ValueNotifier<std::optional<std::string>>& lastUploadedSessionId() override { return rec().lastUploadedSessionId; }
  int addLiveTranscriptListener(std::function<void(const Json&)> listener) override {
    return rec().addLiveTranscriptListener(std::move(listener));
  }
  void removeLiveTranscriptListener(int id) override { rec().removeLiveTranscriptListener(id); }
  std::vector<Json> bufferedTranscript() const override { return rec().bufferedTranscript(); }
  std::optional<std::string> transcriptSessionId() const override { return rec().transcriptSessionId(); }
  QCoro::Task<> startRecording(std::optional<std::string> title, std::optional<std::string> meetingId) override {
    return rec().startRecording(std::move(title), std::move(meetingId));
  }
  QCoro::Task<> pauseRecording() override { return rec().pauseRecording(); }
  QCoro::Task<> resumeRecording() override { return rec().resumeRecording(); }
  QCoro::Task<> stopRecording(std::optional<std::string> title) override {
    return rec().stopRecording(false, std::move(title));
  }
  QCoro::Task<> discardRecording() override { return rec().discardRecording(); }
  QCoro::Task<> cancelDisclosure() override { return rec().cancelDisclosure(); }
  std::optional<std::string> recordingCalendarMeetingId() const override {
    auto recorder = rec().recorder();
    // No recorder, or one that is neither recording nor paused, yields nullopt.
    if (!recorder || !(recorder->isRecording() || recorder->isPaused())) return std::nullopt;
    return recorder->calendarMeetingId();
  }
  bool isAccessibilityTrusted() const override { return NativeAudioRecordingService::isAccessibilityTrusted(); }

  StateHolder<bool>& disclosureSetting() override { return rec().disclosureSettings(); }
  QCoro::Task<> setDisclosureEnabled(bool enabled) override { return rec().disclosureSettings().setEnabled(enabled); }

  ValueNotifier<PendingSessionsValue>& pendingSessions() override { return uploads().sessionsNotifier; }
  ValueNotifier<bool>& uploadsOnline() override { return uploads().onlineNotifier; }
  QCoro::Task<> cancelPendingUpload(std::string sessionId) override {
    return uploads().cancelSession(std::move(sessionId));
  }

  std::optional<std::string> meetingLinkForId(const std::string& meetingId) override {
    return DesktopTrayService::instance().meetingLinkForId(meetingId);
  }
  void noteJoiningRecordedMeeting() override {
    // The detector may be absent, and then the call does nothing.
    if (auto detection = MeetingDetectionService::instance()) detection->noteJoiningRecordedMeeting();
  }
  bool launchUrl(const std::string& url) override {
    auto* launcher = AppEngine::plugin<UrlLauncherPlugin>();
    // False both when no launcher plugin is registered and when the plugin refuses the URL.
    return launcher && launcher->launchUrl(url);
  }
  QCoro::Task<std::optional<QString>> chooseSaveFile(QString suggestedName, QString mimeType) override {
    // The chooser is copied into the coroutine frame and lives until the await finishes.
    // Installing another chooser while a dialog is up therefore does not destroy the callable the
    // running task came from.
    SaveFileChooser chooser = chooserSlot() ? chooserSlot() : SaveFileChooser(fileDialog);
    auto chosen = chooser(std::move(suggestedName), std::move(mimeType));
    co_return co_await std::move(chosen);
  }
  QCoro::Task<bool> checkForUpdatesInteractive() override {
    return DesktopUpdaterService::instance().checkForUpdatesInteractive();
  }
  bool isContextMounted() const override { return RecordingPorts::screens().isContextMounted(); }
  void showErrorSnackBar(const std::string& text) override { RecordingPorts::screens().showToast(text); }
  QCoro::Task<> logout(QPointer<QWidget> context) override { return AlertManager::instance().logout(context); }
  void refreshMeetings() override { GlobalMembers::eventBus().fire(RefreshMeetingsEvent()); }
};

}  // namespace

// Each call builds a new object that holds no state of its own.
std::shared_ptr<WebBridgeServices> WebBridgeServices::app() { return std::make_shared<AppWebBridgeServices>(); }

void setSaveFileChooser(SaveFileChooser chooser) { chooserSlot() = std::move(chooser); }

}  // namespace norvo
