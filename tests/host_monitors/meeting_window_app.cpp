// A small program that plays a meeting app's call window on the
// accessibility bus: a window titled "Voice call" with the call's status,
// the remote participant's name and a "Mute"/"Unmute" toggle. The tests run
// copies of it under a meeting app's binary name.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

int main(int argc, char** argv) {
  // Publish the controls whether or not a screen reader asked for them.
  qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Voice call"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("Ringing")));
  layout->addWidget(new QLabel(QStringLiteral("Ann Lee")));
  auto* mute = new QPushButton(QStringLiteral("Mute"));
  mute->setCheckable(true);
  QObject::connect(mute, &QPushButton::toggled,
                   [mute](bool muted) { mute->setText(muted ? QStringLiteral("Unmute") : QStringLiteral("Mute")); });
  layout->addWidget(mute);
  window.show();
  std::printf("ready\n");
  std::fflush(stdout);
  return QApplication::exec();
}
