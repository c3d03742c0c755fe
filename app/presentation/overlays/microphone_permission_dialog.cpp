/*
 * Finds a sound settings program and builds the microphone alert around it.
 * microphoneSettingsCommand decides both whether the alert offers "Open Settings" and what
 * openMicrophoneSettings later starts, so the button appears only when a program is on PATH at the
 * moment the alert is built. showMicrophonePermissionDeniedDialog builds the alert over a widget's
 * window, opens it window-modal and waits for its finished signal. The alert deletes itself once
 * closed.
 */
#include "presentation/overlays/microphone_permission_dialog.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <vector>

#include "support/logging.h"

namespace norvo {

std::optional<SettingsCommand> microphoneSettingsCommand() {
  struct Candidate {
    const char* program;
    QStringList arguments;
  };
  const std::vector<Candidate> gnome = {{"gnome-control-center", {QStringLiteral("sound")}}};
  const std::vector<Candidate> kde = {{"systemsettings", {QStringLiteral("kcm_pulseaudio")}}};
  const std::vector<Candidate> pulse = {{"pavucontrol", {QStringLiteral("--tab=4")}}};  // "Input Devices"
  const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toUpper();
  std::vector<Candidate> order;
  // The desktop name is upper-cased, so "KDE" anywhere in it (e.g. "ubuntu:KDE") puts KDE's module
  // before GNOME's panel; otherwise GNOME comes first. The PulseAudio control is the last
  // candidate either way.
  for (const auto* list : desktop.contains(QLatin1String("KDE")) ? std::vector{&kde, &gnome, &pulse}
                                                                  : std::vector{&gnome, &kde, &pulse})
    order.insert(order.end(), list->begin(), list->end());
  for (const auto& c : order) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(c.program));
    // The first candidate found on PATH wins, and it is returned with its absolute path.
    if (!path.isEmpty()) return SettingsCommand{path, c.arguments};
  }
  return std::nullopt;
}

void openMicrophoneSettings() {
  auto command = microphoneSettingsCommand();
  if (!command) {
    logLine("openMicrophoneSettings failed: no sound settings program found");
    return;
  }
  if (!QProcess::startDetached(command->program, command->arguments))
    logLine("openMicrophoneSettings failed: could not start " + command->program.toStdString());
}

QMessageBox* createMicrophonePermissionDeniedDialog(QWidget* parent) {
  auto* box = new QMessageBox(parent);
  box->setObjectName(QStringLiteral("microphonePermissionDialog"));
  box->setIcon(QMessageBox::NoIcon);
  box->setWindowTitle(QStringLiteral("Microphone access required"));
  box->setText(QStringLiteral("Microphone access required"));
  box->setInformativeText(
      QStringLiteral("Voice recording requires microphone permission. Please grant access in Settings to continue."));
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  // The lookup runs again here; with no program found, the alert keeps Cancel as its only button.
  if (microphoneSettingsCommand()) {
    auto* open = box->addButton(QStringLiteral("Open Settings"), QMessageBox::AcceptRole);
    open->setObjectName(QStringLiteral("openSettingsButton"));
    // After the alert has closed, so the settings window comes up on top.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [open](QAbstractButton* clicked) {
      // The settings launch is queued on the application object rather than started inside the
      // click handler.
      if (clicked == open) QMetaObject::invokeMethod(QCoreApplication::instance(), [] { openMicrophoneSettings(); }, Qt::QueuedConnection);
    });
  }
  // Cancel is both the default and the escape button, so Enter and Esc both close the alert
  // without starting anything.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  return box;
}

QCoro::Task<> showMicrophonePermissionDeniedDialog(QWidget* context) {
  if (!context) co_return;
  QPointer<QMessageBox> box = createMicrophonePermissionDeniedDialog(context->window());
  box->open();
  // The task completes when finished is emitted, after either button or Esc.
  co_await qCoro(box.data(), &QDialog::finished);
}

}  // namespace norvo
