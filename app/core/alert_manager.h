#pragma once
// The two ways out of a signed-in session: the session-expired dialog, shown
// when the backend refuses to renew the token, and the logout that it, the
// web app and the web shell use.

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>

namespace norvo {

// What a logout calls, in its order; the defaults are the app's services.
struct LogoutSteps {
  std::function<void()> navigateToAuthLanding;
  // Ends whatever recording exists: a start in progress or an open
  // disclosure question, or a running recording, which is stopped when
  // `keepRecorded` (an expired session with a known user), otherwise
  // discarded. Done once nothing of it captures or connects any more.
  std::function<QCoro::Task<>(bool keepRecorded)> endRecording;
  // True when a recording or a start is attached to the recording service.
  // Asked after the logout's later waits: one found then (nothing should
  // get in while the logout holds the door shut) is ended before the wipe.
  // May be empty: nothing is asked.
  std::function<bool()> recordingAttached;
  std::function<std::optional<std::string>()> pushDeviceToken;
  std::function<QCoro::Task<bool>(bool, std::string)> setNotificationStatus;
  std::function<QCoro::Task<>()> googleSignOut;
  std::function<QCoro::Task<>()> clearAllLocalData;
  // Only for a logout forced by an expired session: a running recording is
  // stopped, not discarded, and the wipe keeps every recording not yet
  // delivered for the signed-out user (by id), to be sent when that user
  // signs in again.
  std::function<std::optional<std::string>()> currentUserId;
  std::function<QCoro::Task<>(std::string userId)> clearAllLocalDataKeepingRecordings;

  static LogoutSteps defaults();
};

// "Your session has expired" with its one button. Escape, the window's
// close control and a click outside do nothing: only "Ok" closes it, so the
// session it announces always ends in a logout.
class SessionExpiredDialog : public QDialog {
  Q_OBJECT
 public:
  explicit SessionExpiredDialog(QWidget* parent = nullptr);

 signals:
  void okPressed();

 public slots:
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* event) override;
};

// Why a logout runs: the user (or the web app, or the web shell) asked for
// it, or the backend refused to renew the session.
enum class LogoutKind { chosen, sessionExpired };

class AlertManager {
 public:
  static constexpr const char* kSessionExpiredText = "You have been inactive for a while. Please login again.";
  static constexpr const char* kRecordingsKeptText =
      "Recordings not yet uploaded stay on this computer and will be sent after you sign in again.";

  static AlertManager& instance();

  // Shows the session-expired dialog unless one is up already or a logout
  // runs (the LogoutGate is shut).
  void showLogoutDialog();
  // Back to the landing page first (when `context` still exists), then the
  // recording discard, push off and Google sign-out, and the local wipe.
  // Fails only with the discard's error. From the call to the end of the
  // wipe (or the failure) it holds the LogoutGate: no start, resume or
  // sign-in takes effect meanwhile.
  QCoro::Task<> logout(QPointer<QWidget> context);
  // The dialog's logout: the same order, but the recordings not yet
  // delivered are kept for the user (see LogoutSteps).
  QCoro::Task<> logoutForExpiredSession(QPointer<QWidget> context);

  bool isDialogUp() const { return dialogUp_; }
  void setLogoutSteps(LogoutSteps steps) { steps_ = std::move(steps); }
  // Tests: forget the dialog flag and put the app's steps back.
  void resetForTesting();

 private:
  AlertManager();
  static QCoro::Task<> runLogout(LogoutSteps steps, QPointer<QWidget> context, LogoutKind kind);
  static QCoro::Task<> endRecordingStep(const LogoutSteps& steps, bool keepRecorded);
  QCoro::Task<> onOk(QPointer<QWidget> context);

  bool dialogUp_ = false;
  LogoutSteps steps_;
};

}  // namespace norvo
