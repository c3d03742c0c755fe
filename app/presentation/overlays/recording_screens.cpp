/*
 * Carries out the recording engine's screen port on the main window. Each call first looks up the
 * root navigator's current widget and does nothing when there is none. Toasts go through
 * CustomToast, and the microphone alert runs as a detached task.
 */
#include "presentation/overlays/recording_screens.h"

#include "core/global_members.h"
#include "presentation/overlays/microphone_permission_dialog.h"
#include "support/tasks.h"
#include "ui_kit/custom_toast.h"

namespace norvo {

namespace {
QWidget* navigatorContext() { return GlobalMembers::navigatorKey().currentContext(); }
}  // namespace

bool RecordingScreens::isContextMounted() const { return navigatorContext() != nullptr; }

void RecordingScreens::showToast(const std::string& text) {
  if (QWidget* context = navigatorContext()) CustomToast::show(context, QString::fromStdString(text));
}

void RecordingScreens::showToastReplacing(const std::string& text) {
  QWidget* context = navigatorContext();
  if (!context) return;
  // A toast on screen refuses the next one; one that is leaving gives way.
  CustomToast::dismiss();
  CustomToast::show(context, QString::fromStdString(text));
}

void RecordingScreens::showMicrophonePermissionDeniedDialog() {
  QWidget* context = navigatorContext();
  if (!context) return;
  // The alert's task is not awaited, so this call returns while the alert stays open.
  startDetached(norvo::showMicrophonePermissionDeniedDialog(context), "showMicrophonePermissionDeniedDialog");
}

}  // namespace norvo
