// Runs the real norvo binary: start-up failure, single instance and hand-off.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/norvo_process.h"
#include "single_instance.h"

namespace {

// The log line of an instance that has started; tests wait for it before acting.
const char kReady[] = "[host] main window ready";

using Norvo = norvo::testing::NorvoProcess;

// Each test gets a temporary folder holding a copy of the binary, a private runtime folder and a
// home, so the instance socket, settings and stores stay out of the user's session.
class NorvoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // A private runtime folder (mode 0700, as the session's would be) and home,
    // so the instance socket belongs to this test alone.
    runtime_ = dir_.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(runtime_));
    QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    program_ = dir_.filePath(QStringLiteral("norvo"));
    // The copy runs from the temporary folder, so the app module it loads is the one placed under
    // data/ there.
    ASSERT_TRUE(QFile::copy(QStringLiteral(NORVO_BUILD_DIR "/norvo"), program_));
    env_ = QProcessEnvironment::systemEnvironment();
    // Removing this keeps the single-instance check on unless a test sets it again.
    env_.remove(QStringLiteral("NORVO_ALLOW_MULTIPLE_INSTANCES"));
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_);
    env_.insert(QStringLiteral("HOME"), dir_.path());
  }

  // Puts the stand-in app module where norvo looks for data/app.so.
  void InstallAppModule() {
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("data")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(HOST_TEST_APP_PATH), dir_.filePath(QStringLiteral("data/app.so"))));
  }

  // The real app module, with its stores under the test's home.
  void InstallRealApp() {
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("data")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(REAL_APP_PATH), dir_.filePath(QStringLiteral("data/app.so"))));
    // The real app's data, config and cache stores go under the temporary home.
    env_.insert(QStringLiteral("XDG_DATA_HOME"), home(".local/share"));
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), home(".config"));
    env_.insert(QStringLiteral("XDG_CACHE_HOME"), home(".cache"));
  }
  QString home(const char* path) const { return dir_.filePath(QString::fromLatin1(path)); }
  QString boxFolder() const { return dir_.filePath(QStringLiteral(".local/share/norvo/norvo")); }

  QTemporaryDir dir_;
  QString runtime_;
  QString program_;
  QProcessEnvironment env_;
};

// With no app module the start fails with exit code 1 and a message naming the module path it
// expected.
TEST_F(NorvoProcessTest, WithoutAppModuleExitsWithOneAndSaysWhy) {
  Norvo norvo(program_, env_);
  ASSERT_TRUE(norvo.Finish());
  EXPECT_EQ(norvo.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(norvo.process().exitCode(), 1);
  const QByteArray expected = "norvo: cannot start: app module not found: " + dir_.filePath("data/app.so").toUtf8();
  EXPECT_TRUE(norvo.output().contains(expected)) << norvo.output().constData();
}

// A module that loads but lacks a symbol must also exit with 1, and the message must name that
// symbol.
TEST_F(NorvoProcessTest, AnAppModuleWithAMissingSymbolIsAStartUpFailure) {
  ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("data")));
  ASSERT_TRUE(QFile::copy(QStringLiteral(UNRESOLVED_APP_PATH), dir_.filePath(QStringLiteral("data/app.so"))));
  Norvo norvo(program_, env_);
  ASSERT_TRUE(norvo.Finish());
  EXPECT_EQ(norvo.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(norvo.process().exitCode(), 1) << norvo.output().constData();
  EXPECT_TRUE(norvo.output().contains("norvo: cannot start: cannot load app module")) << norvo.output().constData();
  EXPECT_TRUE(norvo.output().contains("norvo_test_function_nobody_defines")) << norvo.output().constData();
}

// The second start forwards its link to the first over the instance socket and exits with 0
// without ever becoming ready.
TEST_F(NorvoProcessTest, SecondStartHandsItsLinkToTheRunningInstanceAndExits) {
  InstallAppModule();
  Norvo first(program_, env_);
  ASSERT_TRUE(first.WaitFor(kReady)) << first.output().constData();

  const QString link = QStringLiteral("viroreve://open?token=secret-4711");
  Norvo second(program_, env_, {link});
  ASSERT_TRUE(second.Finish());
  EXPECT_EQ(second.process().exitCode(), 0);
  EXPECT_FALSE(second.output().contains(kReady)) << second.output().constData();
  EXPECT_TRUE(second.output().contains("norvo is already running; asked it to show its window"))
      << second.output().constData();

  ASSERT_TRUE(first.WaitFor("[host] launch handed over by a second instance")) << first.output().constData();
  // Only the link's length is logged, so a token in it never shows; the link is ASCII, so its
  // QString size equals its byte count.
  const QByteArray delivered = "fake-app: link received (" + QByteArray::number(link.size()) + " bytes)";
  ASSERT_TRUE(first.WaitFor(delivered)) << first.output().constData();
  EXPECT_FALSE(first.output().contains("secret-4711"));  // links may carry tokens
  EXPECT_EQ(first.process().state(), QProcess::Running);

  // The first instance dies without cleaning up; its socket must not block the next start.
  first.process().kill();
  ASSERT_TRUE(first.Finish());
  Norvo next(program_, env_);
  EXPECT_TRUE(next.WaitFor(kReady)) << next.output().constData();
}

TEST_F(NorvoProcessTest, AllowMultipleInstancesLetsBothRun) {
  InstallAppModule();
  // Both an empty value and "1" must switch off the single-instance check.
  for (const QString& value : {QString(), QStringLiteral("1")}) {
    SCOPED_TRACE(value.isNull() ? "empty value" : "value 1");
    QProcessEnvironment env = env_;
    env.insert(QStringLiteral("NORVO_ALLOW_MULTIPLE_INSTANCES"), value);
    Norvo first(program_, env);
    ASSERT_TRUE(first.WaitFor(kReady)) << first.output().constData();
    Norvo second(program_, env, {QStringLiteral("viroreve://open")});
    ASSERT_TRUE(second.WaitFor(kReady)) << second.output().constData();
    EXPECT_EQ(first.process().state(), QProcess::Running);
    EXPECT_EQ(second.process().state(), QProcess::Running);
    EXPECT_FALSE(first.output().contains("handed over"));
  }
}

// The console is a pipe whose reader went away (a launcher or a terminal that
// closed it): the client's next lines cannot be written, and it goes on; the
// desktop entry's quit still ends it with 0, not a signal.
TEST_F(NorvoProcessTest, AConsoleNobodyReadsAnyMoreDoesNotEndTheClient) {
  InstallAppModule();
  int console[2];
  // O_CLOEXEC keeps both pipe ends from being inherited; the child reaches the write end only
  // through the path set next.
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  QProcess norvo;
  norvo.setProcessEnvironment(env_);
  norvo.setProcessChannelMode(QProcess::MergedChannels);
  norvo.setStandardOutputFile(QStringLiteral("/proc/self/fd/%1").arg(console[1]));
  // Started as a desktop starts it: with the default action for SIGPIPE,
  // not the one this test program chose for itself.
  norvo.setChildProcessModifier([] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGPIPE, SIG_DFL);
  });
  norvo.start(program_, {});
  ::close(console[1]);
  ASSERT_TRUE(norvo.waitForStarted(Norvo::kTimeoutMs));
  QByteArray seen;
  QDeadlineTimer deadline(Norvo::kTimeoutMs);
  while (!seen.contains(kReady) && !deadline.hasExpired()) {
    pollfd ready{console[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(console[0], buffer, sizeof buffer);
    // Zero means end of file and a negative value means an error; either ends the wait.
    if (n <= 0) break;
    seen.append(buffer, n);
  }
  ::close(console[0]);
  // From here the pipe has no reader, so each further write by the client fails with EPIPE, or
  // raises SIGPIPE under the default action set above.
  ASSERT_TRUE(seen.contains(kReady)) << seen.constData();

  // The hand-off of the quit makes the client write to its console again.
  QProcess quit;
  quit.setProcessEnvironment(env_);
  // The --quit start hands a quit to the running instance, which must then end normally with 0
  // rather than by a signal.
  quit.start(program_, {QStringLiteral("--quit")});
  ASSERT_TRUE(quit.waitForFinished(Norvo::kTimeoutMs));
  EXPECT_EQ(quit.exitCode(), 0) << quit.readAll().constData();
  ASSERT_TRUE(norvo.waitForFinished(Norvo::kTimeoutMs));
  EXPECT_EQ(norvo.exitStatus(), QProcess::NormalExit) << "ended by signal " << norvo.exitCode();
  EXPECT_EQ(norvo.exitCode(), 0);
}

TEST_F(NorvoProcessTest, UnderAnOpenUmaskEverythingTheAppWritesIsTheUsersAlone) {
  InstallRealApp();
  // What the test itself put there is not the app's.
  QStringList before;
  QDirIterator existing(dir_.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
  while (existing.hasNext()) before << existing.next();
  // The child takes the umask at start, so 022, which would leave new files readable by others, is
  // restored right after; the app itself must keep every entry to its owner.
  const mode_t previous = ::umask(022);
  Norvo norvo(program_, env_);
  ::umask(previous);
  ASSERT_TRUE(norvo.WaitFor(kReady)) << norvo.output().constData();
  // A later start-up line means the stores exist before the walk.
  ASSERT_TRUE(norvo.WaitFor("AudioInterruptionService initialized")) << norvo.output().constData();
  norvo.process().kill();
  norvo.Finish();

  QStringList exposed;
  int written = 0;
  // QDir::System also lists sockets and other special files; lstat checks each entry itself, not
  // what a link points to.
  QDirIterator it(dir_.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (before.contains(path)) continue;
    ++written;
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    // Any group or other bit marks the entry, printed in octal, such as 644.
    if (st.st_mode & 077) exposed << QStringLiteral("%1 %2").arg(st.st_mode & 0777, 0, 8).arg(path);
  }
  // More than five new entries shows that the walk saw the app's output.
  EXPECT_GT(written, 5);
  EXPECT_TRUE(exposed.isEmpty()) << exposed.join('\n').toStdString();
}

TEST_F(NorvoProcessTest, ADamagedStoreDoesNotStopTheStart) {
  InstallRealApp();
  ASSERT_TRUE(QDir().mkpath(boxFolder()));
  QFile db(boxFolder() + QStringLiteral("/session_metadata.db"));
  ASSERT_TRUE(db.open(QIODevice::WriteOnly));
  QByteArray noise(4096, '\0');
  // Fills the store with bytes that are not a valid database.
  for (int i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  db.write(noise);
  db.close();

  Norvo norvo(program_, env_);
  ASSERT_TRUE(norvo.WaitFor(kReady)) << norvo.output().constData();
  // The start goes on with an empty session store, logs the damage and keeps the bad file byte for
  // byte under a .corrupt name.
  ASSERT_TRUE(norvo.WaitFor("✅ Session metadata storage initialized (0 sessions)")) << norvo.output().constData();
  EXPECT_TRUE(norvo.output().contains("🚨 Box session_metadata: the database is damaged"));
  EXPECT_EQ(norvo.process().state(), QProcess::Running);
  QFile aside(boxFolder() + QStringLiteral("/session_metadata.db.corrupt"));
  ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
  EXPECT_EQ(aside.readAll(), noise);
}

// Only an existing real directory of mode 0700 is accepted; wider modes, a symlink even to a good
// folder, a plain file, a missing path and an empty string are refused.
TEST(SingleInstanceFolder, OnlyAFolderThatIsTheUsersOwnHoldsTheSocket) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto folder = [&](const char* name, mode_t mode) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(QDir().mkpath(path));
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    return path;
  };
  const QString own = folder("own", 0700);
  const QString link = dir.filePath(QStringLiteral("link"));
  ASSERT_TRUE(QFile::link(own, link));
  QFile file(dir.filePath(QStringLiteral("file")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  ::chmod(QFile::encodeName(file.fileName()).constData(), 0700);
  const struct {
    QString path;
    bool usable;
  } cases[] = {
      {own, true},
      {folder("shared", 0755), false},
      {folder("enterable", 0701), false},
      {folder("groupWritable", 0770), false},
      {link, false},
      {file.fileName(), false},
      {dir.filePath(QStringLiteral("missing")), false},
      {QString(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(norvo::SingleInstance::IsPrivateFolder(c.path), c.usable) << c.path.toStdString();
  // Only root can give a folder another owner; a 0700 folder owned by someone else is refused as
  // well.
  if (::getuid() == 0) {
    const QString foreign = folder("foreign", 0700);
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    EXPECT_FALSE(norvo::SingleInstance::IsPrivateFolder(foreign));
  }

  // Without a private folder every start runs on its own, nothing listens.
  norvo::SingleInstance first(std::nullopt), second(std::nullopt);
  // With no folder, each instance claims the primary role, since nothing is shared for them to
  // find each other through.
  EXPECT_EQ(first.Claim("viroreve://open"), norvo::SingleInstance::Role::Primary);
  EXPECT_EQ(second.Claim("viroreve://open"), norvo::SingleInstance::Role::Primary);
}

}  // namespace
