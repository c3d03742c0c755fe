// Runs the real norvo-dev-service on a system-picked port.

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// Upper bound in milliseconds for every wait in this file: process start and finish, each wait for
// output, and each HTTP reply.
constexpr int kTimeoutMs = 20000;

// Starts one service per test on its own temporary data folder, so tests never share a folder or a
// port; the printed address is kept for Get.
class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // Port 0 lets the system choose a free port; the service is expected to print its base address
    // as the first line of stdout.
    service_.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"),
                   {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"),
                    dir_.filePath(QStringLiteral("data"))});
    ASSERT_TRUE(service_.waitForStarted(kTimeoutMs));
    // One ready-read may deliver only part of the line, so this waits until a whole line is
    // buffered; it also stops when a wait times out, and the next assertion then fails.
    while (!service_.canReadLine() && service_.waitForReadyRead(kTimeoutMs)) {
    }
    ASSERT_TRUE(service_.canReadLine());
    address_ = QString::fromUtf8(service_.readLine()).trimmed();
  }
  void TearDown() override {
    // The process is killed rather than asked to stop; waiting for it ensures it is gone before
    // the fixture's members are destroyed.
    service_.kill();
    service_.waitForFinished(kTimeoutMs);
  }

  // GET `path`; returns (status, body), status 0 when no answer came.
  std::pair<int, QByteArray> Get(const QString& path) {
    // A manager per call; the reply is declared after it, so the reply is deleted before the
    // manager.
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(address_ + path))));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop ends on whichever comes first, the reply or the timeout; after a timeout the status
    // attribute is empty and reads as 0.
    QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
    // A reply that is already finished would never emit finished again, so exec is skipped to
    // avoid waiting out the full timeout.
    if (!reply->isFinished()) loop.exec();
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
  }

  // Declared before service_, so it is destroyed after the process object and the folder outlives
  // the service.
  QTemporaryDir dir_;
  QProcess service_;
  QString address_;
};

TEST_F(DevServiceTest, PrintsItsAddressAndAnswersReachabilityAndHealth) {
  ASSERT_TRUE(address_.startsWith(QLatin1String("http://127.0.0.1:"))) << qPrintable(address_);
  EXPECT_GT(address_.section(QLatin1Char(':'), 2).toInt(), 0);
  EXPECT_TRUE(QDir(dir_.filePath(QStringLiteral("data"))).exists());

  EXPECT_EQ(Get(QStringLiteral("/generate_204")).first, 200);
  const auto [status, body] = Get(QStringLiteral("/health"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, QByteArray(R"({"status":"ok"})"));
  EXPECT_EQ(Get(QStringLiteral("/no-such-page")).first, 404);
}

// A second service on a folder in use stops before it reads anything there
// (here a journal it could not read, which it would complain about), names
// the folder and the process that holds it, and leaves the first one serving.
// Once the holder is gone the folder is free again, whatever it left behind.
TEST_F(DevServiceTest, ASecondServiceOnTheSameFolderIsRefusedUntilTheFirstEnds) {
  const QString data = dir_.filePath(QStringLiteral("data"));
  // The journal is planted before any second service starts, so a service that read the folder
  // would find it.
  ASSERT_TRUE(QDir(data).mkpath(QStringLiteral("audio_stream")));
  {
    // The inner scope closes the file before any service is started on the folder.
    QFile journal(data + QStringLiteral("/audio_stream/unreadable.journal"));
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write("\xff not a journal\n");
  }
  auto startOn = [&](QProcess& p) {
    p.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"),
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"), data});
  };

  QProcess second;
  startOn(second);
  // The fixture's service still holds the folder, so this one is expected to exit by itself; the
  // test expects exit code 3.
  ASSERT_TRUE(second.waitForFinished(kTimeoutMs));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 3);
  EXPECT_TRUE(second.readAllStandardOutput().isEmpty());  // no address: it never listened
  const QString message = QString::fromUtf8(second.readAllStandardError());
  // The message must name the absolute folder path and the fixture's process id.
  EXPECT_TRUE(message.contains(QStringLiteral("the data folder %1 is in use by norvo-dev-service (process %2)")
                                   .arg(QDir(data).absolutePath())
                                   .arg(service_.processId())))
      << qPrintable(message);
  // No mention of the journal shows the refusal came before the folder was read.
  EXPECT_FALSE(message.contains(QStringLiteral("unreadable.journal"))) << qPrintable(message);
  EXPECT_EQ(Get(QStringLiteral("/health")).first, 200);

  // The holder is killed without any chance to clean up, so whatever it left in the folder must
  // not block the next start.
  service_.kill();
  ASSERT_TRUE(service_.waitForFinished(kTimeoutMs));
  QProcess third;
  startOn(third);
  ASSERT_TRUE(third.waitForStarted(kTimeoutMs));
  while (!third.canReadLine() && third.waitForReadyRead(kTimeoutMs)) {
  }
  // On failure the third service's stderr is printed to explain why no address came.
  EXPECT_TRUE(third.readLine().startsWith("http://127.0.0.1:")) << third.readAllStandardError().constData();
  third.kill();
  third.waitForFinished(kTimeoutMs);
}

// Uses its own processes and folder instead of the fixture, since each start here takes different
// flags.
TEST(DevServiceOptions, LiveSocketFaultsAreSetByFlagAndListedInHelp) {
  QProcess help;
  help.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"), {QStringLiteral("--help")});
  ASSERT_TRUE(help.waitForFinished(kTimeoutMs));
  EXPECT_TRUE(help.readAllStandardOutput().contains("--ws-ack-delay-in-turn-ms"));

  // A service that falls behind from the start, as run by hand.
  QTemporaryDir dir;
  QProcess service;
  service.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"),
                {"--port", "0", "--data-dir", dir.filePath("data"), "--ws-ack-delay-in-turn-ms", "400"});
  ASSERT_TRUE(service.waitForStarted(kTimeoutMs));
  while (!service.canReadLine() && service.waitForReadyRead(kTimeoutMs)) {
  }
  ASSERT_TRUE(service.canReadLine());
  const QString address = QString::fromUtf8(service.readLine()).trimmed();
  QNetworkAccessManager network;
  // The faults endpoint answers with JSON; a body that does not parse gives an empty object, whose
  // missing key reads as 0 and fails the check below.
  std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(address + "/dev/audio-stream/faults"))));
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  const QJsonObject faults = QJsonDocument::fromJson(reply->readAll()).object();
  EXPECT_EQ(faults.value("ackDelayInTurnMs").toInt(), 400);
  service.kill();
  service.waitForFinished(kTimeoutMs);

  // A value that is not a whole number is refused at start.
  QProcess refused;
  // Reuses the folder of the service killed just above; the test expects exit code 2 and the
  // flag's name on stderr.
  refused.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"),
                {"--port", "0", "--data-dir", dir.filePath("data"), "--ws-ack-delay-in-turn-ms", "slow"});
  ASSERT_TRUE(refused.waitForFinished(kTimeoutMs));
  EXPECT_EQ(refused.exitCode(), 2);
  EXPECT_TRUE(refused.readAllStandardError().contains("--ws-ack-delay-in-turn-ms"));
}

}  // namespace
