#pragma once
// The alert shown when recording finds no usable microphone. Its "Open
// Settings" opens the desktop's sound input settings, when the desktop has a
// settings program we know; without one the button is not offered.

#include <QCoroTask>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <optional>

namespace norvo {

// A program and its arguments, started without a shell.
struct SettingsCommand {
  QString program;  // absolute path
  QStringList arguments;
  bool operator==(const SettingsCommand&) const = default;
};

// The sound input settings of the running desktop, found on PATH: the
// desktop's own settings program first (GNOME's sound panel, KDE's audio
// module), else the PulseAudio volume control on its input tab.
std::optional<SettingsCommand> microphoneSettingsCommand();

// Starts the settings program; a failure is only logged.
void openMicrophoneSettings();

// Does nothing when `context` is null; otherwise shows the alert over its
// window and completes when the alert closes.
QCoro::Task<> showMicrophonePermissionDeniedDialog(QWidget* context);

// The alert itself (tests reach it by object name "microphonePermissionDialog";
// buttons "cancelButton" and "openSettingsButton").
QMessageBox* createMicrophonePermissionDeniedDialog(QWidget* parent);

}  // namespace norvo
