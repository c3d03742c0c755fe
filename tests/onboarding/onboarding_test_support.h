#pragma once
// Shared pieces of the onboarding tests: the dev service's REST and voice
// routes served in-process over loopback with every request it answered
// kept, the seeded account signed in, the onboarding data of a new process,
// and .m4a files of a chosen length for takes the test makes up.

#include <QFile>
#include <deque>
#include <memory>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <string>
#include <vector>

#include "screens/screens_test_support.h"
#include "core/app_model.h"
#include "data/services/voice_sample_recorder.h"
#include "presentation/onboarding/onboarding_option_data.h"
#include "rest_routes.h"
#include "support/clock.h"
#include "voice_routes.h"

namespace norvo::test {

struct SeenRequest {
  std::string path;
  QByteArray body;
  int status = 0;
};

class OnboardingTest : public screens_test::ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    registerRestRoutes(server_, tokens_);
    registerVoiceRoutes(server_, tokens_);
    server_.afterRequest([this](QHttpServerResponse&& response, const QHttpServerRequest& request) {
      seen.push_back({request.url().path().toStdString(), request.body(), static_cast<int>(response.statusCode())});
      return std::move(response);
    });
    OnboardingOptionData::instance().resetForTesting();
  }
  void TearDown() override {
    OnboardingOptionData::instance().resetForTesting();
    ScreensTest::TearDown();
  }

  // Signs the seeded account in over the service and stores what a sign-in
  // stores, for a user who has not been through onboarding.
  void signIn() {
    signInToDevService(QStringLiteral("http://127.0.0.1:%1").arg(port_));
    auto user = AppModel::getUser();
    ASSERT_TRUE(user);
    user->onboardingCompleted = false;
    ASSERT_TRUE(awaitVoid(AppModel::saveUser(*user)));
    seen.clear();
  }

  // The bodies the service received on `path`, as JSON.
  std::vector<Json> bodiesOf(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : seen)
      if (r.path == path) out.push_back(parseJson(r.body.toStdString()).value_or(Json()));
    return out;
  }
  int countOf(const std::string& path) const {
    int n = 0;
    for (const auto& r : seen) n += r.path == path;
    return n;
  }

  std::shared_ptr<DevTokens> tokens_ = std::make_shared<DevTokens>();
  std::vector<SeenRequest> seen;
};

// Takes in a private data folder, and the test's clock for their 10 s.
class TakesTest : public OnboardingTest {
 protected:
  void SetUp() override {
    OnboardingTest::SetUp();
    previousData_ = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
    setAppClock(&clock);
  }
  void TearDown() override {
    setAppClock(nullptr);
    qputenv("XDG_DATA_HOME", previousData_);
    OnboardingTest::TearDown();
  }

  FakeClock clock;
  QByteArray previousData_;
};

namespace m4a {

inline QByteArray be32(uint32_t v) {
  QByteArray b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return b;
}
inline QByteArray be16(uint16_t v) { return be32(v).right(2); }
inline QByteArray box(const char* type, const QByteArray& body) { return be32(8 + body.size()) + type + body; }
inline QByteArray fullBox(const char* type, const QByteArray& body) { return box(type, QByteArray(4, '\0') + body); }
inline QByteArray descriptor(uint8_t tag, const QByteArray& body) {
  return QByteArray(1, static_cast<char>(tag)) + QByteArray(1, static_cast<char>(body.size())) + body;
}

// An MP4 file of an AAC-LC track (44.1 kHz, stereo) that says it lasts
// `seconds`: what a take looks like to anything that reads its headers.
inline QByteArray file(double seconds) {
  const auto ms = static_cast<uint32_t>(seconds * 1000);
  const auto samples = static_cast<uint32_t>(seconds * 44100);
  const QByteArray asc("\x12\x10", 2);  // AAC LC, 44100 Hz, 2 channels
  const QByteArray decoderConfig = QByteArray("\x40\x15", 2) + QByteArray(3, '\0') + be32(128000) + be32(128000) +
                                   descriptor(0x05, asc);
  const QByteArray es = be16(1) + QByteArray(1, '\0') + descriptor(0x04, decoderConfig) + descriptor(0x06, "\x02");
  const QByteArray mp4a = box("mp4a", QByteArray(6, '\0') + be16(1) + QByteArray(8, '\0') + be16(2) + be16(16) +
                                          be32(0) + be32(44100u << 16) + fullBox("esds", descriptor(0x03, es)));
  const QByteArray stbl = box("stbl", fullBox("stsd", be32(1) + mp4a));
  const QByteArray mdhd = fullBox("mdhd", be32(0) + be32(0) + be32(44100) + be32(samples) + be32(0));
  const QByteArray trak = box("trak", box("mdia", mdhd + box("minf", stbl)));
  const QByteArray mvhd = fullBox("mvhd", be32(0) + be32(0) + be32(1000) + be32(ms) + QByteArray(80, '\0'));
  return box("ftyp", QByteArray("M4A ") + be32(0) + "isom") + box("moov", mvhd + trak) +
         box("mdat", QByteArray(2048, '\x5a'));
}

inline bool write(const QString& path, double seconds) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(file(seconds)) > 0;
}

}  // namespace m4a

// Writes, at stop, a take of the next scripted length (or bytes that are no
// MP4 at all for a negative length) into the file it was started on.
class ScriptedRecorder final : public VoiceSampleRecorder {
 public:
  struct Script {
    std::deque<double> seconds;
    bool failStart = false;
    std::vector<QString> startedOn;
  };
  explicit ScriptedRecorder(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  QCoro::Task<> start(QString path) override {
    if (script_->failStart) throw std::runtime_error("no microphone");
    script_->startedOn.push_back(path);
    path_ = path;
    co_return;
  }
  QCoro::Task<std::optional<QString>> stop() override {
    const double s = script_->seconds.empty() ? 10.0 : script_->seconds.front();
    if (!script_->seconds.empty()) script_->seconds.pop_front();
    QFile f(path_);
    if (!f.open(QIODevice::WriteOnly)) co_return std::nullopt;
    f.write(s < 0 ? QByteArray(4096, 'x') : m4a::file(s));
    f.close();
    co_return path_;
  }

 private:
  std::shared_ptr<Script> script_;
  QString path_;
};


}  // namespace norvo::test
