#pragma once
// What the web app's bridge reaches of the rest of the client: the recording
// service's published values and requests, the disclosure setting, the
// pending uploads, and the desktop's launcher, save dialog, updater and
// logout. The app's own implementation sits over the process-wide services;
// tests put their own in front of the bridge.

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/recording/recording_state.h"
#include "data/services/pending_upload_session_manager.h"
#include "support/json.h"
#include "support/state_holder.h"
#include "support/value_notifier.h"

namespace norvo {

class WebBridgeServices {
 public:
  virtual ~WebBridgeServices() = default;

  // Recording.
  virtual ValueNotifier<RecordingState>& recordingState() = 0;
  virtual ValueNotifier<double>& inputLevel() = 0;
  virtual ValueNotifier<std::optional<std::string>>& lastUploadedSessionId() = 0;
  virtual int addLiveTranscriptListener(std::function<void(const Json&)> listener) = 0;
  virtual void removeLiveTranscriptListener(int id) = 0;
  virtual std::vector<Json> bufferedTranscript() const = 0;
  virtual std::optional<std::string> transcriptSessionId() const = 0;
  virtual QCoro::Task<> startRecording(std::optional<std::string> title,
                                       std::optional<std::string> calendarMeetingId) = 0;
  virtual QCoro::Task<> pauseRecording() = 0;
  virtual QCoro::Task<> resumeRecording() = 0;
  virtual QCoro::Task<> stopRecording(std::optional<std::string> title) = 0;
  virtual QCoro::Task<> discardRecording() = 0;
  virtual QCoro::Task<> cancelDisclosure() = 0;
  // The calendar meeting of the recorder while it records or is paused.
  virtual std::optional<std::string> recordingCalendarMeetingId() const = 0;
  virtual bool isAccessibilityTrusted() const = 0;

  // The recording-disclosure setting.
  virtual StateHolder<bool>& disclosureSetting() = 0;
  virtual QCoro::Task<> setDisclosureEnabled(bool enabled) = 0;

  // Pending uploads.
  virtual ValueNotifier<PendingSessionsValue>& pendingSessions() = 0;
  virtual ValueNotifier<bool>& uploadsOnline() = 0;
  virtual QCoro::Task<> cancelPendingUpload(std::string sessionId) = 0;

  // Desktop.
  virtual std::optional<std::string> meetingLinkForId(const std::string& meetingId) = 0;
  virtual void noteJoiningRecordedMeeting() = 0;
  // Hands `url` to the system as one argument; false when nothing took it.
  virtual bool launchUrl(const std::string& url) = 0;
  // The file the user chose in the save dialog, or nothing when cancelled.
  virtual QCoro::Task<std::optional<QString>> chooseSaveFile(QString suggestedName, QString mimeType) = 0;
  virtual QCoro::Task<bool> checkForUpdatesInteractive() = 0;
  // The app's main view is up, so a snack bar or a logout can use it.
  virtual bool isContextMounted() const = 0;
  virtual void showErrorSnackBar(const std::string& text) = 0;
  virtual QCoro::Task<> logout(QPointer<QWidget> context) = 0;
  virtual void refreshMeetings() = 0;

  // The app's own services.
  static std::shared_ptr<WebBridgeServices> app();
};

// The save dialog behind the app's services (a modal file dialog unless
// another is installed; an empty one restores it).
using SaveFileChooser = std::function<QCoro::Task<std::optional<QString>>(QString suggestedName, QString mimeType)>;
void setSaveFileChooser(SaveFileChooser chooser);

}  // namespace norvo
