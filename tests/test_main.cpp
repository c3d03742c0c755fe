#include <gtest/gtest.h>

#include <QApplication>
#include <csignal>

int main(int argc, char** argv) {
  // A write to a pipe or socket whose other end is gone (a child that died,
  // a server that dropped the connection) is an error its caller sees, not
  // the end of the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // Tests that ask for a real display fall back to none when there is no X
  // server; they skip themselves then.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
      (qgetenv("QT_QPA_PLATFORM") == "xcb" && qEnvironmentVariableIsEmpty("DISPLAY")))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // The embedded browser shares GL contexts; set before the application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
