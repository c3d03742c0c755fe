// The real norvo-dev-service keeps its live audio sessions in its data folder:
// killed with SIGKILL mid-session and started again on the same folder, it
// resumes the session with every piece of audio it had acknowledged, counts
// later audio and the END on top, and gets past a journal whose last record
// was torn by the kill, or one it cannot read at all.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <csignal>
#include <functional>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "position_code.h"

namespace {

constexpr int kTimeoutMs = 20000;
constexpr int kFrameSamples = 1200;  // 50 ms at 24 kHz
const char* const kToken = "journal-test-token";

bool waitUntil(const std::function<bool()>& done, int timeoutMs = kTimeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// One run of the service on `dataDir`; SIGKILLed with the object unless
// killed before.
class ServiceRun {
 public:
  explicit ServiceRun(const QString& dataDir) {
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"),
                   {"--port", "0", "--data-dir", dataDir, "--accept-token", kToken});
    if (!process_.waitForStarted(kTimeoutMs)) return;
    while (!process_.canReadLine() && process_.waitForReadyRead(kTimeoutMs)) {
    }
    if (process_.canReadLine()) address_ = QString::fromUtf8(process_.readLine()).trimmed();
  }
  ~ServiceRun() { kill(); }
  bool started() const { return !address_.isEmpty(); }

  // SIGKILL, as a crash or an out-of-memory kill ends it.
  void kill() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(kTimeoutMs);
  }
  QByteArray log() {
    stderr_ += process_.readAllStandardError();
    return stderr_;
  }

  // The service's account of a session ({} when it knows none).
  QJsonObject session(const QString& id) {
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(
        network.get(QNetworkRequest(QUrl(address_ + "/dev/audio-stream/sessions/" + id))));
    waitUntil([&] { return reply->isFinished(); });
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) return {};
    return QJsonDocument::fromJson(reply->readAll()).object();
  }

  QString socketUrl(const QString& query) const {
    return QString(address_).replace("http://", "ws://") + "/audio/stream/ws?token=" + kToken + "&" + query;
  }

 private:
  QProcess process_;
  QString address_;
  QByteArray stderr_;
};

// A live socket of one session, counting what the service answers.
class LiveClient {
 public:
  explicit LiveClient(const QString& url) {
    QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString& text) {
      const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
      const QString type = m["type"].toString();
      if (first_.isEmpty()) first_ = type;
      if (type == "chunk_received")
        for (const auto& id : m["chunk_ids"].toArray()) acked_.insert(id.toString());
      if (type == "session_ended") {
        ended_ = true;
        ++ends_;
      }
    });
    ws_.open(QUrl(url));
  }
  ~LiveClient() { ws_.abort(); }

  // "session_created", "session_resumed" or "error".
  QString firstAnswer() {
    waitUntil([&] { return !first_.isEmpty(); });
    return first_;
  }
  // Sends the 50 ms frames [from, to) of the position-coded signal, each
  // under its own id, and waits until all are acknowledged.
  bool sendFrames(int from, int to) {
    for (int i = from; i < to; ++i) {
      const QByteArray pcm = norvo::dev::positionCodedPcm(int64_t(i) * kFrameSamples, kFrameSamples);
      ws_.sendTextMessage(QJsonDocument(QJsonObject{{"type", "data"},
                                                    {"chunk_id", frameId(i)},
                                                    {"data", QString::fromLatin1(pcm.toBase64())}})
                              .toJson(QJsonDocument::Compact));
    }
    return waitUntil([&] {
      for (int i = from; i < to; ++i)
        if (!acked_.count(frameId(i))) return false;
      return true;
    });
  }
  bool end() {
    ws_.sendTextMessage(R"({"type":"end","reason":"user"})");
    return waitUntil([&] { return ended_; });
  }
  // Sends `count` ENDs back to back (a client's retries that reach the
  // service together) and waits for as many answers.
  bool endRepeatedly(int count) {
    const int before = ends_;
    for (int i = 0; i < count; ++i) ws_.sendTextMessage(R"({"type":"end","reason":"user"})");
    ws_.flush();
    return waitUntil([&] { return ends_ >= before + count; });
  }
  int ends() const { return ends_; }
  static QString frameId(int i) { return QStringLiteral("a_%1").arg(1000000 + i * 50); }

 private:
  QWebSocket ws_;
  QString first_;
  std::set<QString> acked_;
  bool ended_ = false;
  int ends_ = 0;
};

// The figures a restart must not change.
QJsonObject figures(const QJsonObject& session) {
  QJsonObject f = session["positionCoded"].toObject();
  for (const char* key : {"audioIds", "channels", "connections", "paused", "ended", "ends"}) f[key] = session[key];
  return f;
}

std::string text(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

TEST(DevServiceJournalTest, ASessionSurvivesAKillAndGoesOnAgainstTheNextRun) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString data = dir.filePath("data"), sid = "journal-session-1";
  QJsonObject before;
  {
    ServiceRun first(data);
    ASSERT_TRUE(first.started());
    LiveClient client(first.socketUrl("type=create&session_id=" + sid));
    ASSERT_EQ(client.firstAnswer(), "session_created");
    ASSERT_TRUE(client.sendFrames(0, 30));
    ASSERT_TRUE(client.sendFrames(7, 9));  // repeats: the first copy wins
    before = figures(first.session(sid));
    EXPECT_EQ(before["audioIds"].toInt(), 30) << text(before);
    EXPECT_EQ(before["samplesReceived"].toInt(), 30 * kFrameSamples) << text(before);
    first.kill();  // mid-session, the socket still open
  }
  {
    ServiceRun second(data);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(figures(second.session(sid)), before) << text(second.session(sid)) << second.log().constData();
    LiveClient client(second.socketUrl("session_id=" + sid));
    ASSERT_EQ(client.firstAnswer(), "session_resumed") << second.log().constData();
    ASSERT_TRUE(client.sendFrames(25, 40));  // some the first run had already
    ASSERT_TRUE(client.end());
    const QJsonObject after = second.session(sid);
    EXPECT_EQ(after["audioIds"].toInt(), 40) << text(after);
    EXPECT_EQ(after["ends"].toInt(), 1) << text(after);
    EXPECT_EQ(after["connections"].toInt(), 2) << text(after);
    const QJsonObject coded = after["positionCoded"].toObject();
    EXPECT_EQ(coded["samplesReceived"].toInt(), 40 * kFrameSamples) << text(after);
    EXPECT_EQ(coded["missingSamples"].toInt(), 0) << text(after);
    EXPECT_EQ(coded["repeatedSamples"].toInt(), 0) << text(after);
    EXPECT_EQ(coded["lastPosition"].toInt(), 40 * kFrameSamples - 1) << text(after);
    // The WAV holds all of it in order: 44 header bytes, then the samples.
    EXPECT_EQ(QFileInfo(after["wav"].toString()).size(), 44 + 40 * kFrameSamples * 2);
    before = figures(after);
    second.kill();
  }
  // The END is counted once however often the service starts again.
  ServiceRun third(data);
  ASSERT_TRUE(third.started());
  EXPECT_EQ(figures(third.session(sid)), before) << text(third.session(sid));
}

TEST(DevServiceJournalTest, RepeatedEndsAreEachAnsweredFromTheFilesTheFirstOneWrote) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString data = dir.filePath("data"), sid = "journal-session-3";
  ServiceRun run(data);
  ASSERT_TRUE(run.started());
  LiveClient client(run.socketUrl("type=create&session_id=" + sid));
  ASSERT_EQ(client.firstAnswer(), "session_created");
  ASSERT_TRUE(client.sendFrames(0, 20));
  ASSERT_TRUE(client.end());
  const QString wav = run.session(sid)["wav"].toString();
  const QString endJson = data + "/audio_stream/" + sid + ".end.json";
  ASSERT_EQ(QFileInfo(wav).size(), 44 + 20 * kFrameSamples * 2);
  // Each write puts a new file in place (a new inode).
  const auto inode = [](const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  const ino_t wavId = inode(wav), endId = inode(endJson);
  ASSERT_TRUE(QFileInfo::exists(endJson));

  // Another session goes on meanwhile, on a socket of its own.
  LiveClient other(run.socketUrl("type=create&session_id=journal-session-4"));
  ASSERT_EQ(other.firstAnswer(), "session_created");
  ASSERT_TRUE(client.endRepeatedly(15));
  ASSERT_TRUE(other.sendFrames(0, 10));
  EXPECT_EQ(client.ends(), 16);
  const QJsonObject after = run.session(sid);
  EXPECT_EQ(after["ends"].toInt(), 16) << text(after);
  // Nothing new since the first END: its files stand, not written again.
  EXPECT_EQ(inode(wav), wavId);
  EXPECT_EQ(inode(endJson), endId);
  EXPECT_EQ(QFileInfo(wav).size(), 44 + 20 * kFrameSamples * 2);

  // Audio after an END (a resumed session) is in the files of the next END.
  ASSERT_TRUE(client.sendFrames(20, 25));
  ASSERT_TRUE(client.endRepeatedly(1));
  EXPECT_EQ(QFileInfo(wav).size(), 44 + 25 * kFrameSamples * 2);
  EXPECT_NE(inode(wav), wavId);
}

TEST(DevServiceJournalTest, ATornLastRecordIsDroppedAndAnUnreadableJournalDoesNotStopTheStart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString data = dir.filePath("data"), sid = "journal-session-2";
  QJsonObject before;
  {
    ServiceRun first(data);
    ASSERT_TRUE(first.started());
    LiveClient client(first.socketUrl("type=create&session_id=" + sid));
    ASSERT_EQ(client.firstAnswer(), "session_created");
    ASSERT_TRUE(client.sendFrames(0, 20));
    before = figures(first.session(sid));
    first.kill();
  }
  const QString journal = data + "/audio_stream/" + sid + ".journal";
  {
    // The kill came in the middle of writing a record.
    QFile f(journal);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(R"({"t":"data","chunk_id":"a_9999999","data":"AAAA)");
  }
  const qint64 tornSize = QFileInfo(journal).size();
  for (const auto& [name, bytes] : std::vector<std::pair<QString, QByteArray>>{
           {"not-a-session.journal", "\xff garbage\n"},
           {"empty-session.journal", ""},
           {"bad name!.journal", "{}\n"}}) {
    QFile f(data + "/audio_stream/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  {
    ServiceRun second(data);
    ASSERT_TRUE(second.started()) << second.log().constData();
    EXPECT_EQ(figures(second.session(sid)), before) << text(second.session(sid));
    EXPECT_TRUE(waitUntil([&] { return second.log().contains("dropped a torn last record"); }))
        << second.log().constData();
    EXPECT_TRUE(second.log().contains("not-a-session.journal does not start with its session"))
        << second.log().constData();
    EXPECT_LT(QFileInfo(journal).size(), tornSize);  // cut back to the last whole record
    // Records written after the cut read back whole.
    LiveClient client(second.socketUrl("session_id=" + sid));
    ASSERT_EQ(client.firstAnswer(), "session_resumed");
    ASSERT_TRUE(client.sendFrames(20, 25));
    second.kill();
  }
  ServiceRun third(data);
  ASSERT_TRUE(third.started());
  const QJsonObject after = third.session(sid);
  EXPECT_EQ(after["audioIds"].toInt(), 25) << text(after);
  EXPECT_EQ(after["positionCoded"].toObject()["missingSamples"].toInt(), 0) << text(after);
  EXPECT_FALSE(third.log().contains("torn")) << third.log().constData();
}

}  // namespace
